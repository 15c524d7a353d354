// Values and codecs: how a value of a bucket's type becomes what SQLite
// stores (nothing, a 64-bit integer or a blob), how much it weighs before it
// is encoded, and how it reads back. The codec is chosen from the type:
//
//   Raw                                  nothing, an integer or bytes
//   std::string, byte vectors            a blob of the bytes
//   bool, signed integers, unsigned up   an integer
//     to 32 bits, enums (their integer)
//   unsigned 64-bit integers             8 bytes, big-endian
//   float, double                        the IEEE 754 bits, big-endian
//   an empty class                       nothing
//   anything else                        compact JSON (see JsonIO below)
//
// A bucket may also carry its own Codec<T>. Values up to 512 bytes stay in
// `cells`; larger ones (to 1 MiB) go to `spilled`; larger still are refused.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/value.h"
#include "quernhold/json/json.h"
#include "quernhold/kv/keys.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

// The largest value, and the largest kept inline in `cells`.
inline constexpr std::int64_t kMaxValue = 1'048'576;
inline constexpr std::int64_t kMaxInline = 512;

// A stored value as SQLite holds it. Codecs write only Null, Integer and
// Blob; a Float or Text read back is corrupt data to every codec.
using Stored = internal::sqlite::Value;

// The untyped value of the server's methods and of config and once buckets.
enum class RawKind : std::uint8_t { Nothing = 0, Integer = 1, Bytes = 2 };
struct Raw {
  RawKind Kind = RawKind::Nothing;
  std::int64_t Int = 0;
  std::string Bytes;

  static Raw Nothing() { return {}; }
  static Raw Integer(std::int64_t v) { return {RawKind::Integer, v, {}}; }
  static Raw Of(std::string b) { return {RawKind::Bytes, 0, std::move(b)}; }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// An encoded value ready to be written: inline in `cells`, or spilled.
struct StoredForm {
  Stored inline_value;               // Null when spilled
  std::optional<std::string> spill;  // the bytes of a new `spilled` row
  // The inline blob's length, 8 for an integer, the spilled length, or 0.
  std::int64_t size() const noexcept;
};

// The size rules: over 1 MiB refused, over 512 bytes spilled.
Result<StoredForm> Keep(Stored value);
// "%w: a value of %d bytes, over 1 MiB: keep it in blobs and its key here".
Error TooLarge(std::int64_t n);
// "%w: a stored value is %T where %s was written" (ErrCorruptData).
Error Corrupt(std::string_view written, const Stored& got);

// A bucket's own codec for values of T. Both functions may be called from
// many threads at once.
template <class T>
struct Codec {
  std::function<Result<std::string>(const T&)> Encode;
  std::function<Result<T>(std::string_view)> Decode;
};

// ---------------------------------------------------------------------------
// JSON values. A type is written as JSON when it is one of the JSON-able
// standard types below, or declares, next to it (found by argument-dependent
// lookup):
//   Error AppendJSON(std::string& out, const T& v);
//   Error ReadJSON(const json::Value& in, T& out);
// Records read members with the shared JSON rules (json::Field).

template <class T>
struct JsonIO;

template <class T>
concept JsonByHooks = requires(std::string& out, const T& v, const json::Value& in, T& dst) {
  { AppendJSON(out, v) } -> std::same_as<Error>;
  { ReadJSON(in, dst) } -> std::same_as<Error>;
};

template <class T>
concept JsonCodable = requires { JsonIO<T>::kDefined; };

template <class T>
  requires JsonByHooks<T>
struct JsonIO<T> {
  static constexpr bool kDefined = true;
  static Error Write(std::string& out, const T& v) { return AppendJSON(out, v); }
  static Error Read(const json::Value& in, T& out) { return ReadJSON(in, out); }
};
template <>
struct JsonIO<json::Value> {
  static constexpr bool kDefined = true;
  static Error Write(std::string& out, const json::Value& v) {
    json::Append(out, v);
    return {};
  }
  static Error Read(const json::Value& in, json::Value& out) {
    out = in;
    return {};
  }
};
template <>
struct JsonIO<std::string> {
  static constexpr bool kDefined = true;
  static Error Write(std::string& out, const std::string& v) {
    json::AppendString(out, v);
    return {};
  }
  static Error Read(const json::Value& in, std::string& out) { return json::Decode(&in, out); }
};
template <>
struct JsonIO<bool> {
  static constexpr bool kDefined = true;
  static Error Write(std::string& out, bool v) {
    json::AppendBool(out, v);
    return {};
  }
  static Error Read(const json::Value& in, bool& out) { return json::Decode(&in, out); }
};
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct JsonIO<T> {
  static constexpr bool kDefined = true;
  static Error Write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) json::AppendInt(out, v);
    else json::AppendUint(out, v);
    return {};
  }
  static Error Read(const json::Value& in, T& out) { return json::Decode(&in, out); }
};
template <class T>
  requires std::is_floating_point_v<T>
