// The encoder's candidate streams: for times, a fixed step, deltas or
// deltas of deltas; for values, raw, constant, integer deltas, decimal
// deltas and XOR. Each picks the shortest candidate by byte length.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "quernhold/codec/bits.h"
#include "quernhold/codec/core.h"
#include "quernhold/codec/floors.h"
#include "quernhold/codec/words.h"

namespace quernhold::codec {
namespace {

constexpr std::array<double, 10> kPow10 = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr std::uint64_t kItemBound = std::uint64_t{1} << 60;
constexpr double kTwo63 = 9223372036854775808.0;

// round(y), halves away from zero, as std::round gives it but for the sign
// of a zero result, which no caller looks at. Inline: the library's round
// is a call per value, and the scale search makes up to ten a value.
inline double RoundAway(double y) {
  if (!(std::fabs(y) < 4503599627370496.0)) return y;  // 2^52 and up: integral already, or NaN or infinite
  const double t = static_cast<double>(static_cast<std::int64_t>(y));  // toward zero
  const double f = y - t;  // exact: t and y lie within 1 of each other
  if (f >= 0.5) return t + 1;
  if (f <= -0.5) return t - 1;
  return t;
}

// v as a signed 64-bit integer when v is one exactly (not -0).
std::optional<std::int64_t> ExactInteger(double v) {
  if (!(v >= -kTwo63 && v < kTwo63)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(v);
  if (BitsOf(static_cast<double>(i)) != BitsOf(v)) return std::nullopt;
  return i;
}

// round(x * 10^s) half away from zero, when it is an integer of int64 range
// that gives back exactly x.
std::optional<std::int64_t> ScaledInteger(double x, int s) {
  const double y = RoundAway(x * kPow10[s]);
  if (!(y >= -kTwo63 && y < kTwo63)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(y);
  if (BitsOf(static_cast<double>(i) / kPow10[s]) != BitsOf(x)) return std::nullopt;
  return i;
}

// The smallest decimal scale 0..9 that holds x exactly; -1 when none.
int ExactScale(double x) {
  if (!std::isfinite(x)) return -1;
  for (int i = 0; i <= 9; ++i) {
    const double y = RoundAway(x * kPow10[i]);
    if (!(y >= -kTwo63 && y < kTwo63)) return -1;
    if (BitsOf(static_cast<double>(static_cast<std::int64_t>(y)) / kPow10[i]) == BitsOf(x)) return i;
  }
  return -1;
}

// The zigzag differences of neighbouring integers into zz; false when one
// overflows or reaches 2^60.
bool Differences(std::span<const std::int64_t> ints, std::uint64_t* zz) {
  for (std::size_t i = 1; i < ints.size(); ++i) {
    std::int64_t d;
    if (__builtin_sub_overflow(ints[i], ints[i - 1], &d)) return false;
    const std::uint64_t z = Zigzag(d);
    if (z >= kItemBound) return false;
    zz[i - 1] = z;
  }
  return true;
}

// The packed differences with their prefix: words or Huffman-coded
// varints, whichever is strictly shorter (words on a tie). The Huffman
// coding is tried only when it may come to at most huffman_limit bytes
// with its prefix: past that it could not be chosen in the end.
std::string PackDeltas(std::string_view prefix, std::span<const std::uint64_t> zz, HuffmanScratch& huffman,
                       std::size_t huffman_limit) {
  std::string words;
  words.push_back(0);
  words.append(prefix);
  PackIntegers(zz, words);
  if (zz.empty()) return words;
  char buffer[10 * kMaxSamples];
  std::size_t len = 0;
  for (std::uint64_t z : zz) len += PutUvarint(buffer + len, z);
  const std::string_view varints(buffer, len);
  // Chosen only when strictly shorter than the words.
  const std::size_t framing = 1 + prefix.size();
  huffman_limit = std::min(huffman_limit, words.size() - 1);
  if (huffman_limit < framing || !HuffmanMayReach(varints, huffman_limit - framing)) return words;
  std::string coded;
  coded.push_back(1);
  coded.append(prefix);
  if (huffman.Encode(varints, coded) && coded.size() < words.size()) return coded;
  return words;
}

// Bits, the first highest, gathered in a 64-bit word and stored a word at
// a time; the last byte is padded with zero bits.
class BitWriter {
 public:
  explicit BitWriter(std::size_t bytes) { out_.reserve(bytes); }
  // The low n bits of v, n in 0..64.
  [[gnu::always_inline]] void Write(std::uint64_t v, int n) {
    if (n == 0) return;
    if (n < 64) v &= (std::uint64_t{1} << n) - 1;
    const int room = 64 - used_;
    if (n < room) {
      acc_ = (acc_ << n) | v;
      used_ += n;
      return;
    }
    // Fill the word with v's top `room` bits, store it, keep the rest.
    const int rest = n - room;
    acc_ = room == 64 ? v >> rest : (acc_ << room) | (v >> rest);
    Store(acc_);
    acc_ = rest == 0 ? 0 : v & ((std::uint64_t{1} << rest) - 1);
    used_ = rest;
  }
  std::string Take() {
    if (used_ > 0) {
      const std::uint64_t top = acc_ << (64 - used_);
      for (int i = 0; i < (used_ + 7) / 8; ++i) out_.push_back(static_cast<char>(top >> (56 - 8 * i)));
    }
    used_ = 0;
    acc_ = 0;
    return std::move(out_);
  }

 private:
  void Store(std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    char b[8];
    std::memcpy(b, &w, 8);
    out_.append(b, 8);
  }
  std::string out_;
  std::uint64_t acc_ = 0;
  int used_ = 0;  // bits in acc_, below 64
};

std::string EncodeXOR(std::span<const Sample> samples) {
  // At most 2 + 5 + 6 + 64 bits a value.
  BitWriter w((samples.size() * 77 + 7) / 8 + 8);
  std::uint64_t prev = BitsOf(samples[0].Value);
  bool window = false;
  int wl = 0, wt = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const std::uint64_t cur = BitsOf(samples[i].Value);
    const std::uint64_t x = cur ^ prev;
    prev = cur;
    if (x == 0) {
      w.Write(0, 1);
      continue;
    }
    int leading = std::countl_zero(x);
    if (leading > 31) leading = 31;
    const int trailing = std::countr_zero(x);
    if (window && leading >= wl && trailing >= wt) {
      // 1, 0, then the window's bits.
      const int length = 64 - wl - wt;
      if (length <= 62) {
        w.Write((std::uint64_t{2} << length) | (x >> wt), length + 2);
      } else {
        w.Write(2, 2);
        w.Write(x >> wt, length);
      }
      continue;
    }
    // 1, 1, leading in 5 bits, the length in 6 (64 as 0), then the bits.
    const int length = 64 - leading - trailing;
    w.Write((std::uint64_t{3} << 11) | (static_cast<std::uint64_t>(leading) << 6) |
                static_cast<std::uint64_t>(length & 63),
            13);
    w.Write(x >> trailing, length);
    window = true;
    wl = leading;
    wt = trailing;
  }
  return w.Take();
}

}  // namespace

void PackIntegers(std::span<const std::uint64_t> items, std::string& out) {
  std::size_t i = 0;
  while (i < items.size()) {
    const std::size_t remaining = items.size() - i;
    // The run selectors: 240 or 120 items equal to 1.
    std::size_t ones = 0;
    while (ones < remaining && ones < 240 && items[i + ones] == 1) ++ones;
    if (ones >= 120) {
      const int sel = ones >= 240 ? 0 : 1;
      AppendLE64(out, static_cast<std::uint64_t>(sel) << 60);
      i += static_cast<std::size_t>(kSelectors[sel].items);
      continue;
    }
    // widest[k]: the widest of the next k items, computed only as far as
    // a selector asks; the first selector whose items all fit its width
    // takes them.
    std::array<int, 61> widest;
    widest[0] = 0;
    std::size_t known = 0;
    for (int sel = 2; sel < 16; ++sel) {
      const Selector s = kSelectors[sel];
      const std::size_t take = std::min(remaining, static_cast<std::size_t>(s.items));
      if (widest[std::min(take, known)] > s.width) continue;
      while (known < take && widest[known] <= s.width) {
        widest[known + 1] = std::max(widest[known], static_cast<int>(std::bit_width(items[i + known])));
        ++known;
      }
      if (known < take || widest[take] > s.width) continue;
      std::uint64_t word = static_cast<std::uint64_t>(sel) << 60;
      for (std::size_t k = 0; k < take; ++k) word |= items[i + k] << (s.width * k);
      AppendLE64(out, word);
      i += take;
      break;
    }
  }
}

void EncodeTimes(std::span<const Sample> samples, Streams& s) {
  s.times.clear();
  s.time_mode = 0;
  const std::size_t n = samples.size();
  if (n == 1) return;
  const auto span = static_cast<std::uint64_t>(samples[n - 1].At) - static_cast<std::uint64_t>(samples[0].At);
  if (span != 0 && span % (n - 1) == 0) {
    const std::uint64_t step = span / (n - 1);
    bool fixed = true;
    for (std::size_t i = 1; i < n && fixed; ++i)
      fixed = static_cast<std::uint64_t>(samples[i].At) - static_cast<std::uint64_t>(samples[i - 1].At) == step;
    if (fixed) return;
  }
  // Both candidates side by side in fixed buffers: at most 10 bytes a gap.
  char deltas[10 * kMaxSamples];
  char dod[10 * kMaxSamples];
  std::size_t deltas_len = 0, dod_len = 0;
  bool dod_ok = true;
  std::uint64_t prev = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t d = static_cast<std::uint64_t>(samples[i].At) - static_cast<std::uint64_t>(samples[i - 1].At);
    deltas_len += PutUvarint(deltas + deltas_len, d);
    if (d >= (std::uint64_t{1} << 63)) dod_ok = false;
    if (dod_ok) {
      if (i == 1)
        dod_len += PutUvarint(dod + dod_len, d);
      else
        dod_len += PutUvarint(dod + dod_len, Zigzag(static_cast<std::int64_t>(d) - static_cast<std::int64_t>(prev)));
    }
    prev = d;
  }
  if (dod_ok && dod_len < deltas_len) {
    s.time_mode = 2;
    s.times.assign(dod, dod_len);
  } else {
    s.time_mode = 1;
    s.times.assign(deltas, deltas_len);
  }
}

std::string RawValues(std::span<const Sample> samples) {
  std::string raw(8 * (samples.size() - 1), '\0');
  char* p = raw.data();
  for (std::size_t i = 1; i < samples.size(); ++i, p += 8) {
    std::uint64_t b = BitsOf(samples[i].Value);
    if constexpr (std::endian::native == std::endian::big) b = __builtin_bswap64(b);
    std::memcpy(p, &b, 8);
  }
  return raw;
}

void EncodeValueStream(std::span<const Sample> samples, HuffmanScratch& huffman, Streams& s) {
  const std::uint64_t first = BitsOf(samples[0].Value);
  bool constant = true;
  for (const Sample& x : samples) constant = constant && BitsOf(x.Value) == first;
  if (constant) {
    s.value_mode = 1;
    s.values.clear();
    return;
  }
  // Raw values are the fallback; their bytes are made only if they stay
  // the shortest.
  s.value_mode = 0;
  s.values.clear();
  const std::size_t raw_size = 8 * (samples.size() - 1);
  // The XOR stream, always built, comes last in the order of candidates
  // but first here: its size tells which Huffman attempts cannot matter.
  std::string xored = EncodeXOR(samples);
  // A Huffman-packed stream is chosen only when strictly shorter than the
  // raw one and no longer than the XOR stream.
  const std::size_t huffman_limit = std::min(raw_size - 1, xored.size());
  const auto take = [&](int mode, std::string packed) {
    if (packed.size() < raw_size) {
      s.value_mode = mode;
      s.values = std::move(packed);
    }
  };

  std::array<std::int64_t, kMaxSamples> ints;
  std::array<std::uint64_t, kMaxSamples> zz;
  const std::size_t n = samples.size();
  const std::span<const std::uint64_t> diffs(zz.data(), n - 1);
  bool integers = true;
  for (std::size_t i = 0; i < n && integers; ++i) {
    const auto v = ExactInteger(samples[i].Value);
    integers = v.has_value();
    if (integers) ints[i] = *v;
  }
  if (integers && Differences(std::span(ints.data(), n), zz.data())) {
    take(2, PackDeltas({}, diffs, huffman, huffman_limit));
  } else {
    int scale = 0;
    bool scaled = true;
    for (std::size_t i = 0; i < n && scaled; ++i) {
      const int e = ExactScale(samples[i].Value);
      scaled = e >= 0;
      scale = std::max(scale, e);
    }
    if (scaled && scale > 0) {
      for (std::size_t i = 0; i < n && scaled; ++i) {
        const auto v = ScaledInteger(samples[i].Value, scale);
        scaled = v.has_value();
        if (scaled) ints[i] = *v;
      }
      if (scaled && Differences(std::span(ints.data(), n), zz.data())) {
        const char prefix = static_cast<char>(scale);
        take(4, PackDeltas(std::string_view(&prefix, 1), diffs, huffman, huffman_limit));
      }
    }
  }
  if (xored.size() < (s.value_mode == 0 ? raw_size : s.values.size())) {
    s.value_mode = 3;
    s.values = std::move(xored);
  }
  if (s.value_mode == 0) s.values = RawValues(samples);
}

}  // namespace quernhold::codec
