#include "quernhold/sqldb/internal/catalog/names.h"

#include <unicode/uchar.h>

#include "quernhold/base/utf8.h"

namespace quernhold::sqldb::internal::catalog {
namespace {

constexpr char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr bool IsAscii(char c) noexcept { return static_cast<unsigned char>(c) < 0x80; }

// One rune of s at i: its value and size; a byte that does not begin a valid
// encoding is the negative of its value, so that it equals only itself.
struct Rune {
  std::int32_t value;
  int size;
};
Rune RuneAt(std::string_view s, std::size_t i) noexcept {
  DecodedRune d = DecodeRune(s.substr(i));
  if (d.rune == kRuneError && d.size == 1) return {-static_cast<std::int32_t>(static_cast<unsigned char>(s[i])), 1};
  return {static_cast<std::int32_t>(d.rune), d.size};
}

// Maps every rune of s through map, keeping bytes that are not UTF-8.
template <class AsciiMap, class RuneMap>
std::string MapRunes(std::string_view s, AsciiMap ascii, RuneMap map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (IsAscii(s[i])) {
      out.push_back(ascii(s[i]));
      ++i;
      continue;
    }
    Rune r = RuneAt(s, i);
    if (r.value < 0) out.append(s.substr(i, 1));
    else AppendRune(out, static_cast<char32_t>(map(r.value)));
    i += static_cast<std::size_t>(r.size);
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsAscii(a[i]) && IsAscii(b[j])) {
      if (AsciiLower(a[i]) != AsciiLower(b[j])) return false;
      ++i, ++j;
      continue;
    }
    Rune x = RuneAt(a, i), y = RuneAt(b, j);
    if (x.value != y.value) {
      if (x.value < 0 || y.value < 0) return false;
      if (u_foldCase(x.value, U_FOLD_CASE_DEFAULT) != u_foldCase(y.value, U_FOLD_CASE_DEFAULT)) return false;
    }
    i += static_cast<std::size_t>(x.size);
    j += static_cast<std::size_t>(y.size);
  }
  return i == a.size() && j == b.size();
}

std::string FoldKey(std::string_view s) {
  return MapRunes(s, AsciiLower, [](std::int32_t r) { return u_foldCase(r, U_FOLD_CASE_DEFAULT); });
}

std::string Lower(std::string_view s) {
  return MapRunes(s, AsciiLower, [](std::int32_t r) { return u_tolower(r); });
}

std::string Upper(std::string_view s) {
  return MapRunes(s, AsciiUpper, [](std::int32_t r) { return u_toupper(r); });
}

}  // namespace quernhold::sqldb::internal::catalog
