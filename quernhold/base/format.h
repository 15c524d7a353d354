// Messages built from templates written with the verbs the system's messages
// use: %w (an error's text, which the new error also wraps), %v, %+v, %s, %d,
// %q, %x, %T and the usual flags, width and precision. Texts follow the
// conventions callers and peers compare byte for byte: %q quotes as a Go
// string literal, %v of a duration reads "1.5ms" or "1h0m0s".
//
// A type of the project's own joins in by declaring, next to it,
//   void FormatValue(std::string& out, const T& value, const FmtSpec& spec);
// (found by argument-dependent lookup); spec.plus is set for %+v. It may also
// declare `std::string_view GoTypeName(const T&)` for %T.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "quernhold/base/errors.h"

namespace quernhold {

// One verb of a template: its flags, width, precision and letter.
struct FmtSpec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
  char verb = 'v';
};

// Wraps a type name for %T where the dynamic type is only known at run time
// (the types of untyped values). %v and %s of it print the name too.
struct GoType {
  std::string_view name;
};

// A quoted text, for an argument already known to be a string of bytes that
// is not UTF-8 text (%x and %q of a []byte in the messages).
struct Bytes {
  std::string_view data;
};

// The Go name of a fixed-width integer type: "int8" .. "int64", "uint8" ..
// "uint64" (the names conversion errors use).
template <class T>
constexpr std::string_view GoSizedIntName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

class FmtArg;
template <class T>
concept CustomFormattable = requires(std::string& out, const T& v, const FmtSpec& s) {
  { FormatValue(out, v, s) };
};

// One argument of a template, erased to what formatting needs. Built
// implicitly from the argument; it borrows, so it lives only for the call.
class FmtArg {
 public:
  enum class Kind : std::uint8_t { Int, Uint, Float, Bool, Str, Bytes, Err, Dur, Type, Custom, Nil };

  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  FmtArg(T v) noexcept : kind_(Kind::Int), type_(SignedName<T>()) { u_.i = v; }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) noexcept : kind_(Kind::Uint), type_(UnsignedName<T>()) { u_.u = v; }
  FmtArg(char v) noexcept : kind_(Kind::Uint), type_("uint8") { u_.u = static_cast<unsigned char>(v); }
  FmtArg(bool v) noexcept : kind_(Kind::Bool), type_("bool") { u_.b = v; }
  FmtArg(double v) noexcept : kind_(Kind::Float), type_("float64") { u_.f = v; }
  FmtArg(float v) noexcept : kind_(Kind::Float), type_("float32") { u_.f = v; }
  FmtArg(std::string_view v) noexcept : kind_(Kind::Str), type_("string") { u_.s = {v.data(), v.size()}; }
  FmtArg(const std::string& v) noexcept : FmtArg(std::string_view(v)) {}
  FmtArg(const char* v) noexcept : FmtArg(std::string_view(v)) {}
  FmtArg(Bytes v) noexcept : kind_(Kind::Bytes), type_("[]uint8") { u_.s = {v.data.data(), v.data.size()}; }
  FmtArg(const Error& v) noexcept : kind_(v ? Kind::Err : Kind::Nil), type_(v ? "*errors.errorString" : "<nil>") {
    u_.e = &v;
  }
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d) noexcept : kind_(Kind::Dur), type_("time.Duration") {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  FmtArg(GoType t) noexcept : kind_(Kind::Type), type_(t.name) {}
  FmtArg(std::nullptr_t) noexcept : kind_(Kind::Nil), type_("<nil>") {}
  template <CustomFormattable T>
  FmtArg(const T& v) noexcept : kind_(Kind::Custom), type_(TypeNameOf(v)) {
    u_.c = {&v, [](std::string& out, const void* p, const FmtSpec& s) {
              FormatValue(out, *static_cast<const T*>(p), s);
            }};
  }

  Kind kind() const noexcept { return kind_; }
  std::string_view type_name() const noexcept { return type_; }
  std::int64_t int_value() const noexcept { return u_.i; }
  std::uint64_t uint_value() const noexcept { return u_.u; }
  double float_value() const noexcept { return u_.f; }
  bool bool_value() const noexcept { return u_.b; }
  std::string_view str_value() const noexcept { return {u_.s.p, u_.s.n}; }
  const Error* error_value() const noexcept { return u_.e; }
  void format_custom(std::string& out, const FmtSpec& s) const { u_.c.fn(out, u_.c.p, s); }

 private:
  template <class T>
  static constexpr std::string_view SignedName() {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (std::same_as<T, int>) return "int";
    else return "int64";
  }
  template <class T>
  static constexpr std::string_view UnsignedName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (std::same_as<T, unsigned>) return "uint32";
    else return "uint64";
  }
  template <class T>
  static std::string_view TypeNameOf(const T& v) {
    if constexpr (requires { GoTypeName(v); }) return GoTypeName(v);
    else return "struct";
  }

  Kind kind_;
  std::string_view type_;
  union {
    std::int64_t i;
    std::uint64_t u;
    double f;
    bool b;
    struct {
      const char* p;
      std::size_t n;
    } s;
    const Error* e;
    struct {
      const void* p;
      void (*fn)(std::string&, const void*, const FmtSpec&);
    } c;
  } u_;
};

// Appends the template filled with the arguments.
void AppendFormat(std::string& out, std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> erased{FmtArg(args)...};
  std::string out;
  AppendFormat(out, format, erased);
  return out;
}

// An error whose text is the filled template, wrapping every %w argument.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> erased{FmtArg(args)...};
  return ErrorfArgs(format, erased);
}

// s as a double-quoted literal with Go's escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for bytes that are not UTF-8 and for other control bytes, \uNNNN and
// \UNNNNNNNN for runes that are not printable; printable runes stay as they are.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// The same; with ascii_only, runes past ASCII are escaped too (%+q).
void AppendQuoteWith(std::string& out, std::string_view s, bool ascii_only);

// A value's text under one verb as a string takes it: %v and %s with width
// and precision, %q, %x; for FormatValue of types that print as a text.
void AppendFormatted(std::string& out, std::string_view text, const FmtSpec& spec);

// A duration as text: "0s", "1.5ms", "20µs", "2.5s", "1m30s", "1h0m0s".
std::string DurationString(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// A float64 as %v writes it: the shortest text that reads back the same, in
// exponent form below 1e-4 and from 1e6 on ("1e+06", "0.0001", "NaN", "+Inf").
void AppendFloatV(std::string& out, double v);

}  // namespace quernhold
