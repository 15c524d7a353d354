// Arguments of SQL statements. Every value a statement binds becomes one of
// SQLite's few forms in one fixed way: times as Unix milliseconds, durations
// as milliseconds, dates and UUIDs as text, booleans as 0 or 1, JSON values as
// their text. Values that SQLite would keep wrongly (a NaN, an unsigned value
// past int64, a date that does not exist) are refused before the statement
// runs, naming the argument's position. A type that has no fixed form does
// not compile. Values only ever bind; they never become part of SQL text.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/value.h"

namespace quernhold::sqldb {

// A column's value as read: null, integer, real, text or blob.
using Value = ::quernhold::internal::sqlite::Value;

// A calendar day, stored as "YYYY-MM-DD".
struct Date {
  std::int64_t Year = 0;
  int Month = 1;  // 1..12
  int Day = 1;
  // "%04d-%02d-%02d".
  std::string String() const;
  // Year 0 to 9999 and a real day of the proleptic Gregorian calendar.
  bool valid() const noexcept;
  friend bool operator==(const Date&, const Date&) = default;
};

// A UUID, stored as its 36-character lower-case text.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};
};

// Bytes to store as a BLOB (std::string stores TEXT).
struct Blob {
  std::string_view data;
};

// A value stored as JSON text. T is a JSON text itself (std::string,
// checked to be valid JSON), or a type with a function
// `Result<std::string> ToJSON(const T&)` found by argument lookup.
template <class T>
struct JSON {
  T value;
  Result<std::string> jsonText() const;
};

namespace detail {
// Whether text is one valid JSON value; the error says why not.
Error CheckJSON(std::string_view text);

template <class T>
inline constexpr bool kFalse = false;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept Byte = std::same_as<T, std::uint8_t> || std::same_as<T, std::byte> || std::same_as<T, char> ||
               std::same_as<T, unsigned char>;
template <class T>
concept ByteList = requires(const T& v) {
  { std::data(v) };
  { std::size(v) } -> std::convertible_to<std::size_t>;
  typename T::value_type;
} && Byte<std::remove_cv_t<typename T::value_type>> && !std::convertible_to<const T&, std::string_view>;
template <class T>
concept JsonValued = requires(const T& v) {
  { v.jsonText() } -> std::same_as<Result<std::string>>;
};
template <class T>
concept Valuer = requires(const T& v) {
  { v.Value() } -> std::same_as<Result<sqldb::Value>>;
};
template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;
template <class T>
concept Nullable = IsOptional<T>::value || (std::is_pointer_v<T> && !std::same_as<std::remove_cv_t<T>, char*> &&
                                            !std::same_as<T, const char*>);
template <class T>
struct Inner {
  using type = std::remove_cv_t<std::remove_pointer_t<T>>;
};
template <class T>
struct Inner<std::optional<T>> {
  using type = std::remove_cv_t<T>;
};

// The types with one fixed form, nullable or not.
template <class T>
concept Plain =
    std::same_as<T, bool> || std::integral<T> || std::floating_point<T> || TextLike<T> || ByteList<T> ||
    std::same_as<T, Blob> || std::same_as<T, Time> || IsDuration<T>::value || std::same_as<T, Date> ||
    std::same_as<T, UUID> || std::same_as<T, std::nullptr_t> || std::same_as<T, std::nullopt_t> ||
    std::same_as<T, sqldb::Value> || JsonValued<T> || Valuer<T> ||
    (IsStdArray<T>::value && Byte<typename T::value_type>);
// Records, maps, lists and arrays of other elements: JSON<T> keeps them.
template <class T>
concept Composite = std::is_class_v<T> || std::is_array_v<T>;
}  // namespace detail

// Whether a type binds as a statement argument: a plain type of the list
// above, or one pointer or std::optional around one.
template <class T>
concept Storable = detail::Plain<std::remove_cvref_t<T>> ||
                   (detail::Nullable<std::remove_cvref_t<T>> &&
                    detail::Plain<typename detail::Inner<std::remove_cvref_t<T>>::type> &&
                    !detail::Nullable<typename detail::Inner<std::remove_cvref_t<T>>::type>);

// One argument of a statement, positional or named (Named). It borrows the
// bytes of a plain text or blob for the length of the call.
class Arg {
 public:
  enum class Form : std::uint8_t { Null, Integer, Real, Text, Blob };

