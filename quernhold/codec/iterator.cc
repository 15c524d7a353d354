// Reading a block back. The whole block is decoded when its iterator is
// made, one tight loop per stream form, into the iterator's own array; Next
// then hands the samples out. A fault met at sample k keeps samples 0..k-1
// and stops the iteration at k with the fault, as reading one sample at a
// time would: the times fault of a sample before its value's, and the end
// checks (last time, trailing bytes) on the last sample.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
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
constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;
constexpr std::uint64_t kLow60 = (std::uint64_t{1} << 60) - 1;

Error Invalid(std::string_view detail) { return Errorf("%w: %s", ErrInvalidPayload, detail); }

// A varint at p (before end): at most 10 bytes, a 10th byte above 1
// refused, redundant trailing groups accepted. Null when absent or
// malformed.
inline const unsigned char* Uvarint(const unsigned char* p, const unsigned char* end, std::uint64_t& out) {
  if (p < end && *p < 0x80) [[likely]] {
    out = *p;
    return p + 1;
  }
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return nullptr;
    const unsigned b = *p++;
    if (i == 9 && b > 1) return nullptr;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      out = v;
      return p;
    }
  }
  return nullptr;
}

inline const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Where a stream's reading stopped: the sample whose read failed (count
// when none did) and why; when none did, the stream's end check.
struct Outcome {
  int fault_at;
  Error fault;
  Error end;
};

template <int kMode>
Outcome TimesLoop(std::string_view times, std::int64_t start, std::uint64_t delta, int count, auto* out) {
  const unsigned char* p = Bytes(times);
  const unsigned char* const end = p + times.size();
  auto time = static_cast<std::uint64_t>(start);
  out[0].At = start;
  for (int i = 1; i < count; ++i) {
    if constexpr (kMode == 1) {
      p = Uvarint(p, end, delta);
      if (!p) return {i, Invalid("truncated timestamps"), {}};
    } else if constexpr (kMode == 2) {
      // The first gap, then changes of gap.
      std::uint64_t v;
      p = Uvarint(p, end, v);
      if (!p) return {i, Invalid("truncated timestamps"), {}};
      if (i == 1) [[unlikely]] {
        delta = v;
      } else {
        std::int64_t next;
        if (delta > kMaxStep || __builtin_add_overflow(static_cast<std::int64_t>(delta), Unzigzag(v), &next) ||
            next < 1)
          return {i, Invalid("timestamp delta overflow"), {}};
        delta = static_cast<std::uint64_t>(next);
      }
    }
    if (delta == 0 || delta > kMaxStep - time) [[unlikely]]
      return {i, Invalid("non-increasing or overflowing timestamp"), {}};
    time += delta;
    out[i].At = static_cast<std::int64_t>(time);
  }
  if (p != end) return {count, {}, Invalid("trailing timestamps")};
  return {count, {}, {}};
}

