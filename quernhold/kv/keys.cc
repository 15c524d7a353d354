/*
 * Implements key checking, the escaping and unescaping of key text in row paths, the text of
 * owner/key paths in messages, the base-36 text of versions and the message of a key's error.
 */
#include "quernhold/kv/keys.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

std::string detail::TypeNameOf(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, released with std::free; on failure the mangled
  // name is returned as is.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

Error KeyArg::Check() const {
  // The type is checked before emptiness, because a value of no key type also leaves text_ empty.
  if (!bad_type_.empty())
    return Errorf("%w: a key is a string, a []byte or an integer, not %T", ErrInvalidRequest, GoType{bad_type_});
  if (text_.empty()) return Errorf("%w: an empty key", ErrInvalidRequest);
  return {};
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    out += c;
    // "a\0b" becomes 'a', 0x00, 0xFF, 'b', so a 0x00 inside text is never followed by the byte
    // that follows an owner's ending 0x00.
    if (c == '\0') out += '\xFF';
  }
}

std::string KeyPath(std::string_view prefix, std::string_view key_text) {
  std::string path;
  path.reserve(prefix.size() + 1 + key_text.size() + 4);
  path.append(prefix);
  path += '\x02';
  AppendEscaped(path, key_text);
  return path;
}

// Reverses AppendEscaped after the mark: 0x02 'a' 0x00 0xFF 'b' gives "a\0b"; a mark at or past
// the end gives "".
std::string KeyOf(std::string_view path, std::size_t mark) {
  std::string key;
  if (mark + 1 > path.size()) return key;
  key.reserve(path.size() - mark - 1);
  for (std::size_t i = mark + 1; i < path.size(); i++) {
    key += path[i];
    if (path[i] == '\0' && i + 1 < path.size() && path[i + 1] == '\xFF') i++;
  }
  return key;
}

std::string ShownPath(std::span<const std::string> owners, std::string_view key_text) {
  std::string out;
  for (const std::string& o : owners) {
    if (!out.empty()) out += '/';
    out += o;
  }
  if (!key_text.empty()) {
    if (!owners.empty()) out += '/';
    out += key_text;
  }
  return out;
}

std::string Version::String() const {
  // Revision 0 or below has no text, matching operator bool.
  if (revision_ <= 0) return {};
  return internal::encoding::FormatInt36(revision_);
}

Result<Version> Version::UnmarshalText(std::string_view text) {
  if (text.empty()) return Version();
  auto n = internal::encoding::ParseInt36(text);
  // "" means no version, but "0" or a negative number fails because a version starts at revision
  // 1.
  if (!n || *n < 1) return Fail(Errorf("%w: kv: a version reads %q", ErrInvalidRequest, text));
  return Version(*n);
}

void FormatValue(std::string& out, const Version& v, const FmtSpec&) { out += v.String(); }

Error KeyError::Make() const {
  return Error::Typed(*this, Sprintf("kv: bucket %q, key %q: %v", Bucket, Path, Err), {Err});
}

}  // namespace quernhold::kv