  Arg(std::nullptr_t) noexcept {}
  Arg(std::nullopt_t) noexcept {}
  Arg(const char* v) noexcept {
    if (v) SetText(v);
  }
  Arg(const Arg&) = default;
  Arg(Arg&&) noexcept = default;
  Arg& operator=(const Arg&) = default;
  Arg& operator=(Arg&&) noexcept = default;

  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Arg>)
  Arg(const T& v) {  // NOLINT: implicit, as a list of arguments reads
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::Nullable<U>) {
      using I = typename detail::Inner<U>::type;
      static_assert(!detail::Nullable<I>,
                    "sqldb: this type is nullable twice; one pointer or one std::optional makes it nullable");
      static_assert(detail::Plain<I> || !detail::Composite<I>,
                    "sqldb does not store this type; sqldb::JSON<T> keeps it as JSON");
      static_assert(detail::Plain<I> || detail::Composite<I>, "sqldb does not store this type");
      if constexpr (detail::IsOptional<U>::value) {
        if (v) Set(*v);
      } else {
        if (v != nullptr) Set(*v);
      }
    } else {
      static_assert(detail::Plain<U> || !detail::Composite<U>,
                    "sqldb does not store this type; sqldb::JSON<T> keeps it as JSON");
      static_assert(detail::Plain<U> || detail::Composite<U>, "sqldb does not store this type");
      Set(v);
    }
  }

  // The argument with a name: it fills :name, @name and $name.
  Arg Named(std::string_view name) const {
    Arg a = *this;
    a.name_ = name;
    return a;
  }

  std::string_view name() const noexcept { return name_; }
  Form form() const noexcept { return form_; }
  std::int64_t integer() const noexcept { return i_; }
  double real() const noexcept { return f_; }
  std::string_view bytes() const noexcept { return owns_ ? std::string_view(owned_) : view_; }
  // The refusal of the value, if any (a NaN, a date that does not exist...).
  const Error& refusal() const noexcept { return err_; }
  // Its weight against memory: a text's or blob's length, else 8.
  std::int64_t weight() const noexcept {
    return form_ == Form::Text || form_ == Form::Blob ? static_cast<std::int64_t>(bytes().size()) : 8;
  }

 private:
  template <class U>
  void Set(const U& v);
  void SetText(std::string_view v) noexcept {
    form_ = Form::Text;
    view_ = v;
  }
  void SetBlob(std::string_view v) noexcept {
    form_ = Form::Blob;
    view_ = v;
  }
  void Own(Form form, std::string v) {
    form_ = form;
    owned_ = std::move(v);
    owns_ = true;
  }
  void SetInt(std::int64_t v) noexcept {
    form_ = Form::Integer;
    i_ = v;
  }
  void SetReal(double v);
  void SetUnsigned(std::uint64_t v);
  void SetTime(Time t) noexcept;
  void SetDurationNanos(std::int64_t ns) noexcept { SetInt(ns / 1'000'000); }
  void SetDate(const Date& d);
  void SetUUID(const UUID& u);
  void SetValue(const sqldb::Value& v);
  void SetJSON(Result<std::string> text);
  void SetCustom(Result<sqldb::Value> v);

  Form form_ = Form::Null;
  bool owns_ = false;
  std::int64_t i_ = 0;
  double f_ = 0;
  std::string_view view_;
  std::string owned_;
  std::string_view name_;
  Error err_;
};

// A named argument: Named("a", 1) fills :a, @a and $a.
inline Arg Named(std::string_view name, Arg value) { return value.Named(name); }

template <class U>
void Arg::Set(const U& v) {
  if constexpr (std::same_as<U, std::nullptr_t> || std::same_as<U, std::nullopt_t>) {
  } else if constexpr (std::same_as<U, bool>) {
    SetInt(v ? 1 : 0);
  } else if constexpr (std::integral<U> && std::is_signed_v<U>) {
    SetInt(static_cast<std::int64_t>(v));
  } else if constexpr (std::integral<U>) {
    SetUnsigned(static_cast<std::uint64_t>(v));
  } else if constexpr (std::floating_point<U>) {
    SetReal(static_cast<double>(v));
  } else if constexpr (std::same_as<U, Time>) {
    SetTime(v);
  } else if constexpr (detail::IsDuration<U>::value) {
    SetDurationNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::same_as<U, Date>) {
    SetDate(v);
  } else if constexpr (std::same_as<U, UUID>) {
    SetUUID(v);
  } else if constexpr (std::same_as<U, sqldb::Value>) {
    SetValue(v);
  } else if constexpr (detail::JsonValued<U>) {
    SetJSON(v.jsonText());
  } else if constexpr (detail::Valuer<U>) {
    SetCustom(v.Value());
  } else if constexpr (std::same_as<U, Blob>) {
    SetBlob(v.data);
  } else if constexpr (detail::IsStdArray<U>::value) {
    // A fixed array is copied: the caller's may be a temporary.
    Own(Form::Blob, std::string(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_pointer_v<U>) {  // char pointers
    if (v != nullptr) SetText(std::string_view(v));
  } else if constexpr (detail::TextLike<U>) {
    SetText(std::string_view(v));
  } else if constexpr (detail::ByteList<U>) {
    SetBlob(std::string_view(reinterpret_cast<const char*>(std::data(v)), std::size(v)));
  }
}

template <class T>
Result<std::string> JSON<T>::jsonText() const {
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    std::string_view text(value);
    if (Error err = detail::CheckJSON(text)) return Fail(err);
    return std::string(text);
  } else {
    return ToJSON(value);
  }
}

}  // namespace quernhold::sqldb
