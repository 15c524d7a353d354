/*
 * Encodes values in the strict MessagePack profile the header describes, always appending to the
 * caller's std::string. Scalars and length headers go through Put, which writes a type byte and a
 * big-endian payload, and AppendLength, which picks the fix, 8, 16 or 32-bit header. Map writes a
 * placeholder count at BeginMap and patches it in End, so End must follow the map's last field.
 */
#include "quernhold/server/wire/msgpack_writer.h"

#include <bit>

#include "quernhold/base/utf8.h"

namespace quernhold::server::wire {
namespace {

// Appends a type byte and the low `width` bytes of v, big-endian.
void Put(std::string& dst, unsigned char type, std::uint64_t v, int width) {
  char b[9];
  b[0] = static_cast<char>(type);
  // The loop runs from the most significant kept byte down: v = 0x0100 with width 2 gives 01 00.
  for (int i = 0; i < width; i++) b[1 + i] = static_cast<char>(v >> (8 * (width - 1 - i)));
  dst.append(b, static_cast<std::size_t>(1 + width));
}

void AppendLength(std::string& dst, std::size_t n, unsigned char fix, std::size_t fix_max, unsigned char t8,
                  unsigned char t16, unsigned char t32) {
  // A zero t8 means the type has no 8-bit form, as for maps and arrays, so a map of 16 skips to
  // t16 and gives de 00 10.
  if (n <= fix_max) {
    dst += static_cast<char>(fix | n);
  } else if (t8 != 0 && n <= 0xff) {
    Put(dst, t8, n, 1);
  } else if (n <= 0xffff) {
    Put(dst, t16, n, 2);
  } else {
    Put(dst, t32, n, 4);
  }
}

}  // namespace

bool internal::ValidText(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, s.data() + i, 8);
    // Rune checking restarts at the first word holding a high byte, because every byte before it
    // is ASCII.
    if ((w & 0x8080808080808080ULL) != 0) return ValidUTF8(s.substr(i));
  }
  for (; i < s.size(); i++)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return ValidUTF8(s.substr(i));
  return true;
}

void AppendNil(std::string& dst) { dst += '\xc0'; }

void AppendBool(std::string& dst, bool b) { dst += b ? '\xc3' : '\xc2'; }

void AppendUint(std::string& dst, std::uint64_t v) {
  if (v <= 0x7f) {
    dst += static_cast<char>(v);
  } else if (v <= 0xff) {
    Put(dst, 0xcc, v, 1);
  } else if (v <= 0xffff) {
    Put(dst, 0xcd, v, 2);
  } else if (v <= 0xffffffff) {
    Put(dst, 0xce, v, 4);
  } else {
    Put(dst, 0xcf, v, 8);
  }
}

void AppendInt(std::string& dst, std::int64_t v) {
  if (v >= 0) return AppendUint(dst, static_cast<std::uint64_t>(v));
  const auto u = static_cast<std::uint64_t>(v);
  // A negative fixint is the low byte of the two's complement, so -1 gives ff and -32 gives e0.
  // The wider forms also keep u's low bytes, so -33 gives d0 df.
  if (v >= -32) {
    dst += static_cast<char>(u & 0xff);
  } else if (v >= -128) {
    Put(dst, 0xd0, u, 1);
  } else if (v >= -32768) {
    Put(dst, 0xd1, u, 2);
  } else if (v >= -2147483648LL) {
    Put(dst, 0xd2, u, 4);
  } else {
    Put(dst, 0xd3, u, 8);
  }
}

// This always writes nine bytes, cb then the IEEE 754 bits big-endian, so -0.0 and NaN bit
// patterns survive.
void AppendFloat(std::string& dst, double f) { Put(dst, 0xcb, std::bit_cast<std::uint64_t>(f), 8); }

void AppendStr(std::string& dst, std::string_view s) {
  AppendLength(dst, s.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
  dst.append(s);
}

// Bin has no fix form, so even an empty bin takes two bytes, c4 00.
void AppendBin(std::string& dst, std::string_view b) {
  if (b.size() <= 0xff) {
    Put(dst, 0xc4, b.size(), 1);
  } else if (b.size() <= 0xffff) {
    Put(dst, 0xc5, b.size(), 2);
  } else {
    Put(dst, 0xc6, b.size(), 4);
  }
  dst.append(b);
}

void AppendText(std::string& dst, std::string_view s) {
  if (internal::ValidText(s)) {
    AppendStr(dst, s);
  } else {
    AppendBin(dst, s);
  }
}

void AppendKey(std::string& dst, std::string_view s) { AppendText(dst, s); }

void AppendMap(std::string& dst, std::uint32_t n) { AppendLength(dst, n, 0x80, 15, 0, 0xde, 0xdf); }

void AppendArray(std::string& dst, std::uint32_t n) { AppendLength(dst, n, 0x90, 15, 0, 0xdc, 0xdd); }

void appendStrs(std::string& dst, std::span<const std::string> list) {
  AppendArray(dst, static_cast<std::uint32_t>(list.size()));
  for (const std::string& s : list) AppendStr(dst, s);
}

void appendNames(std::string& dst, const NameMap& names) {
  AppendMap(dst, static_cast<std::uint32_t>(names.size()));
  for (const auto& [name, value] : names) {
    // Entries follow the order of the unrepaired names, so two names that repair to the same text
    // are both written.
    if (internal::ValidText(name)) {
      AppendStr(dst, name);
    } else {
      AppendStr(dst, ToValidUTF8(name));
    }
    AppendText(dst, value);
  }
}

Map BeginMap(std::string& dst) {
  dst += '\x80';
  // at_ keeps an offset rather than a pointer because later appends may reallocate dst.
  return Map(dst, dst.size() - 1);
}

void Map::Str(std::uint64_t n, std::string_view s) {
  Key(n);
  AppendStr(*buf_, s);
}

void Map::Bin(std::uint64_t n, std::string_view b) {
  Key(n);
  AppendBin(*buf_, b);
}

std::string& Map::End() {
  std::string& b = *buf_;
  // Past 15 fields the header becomes de plus a two-byte count inserted after the placeholder,
  // which shifts every field already written two bytes on.
  if (count_ <= 15) {
    b[at_] = static_cast<char>(0x80 | count_);
  } else {
    const char count[2] = {static_cast<char>(count_ >> 8), static_cast<char>(count_)};
    b.insert(at_ + 1, count, 2);
    b[at_] = '\xde';
  }
  return b;
}

void optionalStr(Map& m, std::uint64_t n, std::string_view s) {
  if (!s.empty()) m.Str(n, s);
}

}  // namespace quernhold::server::wire
