// Helpers of the package's tests: hex bytes, coders, corrupt-data texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quernhold/records/coder.h"
#include "quernhold/records/zstd.h"
#include "quernhold/store_errors.h"

namespace quernhold::records::testing {

// Gives lowercase byte pairs joined by single spaces: the bytes of "ab" plus a newline give "61 62
// 0a", and empty input gives an empty string.
inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Skips every character outside 0-9 and a-f, so spaces and uppercase are ignored, and pairs the
// rest; an odd last digit is dropped.
inline std::string Unhex(std::string_view h) {
  std::string out;
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The store's coders with one encoder and one decoder over them.
struct Coders {
  // enc and dec are built over members of coders, which is declared before them and so is
  // constructed first.
  Coders() : coders(*NewBlobCoders()), enc(*coders.blobs), dec(*coders.unpack) {}
  BlobCoders coders;
  Encoder enc;
  Decoder dec;
  Encoder::State& e() { return enc.state(); }
  Decoder::State& d() { return dec.state(); }
};

inline std::string CorruptText(std::string_view what) {
  return "corrupt data: records: " + std::string(what);
}

}  // namespace quernhold::records::testing
