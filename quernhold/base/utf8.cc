/*
 * Decodes, checks, repairs, counts and encodes UTF-8, taking every byte that does not start a
 * well-formed sequence as U+FFFD of width 1. DecodeRune is the one decoder the other scanners step
 * through, and IsPrintRune asks ICU for a rune's general category.
 */
#include "quernhold/base/utf8.h"

#include <unicode/uchar.h>

namespace quernhold {

DecodedRune DecodeRune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  // Continuation bytes, 0xC0 and 0xC1 (which could only start overlong forms) and 0xF5 and up all
  // fall to the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence is rejected one byte at a time, so the caller resumes at the next byte.
  if (s.size() < static_cast<std::size_t>(need) + 1) return {kRuneError, 1};
  for (int i = 1; i <= need; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {kRuneError, 1};
    // Example: E2 82 AC gives r = 0x2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC, with size 3.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

bool ValidUTF8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // A literal U+FFFD in the input decodes with size 3, so only size 1 marks a bad byte.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  bool in_run = false;  // inside a run of invalid bytes already replaced
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    // Example: 61 C3 28 gives 61, one U+FFFD for C3 (its second byte is out of range), then 28. FF
    // FE gives a single U+FFFD for both bytes.
    if (d.rune == kRuneError && d.size == 1) {
      if (!in_run) out += "\xEF\xBF\xBD";
      in_run = true;
      i++;
      continue;
    }
    in_run = false;
    out.append(s.substr(i, static_cast<std::size_t>(d.size)));
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}

std::size_t RuneCount(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); n++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      // An invalid byte decodes with size 1, so it counts as one rune and the loop always
      // advances.
      i += static_cast<std::size_t>(DecodeRune(s.substr(i)).size);
    }
  }
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  // Example: 0xD800 and 0x110000 both come out as EF BF BD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrintRune(char32_t r) noexcept {
  // ASCII is settled without ICU: only 0x20 through 0x7E count.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

}  // namespace quernhold