// The big-endian bit reader of XOR streams over a copy padded with zero
// bytes, so that every read loads one 64-bit word and one more byte.
class BitReader {
 public:
  explicit BitReader(std::string_view s) : bits_(s.size() * 8) {
    std::memcpy(buffer_, s.data(), s.size());
    std::memset(buffer_ + s.size(), 0, kPad);
  }
  // n in 0..64.
  bool Read(int n, std::uint64_t& out) {
    if (pos_ + static_cast<std::size_t>(n) > bits_) [[unlikely]]
      return false;
    if (n == 0) {
      out = 0;
      return true;
    }
    const std::size_t at = pos_ >> 3;
    const int offset = static_cast<int>(pos_ & 7);
    std::uint64_t w;
    std::memcpy(&w, buffer_ + at, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::uint64_t v = w << offset;
    if (offset + n > 64) v |= static_cast<std::uint64_t>(buffer_[at + 8]) >> (8 - offset);
    out = v >> (64 - n);
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  std::size_t left() const { return bits_ - pos_; }

 private:
  static constexpr std::size_t kPad = 16;
  std::size_t bits_;
  std::size_t pos_ = 0;
  unsigned char buffer_[kMaxPayload + kPad];
};

Outcome XorLoop(std::string_view values, std::uint64_t bits, int count, auto out) {
  BitReader r(values);
  int leading = 0, trailing = 0;
  bool window = false;
  out[0].Value = FromBits(bits);
  for (int i = 1; i < count; ++i) {
    std::uint64_t b = 0;
    if (!r.Read(1, b)) return {i, Invalid("truncated XOR bits"), {}};
    if (b != 0) {
      if (!r.Read(1, b)) return {i, Invalid("truncated XOR bits"), {}};
      if (b == 1) {
        std::uint64_t lead = 0, len = 0;
        if (!r.Read(5, lead) || !r.Read(6, len)) return {i, Invalid("truncated XOR bits"), {}};
        if (len == 0) len = 64;
        if (lead + len > 64) return {i, Invalid("XOR window"), {}};
        leading = static_cast<int>(lead);
        trailing = static_cast<int>(64 - lead - len);
        window = true;
      } else if (!window) {
        return {i, Invalid("absent XOR window"), {}};
      }
      std::uint64_t x = 0;
      if (!r.Read(64 - leading - trailing, x)) return {i, Invalid("truncated XOR bits"), {}};
      bits ^= x << trailing;
    }
    out[i].Value = FromBits(bits);
  }
  const std::size_t left = r.left();
  std::uint64_t rest = 0;
  if (left >= 8 || (left > 0 && (!r.Read(static_cast<int>(left), rest) || rest != 0)))
    return {count, {}, Invalid("trailing XOR bits")};
  return {count, {}, {}};
}

// Integer and decimal deltas: varints (packing 1) or Simple-8b words
// (packing 0) of zigzag differences from the first value.
template <int kPacking, bool kDecimal>
Outcome IntegerLoop(std::string_view values, std::int64_t integer, int scale, std::uint64_t first, int count,
                    auto out) {
  const unsigned char* p = Bytes(values);
  const unsigned char* const end = p + values.size();
  std::uint64_t word = 0;
  int word_items = 0, word_width = 0;
  bool word_run = false;
  const double divisor = kPow10[scale];
  out[0].Value = FromBits(first);
  for (int i = 1; i < count; ++i) {
    std::uint64_t zz;
    if constexpr (kPacking == 1) {
      p = Uvarint(p, end, zz);
      if (!p) return {i, Invalid("truncated integer"), {}};
    } else {
      if (word_items == 0) {
        if (word != 0) return {i, Invalid("integer word padding"), {}};
        if (end - p < 8) return {i, Invalid("truncated integer word"), {}};
        const std::uint64_t w = LoadLE64(reinterpret_cast<const char*>(p));
        p += 8;
        const Selector sel = kSelectors[w >> 60];
        word_width = sel.width;
        word_items = sel.items;
        word_run = sel.width == 0;
        word = w & kLow60;
        if (word_run && (word != 0 || sel.items > count - i)) return {i, Invalid("integer run length"), {}};
      }
      --word_items;
      if (word_run) {
        zz = 1;
      } else {
        zz = word & ((std::uint64_t{1} << word_width) - 1);
        word >>= word_width;
      }
    }
    if (__builtin_add_overflow(integer, Unzigzag(zz), &integer)) return {i, Invalid("integer overflow"), {}};
    if constexpr (kDecimal) {
      out[i].Value = static_cast<double>(integer) / divisor;
    } else {
      const auto f = static_cast<double>(integer);
      // Within ±2^53 every integer is a double exactly.
      if (static_cast<std::uint64_t>(integer) + kTwo53 > 2 * kTwo53 &&
          (!(f < kTwo63) || static_cast<std::int64_t>(f) != integer))
        return {i, Invalid("inexact integer"), {}};
      out[i].Value = f;
    }
  }
  if (p != end) return {count, {}, Invalid("trailing values")};
  if (kPacking == 0 && word != 0) return {count, {}, Invalid("integer word padding")};
  return {count, {}, {}};
}

// The value stream's framing: its packing, scale and first integer, and the
// Huffman stream expanded into a buffer of the caller's.
struct ValueFrame {
  int packing = 0, scale = 0;
  std::int64_t integer = 0;
  std::string_view values;
};

Error FrameValues(const Head& head, int value_mode, std::string_view values, char* decoded, ValueFrame& f) {
  f.values = values;
  if (value_mode != 2 && value_mode != 4) return {};
  if (values.empty()) return Invalid("value stream");
  f.packing = static_cast<std::uint8_t>(values[0]);
  if (f.packing > 1) return Invalid("delta packing");
  std::size_t skip = 1;
  if (value_mode == 4) {
    if (values.size() < 2) return Invalid("value stream");
    f.scale = static_cast<std::uint8_t>(values[1]);
    if (f.scale > 9) return Invalid("scale");
    skip = 2;
  }
  values.remove_prefix(skip);
  if (f.packing == 1 && head.Count > 1) {
    std::size_t n = 0;
    if (Error e = DecodeHuffman(values, decoded, n)) return e;
    values = std::string_view(decoded, n);
  }
  f.values = values;
  if (value_mode == 4) {
    const double y = std::round(head.First * kPow10[f.scale]);
    if (!(y >= -kTwo63 && y < kTwo63) ||
        BitsOf(static_cast<double>(static_cast<std::int64_t>(y)) / kPow10[f.scale]) != BitsOf(head.First))
      return Invalid("first scaled value");
    f.integer = static_cast<std::int64_t>(y);
  } else {
    const double f0 = head.First;
    if (!(f0 >= -kTwo63 && f0 < kTwo63) || BitsOf(static_cast<double>(static_cast<std::int64_t>(f0))) != BitsOf(f0))
      return Invalid("first integer");
    f.integer = static_cast<std::int64_t>(f0);
  }
  return {};
}

// The values of a framed stream into out[i].Value; out is a Sample* or a
// ValueArray (below).
template <class Out>
Outcome ValueLoop(int value_mode, const ValueFrame& f, double first_value, int count, Out out) {
  const std::uint64_t first = BitsOf(first_value);
  const std::string_view values = f.values;
  switch (value_mode) {
    case 0: {
      out[0].Value = FromBits(first);
      const auto whole = static_cast<int>(std::min<std::size_t>(values.size() / 8, kMaxSamples));
      const int n = std::min(count - 1, whole);
      for (int i = 1; i <= n; ++i) out[i].Value = FromBits(LoadLE64(values.data() + 8 * (i - 1)));
      if (n < count - 1) return {n + 1, Invalid("truncated raw value"), {}};
      return {count, {}, values.size() != 8 * static_cast<std::size_t>(n) ? Invalid("trailing values") : Error{}};
    }
    case 1:
      for (int i = 0; i < count; ++i) out[i].Value = FromBits(first);
      return {count, {}, values.empty() ? Error{} : Invalid("trailing values")};
    case 2:
      return f.packing ? IntegerLoop<1, false>(values, f.integer, 0, first, count, out)
                       : IntegerLoop<0, false>(values, f.integer, 0, first, count, out);
    case 4:
      return f.packing ? IntegerLoop<1, true>(values, f.integer, f.scale, first, count, out)
                       : IntegerLoop<0, true>(values, f.integer, f.scale, first, count, out);
    default:
      return XorLoop(values, first, count, out);
  }
}

// A caller's array of doubles seen as the value loops write samples: the
// value-only decode writes straight into it.
struct ValueArray {
  struct Slot {
    double& Value;
  };
  double* values;
  Slot operator[](int i) const { return {values[i]}; }
};

}  // namespace

Error IteratorState::Decode(const Head& head, int time_mode, int value_mode, std::string_view times,
                            std::string_view values) {
  count = head.Count;
  // The framing: a fixed step, the delta forms' prefix bytes, the Huffman
  // stream and the first value's integer.
  std::uint64_t delta = 0;
  if (time_mode == 0 && count > 1) {
    const std::uint64_t span = static_cast<std::uint64_t>(head.End) - static_cast<std::uint64_t>(head.Start);
    const auto gaps = static_cast<std::uint64_t>(count - 1);
    if (span == 0 || span % gaps != 0) return Invalid("fixed step");
    delta = span / gaps;
  }
  char decoded[kMaxHuffmanOutput];
  ValueFrame frame;
  if (Error e = FrameValues(head, value_mode, values, decoded, frame)) return e;

  Outcome t;
  switch (time_mode) {
    case 0: t = TimesLoop<0>(times, head.Start, delta, count, out()); break;
    case 1: t = TimesLoop<1>(times, head.Start, delta, count, out()); break;
    default: t = TimesLoop<2>(times, head.Start, delta, count, out()); break;
  }
  const Outcome v = ValueLoop(value_mode, frame, head.First, count, out());

  if (t.fault_at < count || v.fault_at < count) {
    const bool times_first = t.fault_at <= v.fault_at;
    ready = times_first ? t.fault_at : v.fault_at;
    pending = times_first ? t.fault : v.fault;
    return {};
  }
  // The end checks, met on the last sample.
  if (out()[count - 1].At != head.End)
    pending = Invalid("last timestamp is not the head's");
  else if (t.end)
    pending = t.end;
  else
    pending = v.end;
  ready = pending ? count - 1 : count;
  return {};
}

Result<ValuesRead> DecodeValueStream(const Head& head, int value_mode, std::string_view values, double* out) {
  char decoded[kMaxHuffmanOutput];
  ValueFrame frame;
  if (Error e = FrameValues(head, value_mode, values, decoded, frame)) return Fail(e);
  const int count = head.Count;
  Outcome v = ValueLoop(value_mode, frame, head.First, count, ValueArray{out});
  // As the iterator reports it: a fault at its sample, or the end check
  // on the last one.
  if (v.fault_at < count) return ValuesRead{v.fault_at, std::move(v.fault)};
  if (v.end) return ValuesRead{count - 1, std::move(v.end)};
  return ValuesRead{count, {}};
}

const Sample IteratorState::kNone{};

namespace {

// The thread's spare state; plain pointers and flags, so they stay readable
// while the thread's other objects are destroyed.
thread_local void* t_spare = nullptr;
thread_local bool t_spare_gone = false;
struct SpareRelease {
  ~SpareRelease() {
    ::operator delete(t_spare);
    t_spare = nullptr;
    t_spare_gone = true;
  }
};
thread_local SpareRelease t_spare_release;

}  // namespace

void* IteratorState::operator new(std::size_t size) {
  if (size == sizeof(IteratorState) && t_spare != nullptr) {
    void* p = t_spare;
    t_spare = nullptr;
    return p;
  }
  return ::operator new(size);
}

void IteratorState::operator delete(void* p) {
  if (t_spare == nullptr && !t_spare_gone) {
    (void)&t_spare_release;  // registers the release at thread exit
    t_spare = p;
    return;
  }
  ::operator delete(p);
}

void IteratorState::Stop() {
  if (ready < count && !err) err = pending;
}

}  // namespace quernhold::codec