struct JsonIO<T> {
  static constexpr bool kDefined = true;
  static Error Write(std::string& out, T v) {
    if constexpr (std::is_same_v<T, float>) return json::AppendFloat32(out, v);
    else return json::AppendFloat(out, static_cast<double>(v));
  }
  static Error Read(const json::Value& in, T& out) { return json::Decode(&in, out); }
};
template <JsonCodable U, class A>
struct JsonIO<std::vector<U, A>> {
  static constexpr bool kDefined = true;
  static Error Write(std::string& out, const std::vector<U, A>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); i++) {
      if (i) out += ',';
      if (Error err = JsonIO<U>::Write(out, v[i])) return err;
    }
    out += ']';
    return {};
  }
  static Error Read(const json::Value& in, std::vector<U, A>& out) {
    out.clear();
    if (in.is_null()) return {};
    if (!in.is_array()) return Error::New("json: cannot unmarshal into a list");
    for (const auto& e : in.elements()) {
      U u{};
      if (Error err = JsonIO<U>::Read(e, u)) return err;
      out.push_back(std::move(u));
    }
    return {};
  }
};
template <JsonCodable U, class C, class A>
struct JsonIO<std::map<std::string, U, C, A>> {
  static constexpr bool kDefined = true;
  static Error Write(std::string& out, const std::map<std::string, U, C, A>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {  // std::map iterates in byte order of the names
      if (!first) out += ',';
      first = false;
      json::AppendString(out, k);
      out += ':';
      if (Error err = JsonIO<U>::Write(out, v)) return err;
    }
    out += '}';
    return {};
  }
  static Error Read(const json::Value& in, std::map<std::string, U, C, A>& out) {
    out.clear();
    if (in.is_null()) return {};
    if (!in.is_object()) return Error::New("json: cannot unmarshal into a map");
    for (const auto& m : in.members()) {
      U u{};
      if (Error err = JsonIO<U>::Read(m.value, u)) return err;
      out[m.name] = std::move(u);
    }
    return {};
  }
};

// ---------------------------------------------------------------------------
// The built-in codecs, chosen by type.

namespace detail {

template <class T>
struct IsStringLike : std::false_type {};
template <>
struct IsStringLike<std::string> : std::true_type {};

template <class T>
constexpr bool kIsWideUnsigned = std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8;

template <class T>
constexpr bool kIsNarrowInteger =
    std::is_integral_v<T> && !std::is_same_v<T, char> && !kIsWideUnsigned<T>;

// Non-template halves of the codecs (codec.cc).
Result<Stored> EncodeRaw(const Raw& v);
Result<Raw> DecodeRaw(const Stored& s);
Result<std::string> DecodeBytes(const Stored& s);
Result<std::int64_t> DecodeInteger(const Stored& s);
Error DoesNotFit(std::int64_t v, std::string_view type);
Result<std::uint64_t> DecodeWide(const Stored& s);
std::string FloatBits(std::uint64_t bits, int width);
Result<std::uint64_t> DecodeFloatBits(const Stored& s, int width, std::string_view type);
Result<std::string> DecodeNothing(const Stored& s);
Error JsonCannotWrite(const Error& err);
Result<json::Value> DecodeJsonText(const Stored& s);
Error JsonNotJson(const Error& err);
Error CustomEncodeFailed(const Error& err);
Error CustomDecodeFailed(const Error& err);
// "%w: the bucket's codec panicked: %v" around kind, with what was thrown.
Error CodecPanicked(const Error& kind, std::string_view what);

}  // namespace detail

