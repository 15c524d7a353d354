// Reading a block back one sample at a time.
#include <cmath>
#include <limits>

#include "quernhold/base/format.h"
#include "quernhold/codec/bits.h"
#include "quernhold/codec/core.h"
#include "quernhold/codec/words.h"

namespace quernhold::codec {
namespace {

constexpr std::array<double, 10> kPow10 = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr double kTwo63 = 9223372036854775808.0;
constexpr std::uint64_t kMaxStep = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kLow60 = (std::uint64_t{1} << 60) - 1;

Error Invalid(std::string_view detail) { return Errorf("%w: %s", ErrInvalidPayload, detail); }

}  // namespace

Error IteratorState::Prepare() {
  time = head.Start;
  bits = BitsOf(head.First);
  if (time_mode == 0 && count > 1) {
    const std::uint64_t span = static_cast<std::uint64_t>(head.End) - static_cast<std::uint64_t>(head.Start);
    const auto gaps = static_cast<std::uint64_t>(count - 1);
    if (span == 0 || span % gaps != 0) return Invalid("fixed step");
    delta = span / gaps;
  }
  if (value_mode == 2 || value_mode == 4) {
    if (values.empty()) return Invalid("value stream");
    packing = static_cast<std::uint8_t>(values[0]);
    if (packing > 1) return Invalid("delta packing");
    values_pos = 1;
    if (value_mode == 4) {
      if (values.size() < 2) return Invalid("value stream");
      scale = static_cast<std::uint8_t>(values[1]);
      if (scale > 9) return Invalid("scale");
      values_pos = 2;
    }
    if (packing == 1 && count > 1) {
      std::string decoded;
      if (Error e = DecodeHuffman(std::string_view(values).substr(values_pos), decoded)) return e;
      values = std::move(decoded);
      values_pos = 0;
    }
    if (value_mode == 4) {
      const double y = std::round(head.First * kPow10[scale]);
      if (!(y >= -kTwo63 && y < kTwo63) ||
          BitsOf(static_cast<double>(static_cast<std::int64_t>(y)) / kPow10[scale]) != BitsOf(head.First))
        return Invalid("first scaled value");
      integer = static_cast<std::int64_t>(y);
    } else {
      const double f = head.First;
      if (!(f >= -kTwo63 && f < kTwo63) ||
          BitsOf(static_cast<double>(static_cast<std::int64_t>(f))) != BitsOf(f))
        return Invalid("first integer");
      integer = static_cast<std::int64_t>(f);
    }
  }
  return {};
}

bool IteratorState::Next() {
  if (err || index >= count) return false;
  if (index > 0) {
    Error e = NextTime();
    if (!e) e = NextValue();
    if (e) {
      err = e;
      return false;
    }
  }
  ++index;
  if (index == count) {
    if (Error e = Finish()) {
      err = e;
      return false;
    }
  }
  current = {time, FromBits(bits)};
  return true;
}

Error IteratorState::NextTime() {
  if (time_mode == 1 || (time_mode == 2 && index == 1)) {
    if (!ReadUvarint(times, times_pos, delta)) return Invalid("truncated timestamps");
  } else if (time_mode == 2) {
    std::uint64_t zz;
    if (!ReadUvarint(times, times_pos, zz)) return Invalid("truncated timestamps");
    std::int64_t next;
    if (delta < 1 || delta > kMaxStep ||
        __builtin_add_overflow(static_cast<std::int64_t>(delta), Unzigzag(zz), &next) || next < 1)
      return Invalid("timestamp delta overflow");
    delta = static_cast<std::uint64_t>(next);
  }
  if (delta == 0 || delta > kMaxStep - static_cast<std::uint64_t>(time))
    return Invalid("non-increasing or overflowing timestamp");
  time = static_cast<std::int64_t>(static_cast<std::uint64_t>(time) + delta);
  return {};
}

Error IteratorState::NextInteger(std::uint64_t& zz) {
  if (packing == 1) {
    if (!ReadUvarint(values, values_pos, zz)) return Invalid("truncated integer");
    return {};
  }
  if (word_items == 0) {
    if (word != 0) return Invalid("integer word padding");
    if (values.size() - values_pos < 8) return Invalid("truncated integer word");
    const std::uint64_t w = LoadLE64(values.data() + values_pos);
    values_pos += 8;
    const Selector sel = kSelectors[w >> 60];
    word_width = sel.width;
    word_items = sel.items;
    word_run = sel.width == 0;
    word = w & kLow60;
    if (word_run && (word != 0 || sel.items > count - index)) return Invalid("integer run length");
  }
  --word_items;
  if (word_run) {
    zz = 1;
  } else {
    zz = word & ((std::uint64_t{1} << word_width) - 1);
    word >>= word_width;
  }
  return {};
}

Error IteratorState::NextValue() {
  switch (value_mode) {
    case 0:
      if (values.size() - values_pos < 8) return Invalid("truncated raw value");
      bits = LoadLE64(values.data() + values_pos);
      values_pos += 8;
      return {};
    case 1:
      return {};
    case 2:
    case 4: {
      std::uint64_t zz = 0;
      if (Error e = NextInteger(zz)) return e;
      if (__builtin_add_overflow(integer, Unzigzag(zz), &integer)) return Invalid("integer overflow");
      if (value_mode == 4) {
        bits = BitsOf(static_cast<double>(integer) / kPow10[scale]);
      } else {
        const auto f = static_cast<double>(integer);
        if (!(f < kTwo63) || static_cast<std::int64_t>(f) != integer) return Invalid("inexact integer");
        bits = BitsOf(f);
      }
      return {};
    }
    default: {
      std::uint64_t b = 0;
      if (!ReadBits(1, b)) return Invalid("truncated XOR bits");
      if (b == 0) return {};
      if (!ReadBits(1, b)) return Invalid("truncated XOR bits");
      if (b == 1) {
        std::uint64_t lead = 0, len = 0;
        if (!ReadBits(5, lead) || !ReadBits(6, len)) return Invalid("truncated XOR bits");
        if (len == 0) len = 64;
        if (lead + len > 64) return Invalid("XOR window");
        leading = static_cast<int>(lead);
        trailing = static_cast<int>(64 - lead - len);
        window = true;
      } else if (!window) {
        return Invalid("absent XOR window");
      }
      std::uint64_t x = 0;
      if (!ReadBits(64 - leading - trailing, x)) return Invalid("truncated XOR bits");
      bits ^= x << trailing;
      return {};
    }
  }
}

bool IteratorState::ReadBits(int n, std::uint64_t& out) {
  if (bit_pos + static_cast<std::size_t>(n) > values.size() * 8) return false;
  if (n == 0) {
    out = 0;
    return true;
  }
  // The 64 bits from the byte holding bit_pos, the first bit highest; then
  // the bits of a ninth byte when the read crosses it.
  const std::size_t at = bit_pos >> 3;
  const int offset = static_cast<int>(bit_pos & 7);
  std::uint64_t window = 0;
  for (std::size_t i = 0; i < 8; ++i)
    window = (window << 8) | (at + i < values.size() ? static_cast<std::uint8_t>(values[at + i]) : 0u);
  std::uint64_t v = window << offset;
  if (offset + n > 64) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(values[at + 8])) >> (8 - offset);
  out = v >> (64 - n);
  bit_pos += static_cast<std::size_t>(n);
  return true;
}

Error IteratorState::Finish() {
  if (time != head.End) return Invalid("last timestamp is not the head's");
  if (times_pos != times.size()) return Invalid("trailing timestamps");
  if (value_mode == 3) {
    const std::size_t left = values.size() * 8 - bit_pos;
    if (left >= 8) return Invalid("trailing XOR bits");
    std::uint64_t rest = 0;
    if (left > 0 && (!ReadBits(static_cast<int>(left), rest) || rest != 0)) return Invalid("trailing XOR bits");
    return {};
  }
  if (values_pos != values.size()) return Invalid("trailing values");
  if ((value_mode == 2 || value_mode == 4) && packing == 0 && word != 0) return Invalid("integer word padding");
  return {};
}

}  // namespace quernhold::codec
