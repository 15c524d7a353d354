// How a job's value of type T is stored. Two types are kept as their own
// bytes, unchecked: std::string (raw bytes) and JSONText (a JSON text given
// as such). Every other type is stored as its JSON, written with the
// engine's JSON settings (sorted map members, <, > and & escaped, invalid
// UTF-8 replaced) and read back with its rules (member names matched without
// regard to case, unknown members ignored).
//
// Built in: bool, integers, floating point, Empty (the empty record "{}") and
// JSON documents. A type of one's own gives two functions found by
// argument-dependent lookup:
//   Error AppendJSON(std::string& out, const T& v);
//   Error ReadJSON(const json::Value& in, T& out);
// and, to be named in errors, `std::string_view GoTypeName(const T&)`.
//
// An encoded value is at most 1 MiB; up to 512 bytes it lives in the job's
// row, longer ones beside it.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"
#include "quernhold/json/json.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {

// The value of a schedule's job: nothing.
struct Empty {};
inline std::string_view GoTypeName(const Empty&) { return "struct {}"; }

// A JSON text stored byte for byte, not validated.
struct JSONText {
  std::string Text;
  friend bool operator==(const JSONText&, const JSONText&) = default;
};

namespace detail {

// The longest encoded value, and the longest kept in the job's row.
inline constexpr std::int64_t kMaxValue = 1'048'576;
inline constexpr std::int64_t kMaxInline = 512;

// The failure to read stored bytes into the queue's type; claims and work
// loops recognise it by identity.
inline const Error ErrValueNoLongerReads = Sentinel(Error::New("the value no longer reads into the queue's type"));

template <class T>
inline constexpr bool kRaw = std::is_same_v<T, std::string> || std::is_same_v<T, JSONText>;

template <class T>
concept JsonHooked = requires(std::string& out, const T& v, const json::Value& in, T& dst) {
  { AppendJSON(out, v) } -> std::same_as<Error>;
  { ReadJSON(in, dst) } -> std::same_as<Error>;
};

template <class T>
concept JsonBuiltin = std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, Empty> ||
                      std::is_same_v<T, json::Value> || std::is_floating_point_v<T> ||
                      (std::is_integral_v<T> && !std::is_same_v<T, char>);

template <class T>
concept JsonWritable = JsonHooked<T> || JsonBuiltin<T>;

template <JsonWritable T>
Error AppendValueJSON(std::string& out, const T& v) {
  namespace json = json;
  if constexpr (JsonHooked<T>) return AppendJSON(out, v);
  else if constexpr (std::is_same_v<T, bool>) return json::AppendBool(out, v), Error();
  else if constexpr (std::is_same_v<T, std::string>) return json::AppendString(out, v), Error();
  else if constexpr (std::is_same_v<T, Empty>) return out += "{}", Error();
  else if constexpr (std::is_same_v<T, json::Value>) return json::Append(out, v), Error();
  else if constexpr (std::is_same_v<T, float>) return json::AppendFloat32(out, v);
  else if constexpr (std::is_floating_point_v<T>) return json::AppendFloat(out, static_cast<double>(v));
  else if constexpr (std::is_signed_v<T>) return json::AppendInt(out, v), Error();
  else return json::AppendUint(out, v), Error();
}

template <JsonWritable T>
Error ReadValueJSON(const json::Value& in, T& out) {
  namespace json = json;
  if constexpr (JsonHooked<T>) return ReadJSON(in, out);
  else if constexpr (std::is_same_v<T, Empty>) return Error();
  else if constexpr (std::is_same_v<T, json::Value>) return out = in, Error();
  else return json::Decode(&in, out);
}

// %T of a value type: its own GoTypeName, the Go name of a built-in, or
// "struct".
template <class T>
std::string_view ValueTypeName() {
  if constexpr (requires(const T& v) { GoTypeName(v); }) return GoTypeName(T{});
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int64";
  else if constexpr (std::is_integral_v<T>) return "uint64";
  else return "struct";
}

// The refusal of a value past 1 MiB.
inline Error ValueTooLong(std::int64_t n) { return MakeLimitError("bytes of a job's value", n, kMaxValue); }

// The bytes a value is stored as.
template <class T>
  requires(kRaw<T> || JsonWritable<T>)
Result<std::string> Encode(const T& v) {
  std::string out;
  if constexpr (std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (std::is_same_v<T, JSONText>) {
    out = v.Text;
  } else if (Error err = AppendValueJSON(out, v)) {
    return Fail(Errorf("%w: jobs: a value JSON cannot write: %w", ErrInvalidRequest, err));
  }
  if (static_cast<std::int64_t>(out.size()) > kMaxValue) return Fail(ValueTooLong(static_cast<std::int64_t>(out.size())));
  return out;
}

// The value stored bytes hold.
template <class T>
  requires(kRaw<T> || JsonWritable<T>)
Result<T> Decode(std::string_view bytes) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(bytes);
  } else if constexpr (std::is_same_v<T, JSONText>) {
    return JSONText{std::string(bytes)};
  } else {
    auto doc = json::Parse(bytes);
    T fresh{};
    Error err = doc ? ReadValueJSON(*doc, fresh) : doc.error();
    if (err) return Fail(Errorf("%w %T: %w", ErrValueNoLongerReads, GoType{ValueTypeName<T>()}, err));
    return fresh;
  }
}

// The weight a value write reserves before it encodes: a raw value's
// length, or the whole bound for a JSON value, whose length only encoding
// tells.
template <class T>
std::int64_t Weigh(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return static_cast<std::int64_t>(v.size());
  else if constexpr (std::is_same_v<T, JSONText>) return static_cast<std::int64_t>(v.Text.size());
  else return kMaxValue;
}

// An encoded value as it will be stored: in the job's row up to 512 bytes
// (an empty value as an empty blob, never null), beside it when longer.
struct Kept {
  std::string bytes;
  bool spilled = false;
  std::int64_t size() const noexcept { return static_cast<std::int64_t>(bytes.size()); }
};
inline Kept Keep(std::string bytes) {
  const bool spill = static_cast<std::int64_t>(bytes.size()) > kMaxInline;
  return Kept{std::move(bytes), spill};
}

}  // namespace detail
}  // namespace quernhold::jobs