// Whether T has a built-in codec.
template <class T>
constexpr bool kHasBuiltinCodec =
    std::is_same_v<T, Raw> || detail::IsStringLike<T>::value || detail::IsByteVector<T>::value ||
    detail::kIsNarrowInteger<T> || std::is_enum_v<T> || detail::kIsWideUnsigned<T> ||
    std::is_floating_point_v<T> || (std::is_class_v<T> && std::is_empty_v<T>) || JsonCodable<T>;

// The built-in codec of T: Weigh, Encode and Decode.
template <class T>
struct BuiltinCodec {
  static std::int64_t Weigh(const T& v) {
    if constexpr (std::is_same_v<T, Raw>) return v.Kind == RawKind::Bytes ? static_cast<std::int64_t>(v.Bytes.size()) : 8;
    else if constexpr (detail::IsStringLike<T>::value || detail::IsByteVector<T>::value)
      return static_cast<std::int64_t>(v.size());
    else if constexpr (detail::kIsNarrowInteger<T> || std::is_enum_v<T> || detail::kIsWideUnsigned<T> ||
                       std::is_floating_point_v<T> || (std::is_class_v<T> && std::is_empty_v<T>))
      return 8;
    else return kMaxValue;
  }

  static Result<Stored> Encode(const T& v) {
    if constexpr (std::is_same_v<T, Raw>) {
      return detail::EncodeRaw(v);
    } else if constexpr (detail::IsStringLike<T>::value) {
      return Stored::Bytes(v);
    } else if constexpr (detail::IsByteVector<T>::value) {
      return Stored::Bytes(std::string(reinterpret_cast<const char*>(v.data()), v.size()));
    } else if constexpr (std::is_enum_v<T>) {
      return BuiltinCodec<std::underlying_type_t<T>>::Encode(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, bool>) {
      return Stored::Int(v ? 1 : 0);
    } else if constexpr (detail::kIsNarrowInteger<T>) {
      return Stored::Int(static_cast<std::int64_t>(v));
    } else if constexpr (detail::kIsWideUnsigned<T>) {
      return Stored::Bytes(detail::FloatBits(static_cast<std::uint64_t>(v), 8));
    } else if constexpr (std::is_same_v<T, float>) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      return Stored::Bytes(detail::FloatBits(bits, 4));
    } else if constexpr (std::is_floating_point_v<T>) {
      const double d = static_cast<double>(v);
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return Stored::Bytes(detail::FloatBits(bits, 8));
    } else if constexpr (std::is_class_v<T> && std::is_empty_v<T>) {
      return Stored{};
    } else {
      static_assert(JsonCodable<T>,
                    "kv: this value type has no codec: give it AppendJSON and ReadJSON, or open its bucket "
                    "with UseCodec");
      std::string text;
      if (Error err = JsonIO<T>::Write(text, v)) return Fail(detail::JsonCannotWrite(err));
      return Stored::Bytes(std::move(text));
    }
  }

  static Error Decode(const Stored& s, T& out) {
    if constexpr (std::is_same_v<T, Raw>) {
      auto r = detail::DecodeRaw(s);
      if (!r) return r.error();
      out = std::move(*r);
    } else if constexpr (detail::IsStringLike<T>::value) {
      auto r = detail::DecodeBytes(s);
      if (!r) return r.error();
      out = std::move(*r);
    } else if constexpr (detail::IsByteVector<T>::value) {
      auto r = detail::DecodeBytes(s);
      if (!r) return r.error();
      out.assign(reinterpret_cast<const typename T::value_type*>(r->data()),
                 reinterpret_cast<const typename T::value_type*>(r->data() + r->size()));
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      if (Error err = BuiltinCodec<std::underlying_type_t<T>>::Decode(s, u)) return err;
      out = static_cast<T>(u);
    } else if constexpr (std::is_same_v<T, bool>) {
      auto r = detail::DecodeInteger(s);
      if (!r) return r.error();
      out = *r != 0;
    } else if constexpr (detail::kIsNarrowInteger<T>) {
      auto r = detail::DecodeInteger(s);
      if (!r) return r.error();
      if (*r < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (sizeof(T) < 8 && *r > static_cast<std::int64_t>(std::numeric_limits<T>::max())))
        return detail::DoesNotFit(*r, TypeName<T>());
      out = static_cast<T>(*r);
    } else if constexpr (detail::kIsWideUnsigned<T>) {
      auto r = detail::DecodeWide(s);
      if (!r) return r.error();
      out = static_cast<T>(*r);
    } else if constexpr (std::is_same_v<T, float>) {
      auto r = detail::DecodeFloatBits(s, 4, "float32");
      if (!r) return r.error();
      const auto bits = static_cast<std::uint32_t>(*r);
      std::memcpy(&out, &bits, 4);
    } else if constexpr (std::is_floating_point_v<T>) {
      auto r = detail::DecodeFloatBits(s, 8, "float64");
      if (!r) return r.error();
      double d;
      std::memcpy(&d, &*r, 8);
      out = static_cast<T>(d);
    } else if constexpr (std::is_class_v<T> && std::is_empty_v<T>) {
      auto r = detail::DecodeNothing(s);
      if (!r) return r.error();
    } else {
      auto doc = detail::DecodeJsonText(s);
      if (!doc) return doc.error();
      T fresh{};
      if (Error err = JsonIO<T>::Read(*doc, fresh)) return detail::JsonNotJson(err);
      out = std::move(fresh);
    }
    return {};
  }
};

