// Integer forms of the block format: little-endian fields, base-128
// varints and zigzag integers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quernhold::codec {

// Maps signed to unsigned so small magnitudes stay small: 0→0, -1→1, 1→2, -2→3. v>>63 is all ones
// for negatives and zero otherwise.
inline std::uint64_t Zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// The inverse of Zigzag: 3 gives 1 XOR all-ones, which is -2.
inline std::int64_t Unzigzag(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

// Low seven bits first, with the high bit set on every byte but the last. 300 becomes 0xAC 0x02.
inline void AppendUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Writes v's varint at out (room for 10 bytes); returns its length.
inline std::size_t PutUvarint(char* out, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

// The count AppendUvarint writes: 127 takes 1, 128 takes 2, and the largest value takes 10.
inline int UvarintLen(std::uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Reads one varint at pos: at most 10 bytes, a 10th byte above 1 refused;
// redundant trailing groups accepted. False when absent or malformed.
inline bool ReadUvarint(std::string_view in, std::size_t& pos, std::uint64_t& out) {
  // pos advances past every byte read, even on failure. The tenth byte holds only bit 63, so
  // values above 1 would overflow. 0x80 0x00 reads as 0.
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return false;
    const auto b = static_cast<std::uint8_t>(in[pos++]);
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
  return false;
}

inline void AppendLE16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
inline void AppendLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void AppendLE64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Reads exactly 8 bytes at p, which the caller must provide.
inline std::uint64_t LoadLE64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}
inline std::uint32_t LoadLE32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}
inline std::uint16_t LoadLE16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) |
                                    (static_cast<std::uint8_t>(p[1]) << 8));
}

// memcpy copies the double's exact bit pattern, and FromBits restores it.
inline std::uint64_t BitsOf(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}
inline double FromBits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

}  // namespace quernhold::codec
