// Values that cross the boundary with SQLite: arguments bound to statements
// and the any-value holder that a column can be scanned into.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "quernhold/base/clock.h"

namespace quernhold::internal::sqlite {

// Bytes to bind as a BLOB (a plain text binds as TEXT). Empty binds a
// zero-length blob, never NULL.
struct Blob {
  std::string_view data;
};

// A view of a TEXT or BLOB column's own bytes, not copied: valid only until
// the cursor advances or closes.
struct RawBytes {
  std::string_view data;
};

// A column's value by SQLite's storage class: the any-value holder.
struct Value {
  enum class Kind : std::uint8_t { Null, Integer, Float, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // Text and Blob

  static Value Int(std::int64_t v) { return {Kind::Integer, v, 0, {}}; }
  static Value Float(double v) { return {Kind::Float, 0, v, {}}; }
  static Value Text(std::string v) { return {Kind::Text, 0, 0, std::move(v)}; }
  static Value Bytes(std::string v) { return {Kind::Blob, 0, 0, std::move(v)}; }
  friend bool operator==(const Value&, const Value&) = default;
};

// One argument of a statement: a name (empty for a positional argument) and
// a value. It borrows the bytes of a text or blob for the length of the call.
class Arg {
 public:
  enum class Kind : std::uint8_t { Null, Integer, Float, Text, Blob, Unsupported, HighBit };

  Arg(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  Arg(std::nullopt_t) noexcept : kind_(Kind::Null) {}
  Arg(bool v) noexcept : kind_(Kind::Integer), i_(v ? 1 : 0) {}
  template <std::signed_integral T>
  Arg(T v) noexcept : kind_(Kind::Integer), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) noexcept : kind_(Kind::Integer), i_(static_cast<std::int64_t>(v)) {
    // Unsigned values above the signed range are refused, as databases hold
    // signed 64-bit integers.
    if constexpr (sizeof(T) >= 8)
      if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) kind_ = Kind::HighBit;
  }
  Arg(double v) noexcept : kind_(Kind::Float), f_(v) {}
  Arg(float v) noexcept : kind_(Kind::Float), f_(v) {}
  Arg(std::string_view v) noexcept : kind_(Kind::Text), s_(v) {}
  Arg(const std::string& v) noexcept : kind_(Kind::Text), s_(v) {}
  Arg(const char* v) noexcept : kind_(Kind::Text), s_(v) {}
  Arg(Blob v) noexcept : kind_(Kind::Blob), s_(v.data) {}
  Arg(RawBytes v) noexcept : kind_(Kind::Blob), s_(v.data) {}
  Arg(const Value& v) noexcept;
  template <class T>
  Arg(const std::optional<T>& v) noexcept : Arg(nullptr) {
    if (v) *this = Arg(*v);
  }
  // A point in time has no storage class of its own: callers store it as the
  // integer their schema names (milliseconds, nanoseconds). It is refused
  // at binding with a message naming its type.
  Arg(Time) noexcept : kind_(Kind::Unsupported), s_("time.Time") {}

  // The argument with a name: it fills :name, @name and $name.
  Arg Named(std::string_view name) const noexcept {
    Arg a = *this;
    a.name_ = name;
    return a;
  }

  std::string_view name() const noexcept { return name_; }
  Kind kind() const noexcept { return kind_; }
  std::int64_t integer() const noexcept { return i_; }
  double real() const noexcept { return f_; }
  std::string_view bytes() const noexcept { return s_; }
  // The type name of an unsupported value.
  std::string_view type_name() const noexcept { return s_; }

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  double f_ = 0;
  std::string_view s_;
  std::string_view name_;
};

// A named argument: Named("a", 1) fills :a, @a and $a.
inline Arg Named(std::string_view name, Arg value) noexcept { return value.Named(name); }

inline Arg::Arg(const Value& v) noexcept : kind_(Kind::Null) {
  switch (v.kind) {
    case Value::Kind::Null: break;
    case Value::Kind::Integer: kind_ = Kind::Integer; i_ = v.integer; break;
    case Value::Kind::Float: kind_ = Kind::Float; f_ = v.real; break;
    case Value::Kind::Text: kind_ = Kind::Text; s_ = v.bytes; break;
    case Value::Kind::Blob: kind_ = Kind::Blob; s_ = v.bytes; break;
  }
}

}  // namespace quernhold::internal::sqlite
