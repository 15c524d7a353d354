// Private to internal/json: the byte classes and the fast scanner that Valid
// and the raw reader share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quernhold::json::detail {

using Byte = unsigned char;

inline constexpr bool IsSpace(Byte c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline constexpr bool IsDigit(Byte c) noexcept { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
inline constexpr int HexValue(Byte c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a plain run inside a string: the quote, the backslash and
// the control characters.
inline constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

inline const Byte* SkipSpace(const Byte* p, const Byte* end) noexcept {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// The first byte at or after p that ends a plain run of a string, or end.
inline const Byte* SkipPlain(const Byte* p, const Byte* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // x <= 0x1F (unsigned) exactly when min(x, 0x1F) == x.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kStringStop[*p]) ++p;
  return p;
}

// p just past an opening quote: the byte after the closing quote, or null
// when the string is not well-formed.
inline const Byte* ScanString(const Byte* p, const Byte* end) noexcept {
  for (;;) {
    p = SkipPlain(p, end);
    if (p == end) return nullptr;
    const Byte c = *p;
    if (c == '"') return p + 1;
    if (c < 0x20) return nullptr;
    // A backslash.
    if (++p == end) return nullptr;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        if (end - p < 5 || HexValue(p[1]) < 0 || HexValue(p[2]) < 0 || HexValue(p[3]) < 0 || HexValue(p[4]) < 0)
          return nullptr;
        p += 5;
        break;
      default:
        return nullptr;
    }
  }
}

// p at the first byte of a number ("-" or a digit): the byte after it, or null.
inline const Byte* ScanNumber(const Byte* p, const Byte* end) noexcept {
  if (*p == '-') {
    if (++p == end) return nullptr;
  }
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    ++p;
    while (p < end && IsDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p < end && IsDigit(*p)) ++p;
  }
  return p;
}

// p at the first byte of one value (no white space before it): the byte after
// the value, or null when no well-formed value starts there. Allocates
// nothing; nesting deeper than max_depth fails.
const Byte* ScanValue(const Byte* p, const Byte* end, int max_depth) noexcept;

}  // namespace quernhold::json::detail
