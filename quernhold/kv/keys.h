// Keys, versions and the errors that name one key.
//
// A key or an owner key is any string, byte sequence or integer; its text is
// the bytes of the string or sequence, or the integer in decimal. Owners and
// key become a row's path, byte for byte:
//   each owner:  0x01, its text with every 0x00 followed by 0xFF, 0x00
//   the key:     0x02, its text with every 0x00 followed by 0xFF
// so that a branch (the keys under some owners) is one range of paths and
// keys sort in the byte order of their texts. A path is at most 1024 bytes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"

namespace quernhold::kv {

// The longest path of a row.
inline constexpr std::size_t kMaxPath = 1024;

namespace detail {
std::string TypeNameOf(const std::type_info& type);

template <class T>
struct IsByteVector : std::false_type {};
template <class B, class A>
  requires(sizeof(B) == 1 && (std::is_integral_v<B> || std::is_same_v<B, std::byte>))
struct IsByteVector<std::vector<B, A>> : std::true_type {};
}  // namespace detail

// The name a message gives a value's type (%T): Go-like names for the
// built-in kinds ("string", "[]uint8", "int64", "float64", "bool"), the
// demangled C++ name otherwise.
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) return "string";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) return std::string(GoSizedIntName<U>());
  else if constexpr (detail::IsByteVector<U>::value) return "[]uint8";
  else return detail::TypeNameOf(typeid(U));
}

// A key or an owner key as given by the caller: its text, or why it is not
// one. Built implicitly from a string, a byte sequence, an integer (an enum
// counts as its integer), or anything else (which fails when used).
class KeyArg {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, KeyArg>)
  KeyArg(const T& key) {  // NOLINT: implicit by design
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      text_ = std::string(std::string_view(key));
    } else if constexpr (detail::IsByteVector<U>::value) {
      text_.assign(reinterpret_cast<const char*>(key.data()), key.size());
    } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char> || std::is_floating_point_v<U>) {
      bad_type_ = TypeName<U>();
      shown_ = Sprintf("%v", key);  // a message shows the value itself
    } else if constexpr (std::is_integral_v<U>) {
      text_ = std::to_string(key);
    } else if constexpr (std::is_enum_v<U>) {
      text_ = std::to_string(static_cast<std::underlying_type_t<U>>(key));
    } else {
      bad_type_ = TypeName<U>();
      shown_ = "<" + bad_type_ + ">";
    }
  }

  // The key text, or "%w: a key is a string, a []byte or an integer, not %T"
  // / "%w: an empty key" (ErrInvalidRequest).
  Error Check() const;
  // The text (valid when Check succeeds).
  const std::string& text() const noexcept { return text_; }
  // What a message shows for a key: its text; for a value of no key type,
  // its default text (the type's name where it has none).
  std::string Shown() const { return bad_type_.empty() ? text_ : shown_; }

 private:
  std::string text_;
  std::string bad_type_;  // set when the value is of no key type
  std::string shown_;     // what a message shows of such a value
};

// Appends text with every 0x00 byte followed by 0xFF.
void AppendEscaped(std::string& out, std::string_view text);
// The path of a key under a prefix of owners.
std::string KeyPath(std::string_view prefix, std::string_view key_text);
// The key text of a path whose key mark (0x02) is at position mark.
std::string KeyOf(std::string_view path, std::size_t mark);
// Owners and key text joined with "/" (the key omitted when empty).
std::string ShownPath(std::span<const std::string> owners, std::string_view key_text);

// The revision of kv.db that wrote a value; 0 means no version. Its text is
// the revision in base 36 with lower-case letters, empty for none.
class Version {
 public:
  constexpr Version() noexcept = default;
  static constexpr Version FromRevision(std::int64_t revision) noexcept { return Version(revision); }

  std::int64_t Revision() const noexcept { return revision_; }
  explicit operator bool() const noexcept { return revision_ > 0; }

  std::string String() const;
  // The empty text is no version; any other must read as base 36 from 1 to
  // 2^63-1: "%w: kv: a version reads %q" (ErrInvalidRequest) otherwise.
  static Result<Version> UnmarshalText(std::string_view text);

  friend constexpr auto operator<=>(const Version&, const Version&) = default;

 private:
  constexpr explicit Version(std::int64_t r) noexcept : revision_(r) {}
  std::int64_t revision_ = 0;
};
void FormatValue(std::string& out, const Version& v, const FmtSpec& spec);

// The error of one key: "kv: bucket %q, key %q: %v"; it unwraps to Err.
struct KeyError {
  std::string Bucket;
  std::string Path;  // owners and key joined with "/"
  Error Err;

  Error Make() const;
};

}  // namespace quernhold::kv
