// The writer of message bodies: a strict MessagePack profile in which every
// integer takes its smallest form, floats are always float 64, texts that may
// not be UTF-8 go as bin, and a message is a map keyed by field numbers in
// ascending order. Every writer appends to the caller's buffer and never
// fails; nothing is allocated per field beyond the buffer's own growth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/utf8.h"

namespace quernhold::server::wire {

namespace internal {
// Whether s holds only ASCII bytes, eight at a time; the last word overlaps
// the one before it, and a text shorter than a word takes two loads of four
// bytes (or three of one) instead of a loop.
[[gnu::always_inline]] inline bool Ascii(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t any = 0;
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      __builtin_memcpy(&w, p + i, 8);
      any |= w;
    }
    __builtin_memcpy(&w, p + n - 8, 8);
    any |= w;
  } else if (n >= 4) {
    std::uint32_t a, b;
    __builtin_memcpy(&a, p, 4);
    __builtin_memcpy(&b, p + n - 4, 4);
    any = a | b;
  } else if (n > 0) {
    any = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
          static_cast<unsigned char>(p[n - 1]);
  }
  return (any & 0x8080808080808080ULL) == 0;
}
// Whether s is valid UTF-8: eight ASCII bytes at a time up to the first
// word that is not, then rune by rune.
bool ValidText(std::string_view s) noexcept;
}  // namespace internal

// A table of name to text (labels, meta, named arguments, error details),
// ordered by the names' bytes as the wire wants it.
using NameMap = std::map<std::string, std::string>;

void AppendNil(std::string& dst);
void AppendBool(std::string& dst, bool b);
void AppendUint(std::string& dst, std::uint64_t v);
void AppendInt(std::string& dst, std::int64_t v);
void AppendFloat(std::string& dst, double f);
// A str of s's bytes, unchecked: for texts known to be valid UTF-8.
void AppendStr(std::string& dst, std::string_view s);
void AppendBin(std::string& dst, std::string_view b);
// A str when s is valid UTF-8, else a bin of the same bytes.
void AppendText(std::string& dst, std::string_view s);
// As AppendText; for engines' keys, which may be any bytes.
void AppendKey(std::string& dst, std::string_view s);
// Headers of a map of n entries and an array of n elements.
void AppendMap(std::string& dst, std::uint32_t n);
void AppendArray(std::string& dst, std::uint32_t n);

// An array of str, each as by AppendStr.
void appendStrs(std::string& dst, std::span<const std::string> list);
// A whole name map: entries in ascending byte order of the names, each name
// made valid UTF-8 (every run of invalid bytes one U+FFFD) and written as a
// str, each value as by AppendText.
void appendNames(std::string& dst, const NameMap& names);

// s with every maximal run of bytes that is not valid UTF-8 replaced by one
// U+FFFD (the base package's rule).
inline std::string ToValidUTF8(std::string_view s) { return ::quernhold::ToValidUTF8(s); }

// The writer of one message map. BeginMap writes a one-byte placeholder for
// the count, which End fixes in place; only a map of more than 15 fields pays
// a two-byte move of what was written after it. Fields go in ascending number.
class Map {
 public:
  // The buffer being written: after Key, the caller appends the field's
  // value here (a nested message by its own Append, an array, a name map).
  std::string& Buf() noexcept { return *buf_; }

  // Counts one field and writes its number. These and the small values
  // below are inline: most fields are a byte of number and a byte of value.
  void Key(std::uint64_t n) {
    count_++;
    if (n <= 0x7f) {
      buf_->push_back(static_cast<char>(n));
    } else {
      AppendUint(*buf_, n);
    }
  }
  void Uint(std::uint64_t n, std::uint64_t v) {
    Key(n);
    if (v <= 0x7f) {
      buf_->push_back(static_cast<char>(v));
    } else {
      AppendUint(*buf_, v);
    }
  }
  void Int(std::uint64_t n, std::int64_t v) {
    Key(n);
    if (v >= -32 && v <= 0x7f) {
      buf_->push_back(static_cast<char>(v));
    } else {
      AppendInt(*buf_, v);
    }
  }
  void Bool(std::uint64_t n, bool v) {
    Key(n);
    buf_->push_back(v ? '\xc3' : '\xc2');
  }
  void Str(std::uint64_t n, std::string_view s);
  void Bin(std::uint64_t n, std::string_view b);

  // Fixes the count and gives the buffer back.
  std::string& End();

 private:
  friend Map BeginMap(std::string& dst);
  Map(std::string& buf, std::size_t at) noexcept : buf_(&buf), at_(at) {}

  std::string* buf_;
  std::size_t at_;          // the count byte's position
  std::uint32_t count_ = 0;  // fields written so far
};

Map BeginMap(std::string& dst);

// Write the field only when the value is not 0 or the text not empty.
inline void optionalInt(Map& m, std::uint64_t n, std::int64_t v) {
  if (v != 0) m.Int(n, v);
}
inline void optionalUint(Map& m, std::uint64_t n, std::uint64_t v) {
  if (v != 0) m.Uint(n, v);
}
void optionalStr(Map& m, std::uint64_t n, std::string_view s);

}  // namespace quernhold::server::wire
