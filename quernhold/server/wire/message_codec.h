// Helpers shared by the message codecs of the engines (not part of the
// package's contract): the str writer that never emits invalid UTF-8, lists
// read element by element, and the float comparison that keeps NaN payloads.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/server/wire/msgpack_reader.h"
#include "quernhold/server/wire/msgpack_writer.h"

namespace quernhold::server::wire::internal {

// A str of s's bytes made valid UTF-8, each run of bytes that is not valid
// UTF-8 written as one U+FFFD, so that the message stays readable.
void AppendValidStr(std::string& dst, std::string_view s);
inline void Str(Map& m, std::uint64_t n, std::string_view s) {
  m.Key(n);
  AppendValidStr(m.Buf(), s);
}
inline void OptStr(Map& m, std::uint64_t n, std::string_view s) {
  if (!s.empty()) Str(m, n, s);
}
// An array of str, each as by AppendValidStr.
void AppendValidStrs(std::string& dst, std::span<const std::string> list);
inline void Duration(Map& m, std::uint64_t n, std::int64_t ms) {
  if (ms != 0) m.Int(n, ms);
}

// Reads an array, each element by read(T&), appended in order. The list is
// sized once from the count, but never beyond the elements the bytes left
// can hold (least: the fewest bytes an element takes, 1 for a map), so a
// hostile count costs at most what a body of real elements would.
template <class T, class F>
void ReadList(Decoder& d, std::vector<T>& out, F&& read, std::size_t least = 1) {
  d.SizedItems(
      [&](std::size_t count, std::size_t left) { out.reserve(out.size() + std::min(count, left / least)); },
      [&](std::size_t) {
        read(out.emplace_back());
        if (d.Failed()) out.pop_back();
        return true;
      });
}

// Fast paths over raw bytes (see Decoder::Unread): each reads one value at p,
// before end, in the forms a message's common shape uses, and returns the
// position after it; nullptr for any other form, left to the general reader.
inline std::uint64_t LoadBigEndian(const unsigned char* p, int width) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | p[i];
  return v;
}
// An unsigned integer: a positive fixint or uint 8 to 64.
inline const unsigned char* FastUint(const unsigned char* p, const unsigned char* end, std::uint64_t& v) noexcept {
  if (p == end) return nullptr;
  const unsigned char b = *p;
  if (b <= 0x7f) {
    v = b;
    return p + 1;
  }
  if (b < 0xcc || b > 0xcf) return nullptr;
  const int width = 1 << (b - 0xcc);
  if (end - p - 1 < width) return nullptr;
  v = LoadBigEndian(p + 1, width);
  return p + 1 + width;
}
// A big-endian integer of 1, 2, 4 or 8 bytes, a wide one by one byte swap.
[[gnu::always_inline]] inline std::uint64_t LoadWidth(const unsigned char* p, int width) noexcept {
  switch (width) {
    case 1: return p[0];
    case 2: return std::uint64_t{p[0]} << 8 | p[1];
    case 4: {
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      return __builtin_bswap32(w);
    }
    default: {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      return __builtin_bswap64(w);
    }
  }
}
// A signed integer of any form that an int64 holds (a uint 64 beyond it
// goes the general way, which refuses it).
[[gnu::always_inline]] inline const unsigned char* FastInt(const unsigned char* p, const unsigned char* end,
                                                           std::int64_t& v) noexcept {
  if (p == end) return nullptr;
  const unsigned char b = *p;
  if (b <= 0x7f || b >= 0xe0) {
    v = static_cast<signed char>(b);
    return p + 1;
  }
  if (b < 0xcc || b > 0xd3) return nullptr;
  const int width = 1 << ((b - 0xcc) & 3);
  if (end - p - 1 < width) return nullptr;
  const std::uint64_t raw = LoadWidth(p + 1, width);
  if (b <= 0xcf) {
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;
    v = static_cast<std::int64_t>(raw);
  } else {
    const int shift = 64 - 8 * width;
    v = static_cast<std::int64_t>(raw << shift) >> shift;
  }
  return p + 1 + width;
}
// An array header, its count bounded by the bytes after it (a byte per
// element at least, as the general reader checks).
inline const unsigned char* FastArray(const unsigned char* p, const unsigned char* end, std::size_t& count) noexcept {
  if (p == end) return nullptr;
  if ((*p & 0xf0) == 0x90) {
    count = *p & 0x0f;
    p++;
  } else if (*p == 0xdc && end - p >= 3) {
    count = static_cast<std::size_t>(LoadBigEndian(p + 1, 2));
    p += 3;
  } else if (*p == 0xdd && end - p >= 5) {
    count = static_cast<std::size_t>(LoadBigEndian(p + 1, 4));
    p += 5;
  } else {
    return nullptr;
  }
  return count <= static_cast<std::size_t>(end - p) ? p : nullptr;
}
// A str of ASCII bytes as a fixstr or str 8.
inline const unsigned char* FastStr(const unsigned char* p, const unsigned char* end, std::string_view& s) noexcept {
  if (p == end) return nullptr;
  std::size_t n;
  if ((*p & 0xe0) == 0xa0) {
    n = *p & 0x1f;
    p++;
  } else if (*p == 0xd9 && end - p >= 2) {
    n = p[1];
    p += 2;
  } else {
    return nullptr;
  }
  if (n > static_cast<std::size_t>(end - p)) return nullptr;
  s = std::string_view(reinterpret_cast<const char*>(p), n);
  return Ascii(s) ? p + n : nullptr;
}