// The codec a bucket of T uses: the built-in one, or the bucket's own.
template <class T>
class ValueCodec {
 public:
  ValueCodec() = default;
  explicit ValueCodec(std::shared_ptr<const Codec<T>> custom) : custom_(std::move(custom)) {}

  std::int64_t Weigh(const T& v) const {
    if (custom_) return kMaxValue;
    if constexpr (kHasBuiltinCodec<T>) return BuiltinCodec<T>::Weigh(v);
    else return kMaxValue;
  }
  // A codec that throws fails the value as if it had returned an error:
  // "%w: the bucket's codec panicked: %v" around ErrInvalidRequest when
  // encoding, ErrCorruptData when decoding. Nothing thrown leaves a call.
  Result<Stored> Encode(const T& v) const {
    try {
      return EncodeUnguarded(v);
    } catch (const std::exception& ex) {
      return Fail(detail::CodecPanicked(ErrInvalidRequest, ex.what()));
    } catch (...) {
      return Fail(detail::CodecPanicked(ErrInvalidRequest, "an exception"));
    }
  }
  // A failed decode leaves out as the empty value of T.
  Error Decode(const Stored& s, T& out) const {
    try {
      return DecodeUnguarded(s, out);
    } catch (const std::exception& ex) {
      out = T{};
      return detail::CodecPanicked(ErrCorruptData, ex.what());
    } catch (...) {
      out = T{};
      return detail::CodecPanicked(ErrCorruptData, "an exception");
    }
  }

 private:
  Result<Stored> EncodeUnguarded(const T& v) const {
    if (custom_) {
      Result<std::string> bytes = custom_->Encode ? custom_->Encode(v) : Result<std::string>(std::string());
      if (!bytes) return Fail(detail::CustomEncodeFailed(bytes.error()));
      if (static_cast<std::int64_t>(bytes->size()) > kMaxValue)
        return Fail(TooLarge(static_cast<std::int64_t>(bytes->size())));
      return Stored::Bytes(std::move(*bytes));
    }
    if constexpr (kHasBuiltinCodec<T>) return BuiltinCodec<T>::Encode(v);
    else return Fail(detail::CustomEncodeFailed(Error::New("no codec")));
  }
  Error DecodeUnguarded(const Stored& s, T& out) const {
    out = T{};
    Error err;
    if (custom_) {
      if (s.kind != Stored::Kind::Blob && s.kind != Stored::Kind::Null) return Corrupt("bytes", s);
      Result<T> v = custom_->Decode ? custom_->Decode(s.bytes) : Result<T>(T{});
      if (!v) return detail::CustomDecodeFailed(v.error());
      out = std::move(*v);
      return {};
    }
    if constexpr (kHasBuiltinCodec<T>) err = BuiltinCodec<T>::Decode(s, out);
    else err = detail::CustomDecodeFailed(Error::New("no codec"));
    if (err) out = T{};
    return err;
  }

  std::shared_ptr<const Codec<T>> custom_;
};

}  // namespace quernhold::kv
