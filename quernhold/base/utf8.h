// UTF-8 as the system reads it: text is bytes, and a byte that does not start
// a valid encoding counts as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quernhold {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  int size;  // bytes taken: 0 only for empty input
};

// The first rune of s: (U+FFFD, 1) for an invalid or truncated encoding,
// a surrogate or an overlong form; (U+FFFD, 0) for empty s.
DecodedRune DecodeRune(std::string_view s) noexcept;
bool ValidUTF8(std::string_view s) noexcept;
// s with every maximal run of bytes that is not valid UTF-8 replaced by one
// U+FFFD: the one rule by which texts are made valid where they must be.
std::string ToValidUTF8(std::string_view s);
std::size_t RuneCount(std::string_view s) noexcept;
// Appends r's encoding; U+FFFD for a surrogate or a value past U+10FFFF.
void AppendRune(std::string& out, char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r) noexcept;

}  // namespace quernhold
