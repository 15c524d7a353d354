// Test helper: bytes written as hexadecimal pairs ("82 01 a1 78").
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace quernhold::server::wire::testing {

// Reads hex digit pairs into bytes and skips whitespace anywhere, even inside a pair. A lone final
// digit is dropped: "A1 0" gives the single byte 0xa1, since hi still holds the 0 at the end.
inline std::string X(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  return out;
}

// Writes lowercase pairs separated by one space, with no space at either end, so X(Hex(b)) gives b
// back.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace quernhold::server::wire::testing