// Writers through a raw pointer into room made beforehand (by
// std::string::resize_and_overwrite), for lists of small messages; each
// writes the same bytes as its Append counterpart and returns the position
// after them.
inline char* PutUintWide(char* p, std::uint64_t v) noexcept;
inline char* PutUint(char* p, std::uint64_t v) noexcept {
  if (v <= 0x7f) [[likely]] {
    *p = static_cast<char>(v);
    return p + 1;
  }
  return PutUintWide(p, v);
}
// PutUint's forms after the fixint.
inline char* PutUintWide(char* p, std::uint64_t v) noexcept {
  const int width = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
  *p++ = static_cast<char>(width == 1 ? 0xcc : width == 2 ? 0xcd : width == 4 ? 0xce : 0xcf);
  for (int i = width - 1; i >= 0; i--) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}
inline char* PutInt(char* p, std::int64_t v) noexcept {
  if (v >= 0) return PutUint(p, static_cast<std::uint64_t>(v));
  if (v >= -32) {
    *p = static_cast<char>(v);
    return p + 1;
  }
  const int width = v >= -128 ? 1 : v >= -32768 ? 2 : v >= -2147483648LL ? 4 : 8;
  *p++ = static_cast<char>(width == 1 ? 0xd0 : width == 2 ? 0xd1 : width == 4 ? 0xd2 : 0xd3);
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = width - 1; i >= 0; i--) *p++ = static_cast<char>(u >> (8 * i));
  return p;
}
// An array header of n elements (as AppendArray), at most 5 bytes.
inline char* PutArrayHeader(char* p, std::size_t n) noexcept {
  if (n <= 15) {
    *p = static_cast<char>(0x90 | n);
    return p + 1;
  }
  const int width = n <= 0xffff ? 2 : 4;
  *p++ = static_cast<char>(width == 2 ? 0xdc : 0xdd);
  for (int i = width - 1; i >= 0; i--) *p++ = static_cast<char>(n >> (8 * i));
  return p;
}
// The most bytes PutUint and PutInt write.
inline constexpr std::size_t kPutIntMost = 9;
// A str or bin of b's bytes; the most bytes either takes is kPutBytesMost
// more than b's.
inline char* PutLength(char* p, std::size_t n, unsigned char t8, unsigned char t16, unsigned char t32) noexcept {
  if (n <= 0xff) {
    *p++ = static_cast<char>(t8);
    *p++ = static_cast<char>(n);
  } else if (n <= 0xffff) {
    *p++ = static_cast<char>(t16);
    *p++ = static_cast<char>(n >> 8);
    *p++ = static_cast<char>(n);
  } else {
    *p++ = static_cast<char>(t32);
    for (int i = 3; i >= 0; i--) *p++ = static_cast<char>(n >> (8 * i));
  }
  return p;
}
// Copies n bytes: a short text (most keys and names) by two overlapping
// loads and stores, inline, rather than through a call of memcpy.
inline void PutBytes(char* p, const char* from, std::size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n > 16) {
    std::memcpy(p, from, n);
  } else {
    for (std::size_t i = 0; i < n; i++) p[i] = from[i];
  }
}
inline char* PutBin(char* p, std::string_view b) noexcept {
  p = PutLength(p, b.size(), 0xc4, 0xc5, 0xc6);
  PutBytes(p, b.data(), b.size());
  return p + b.size();
}
// A str of s's bytes, unchecked (as AppendStr).
inline char* PutStr(char* p, std::string_view s) noexcept {
  if (s.size() <= 31) {
    *p++ = static_cast<char>(0xa0 | s.size());
  } else {
    p = PutLength(p, s.size(), 0xd9, 0xda, 0xdb);
  }
  PutBytes(p, s.data(), s.size());
  return p + s.size();
}
inline constexpr std::size_t kPutBytesMost = 5;

// Floats equal bit for bit, so NaN payloads and negative zero compare as sent.
inline bool SameBits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace quernhold::server::wire::internal
