// The floors of the entropy stages.
//
// Zstandard. libzstd's matches (at level 3 on payloads of at most 8 KiB the
// double-fast match finder) are 4 bytes long at least, and a byte inside a
// match lies in a 4-byte string that also occurs earlier in the payload. A
// byte in no such string ("certain literal") is a literal in any frame
// libzstd writes, and literals are stored raw, as one repeated byte, or
// with a prefix code, which spends on them at least their count times the
// entropy of their bytes (Gibbs' inequality). Header, block header,
// literals header and sequence count take 9 bytes more at least, and a raw
// block (9 bytes of headers and the payload) is no shorter either.
//
// A payload without any repeated 4-byte string gets no match at all: its
// block is all literals, which libzstd stores raw when there are fewer than
// 64 of them or when no byte value occurs more than (size >> 7) + 4 times;
// the block then costs more than the payload and the frame is longer still.
//
// Huffman. The single-stream coding writes a tree description (below) and
// then every symbol's code and an end bit; no prefix code spends fewer bits
// on a string than the Huffman code built for it alone. libzstd declines
// strings with one byte value, strings whose most frequent byte occurs at
// most (size >> 7) + 4 times, and outputs of size - 1 bytes or more.
#include "quernhold/codec/floors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "quernhold/codec/core.h"

namespace quernhold::codec {
namespace {

// Zstandard frame, block, literals and sequence headers, or a raw block's
// headers: the least any frame adds to its literal bytes.
constexpr std::size_t kFrameOverhead = 9;
// Fewer literals than this are stored raw (the double-fast strategy's
// threshold).
constexpr std::size_t kMinLiteralsToCompress = 64;
// How often the running floor is compared with the limit.
constexpr std::size_t kCheckEvery = 32;

// c * log2(c) for every count a payload can reach; 0 for 0.
const std::array<double, kMaxPayload + 2>& CLog2C() {
  static const auto table = [] {
    std::array<double, kMaxPayload + 2> t{};
    for (std::size_t c = 1; c < t.size(); ++c) t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    return t;
  }();
  return table;
}

// The bytes a string of n bytes needs at least, given the sum of c log2 c
// over its byte counts: n log2 n - sum, less a margin for rounding, in
// whole bytes rounded up.
std::size_t EntropyBytes(std::size_t n, double sum_clog2c) {
  const double bits = CLog2C()[n] - sum_clog2c;
  const double safe = bits - 1e-9 * CLog2C()[n] - 1e-6;
  if (!(safe > 0)) return 0;
  return static_cast<std::size_t>(std::ceil(safe / 8));
}

// Whether libzstd stores n literals with this most frequent count raw.
bool LiteralsStayRaw(std::size_t n, std::size_t largest) {
  return n < kMinLiteralsToCompress || largest <= (n >> 7) + 4;
}

}  // namespace

void FloorScratch::Reset(std::size_t n) {
  const unsigned bits = std::max(6u, static_cast<unsigned>(std::bit_width(2 * n)));
  const std::size_t size = std::size_t{1} << bits;
  generation_ += std::uint64_t{1} << 32;
  if (slots_.size() < size || generation_ == 0) {
    slots_.assign(std::max(size, slots_.size()), 0);
    generation_ = std::uint64_t{1} << 32;
  }
  mask_ = size - 1;
  shift_ = 32 - bits;
}

bool FloorScratch::Insert(std::uint32_t v) {
  const std::uint64_t key = generation_ | v;
  for (std::size_t i = (v * 0x9E3779B1u) >> shift_;; i = (i + 1) & mask_) {
    const std::uint64_t slot = slots_[i];
    if (slot == key) return false;
    if ((slot >> 32) != (generation_ >> 32)) {
      slots_[i] = key;
      return true;
    }
  }
}

bool FloorScratch::FrameMayBeShorter(std::string_view payload, std::size_t limit) {
  const std::size_t n = payload.size();
  if (limit <= kFrameOverhead) return false;
  if (n < 4) return true;  // not worth bounding
  const auto& clog2c = CLog2C();
  // The certain literals are some of the payload's bytes, whose floor is
  // no more than the whole payload's: when even that stays under the
  // limit, and the rule for payloads without matches cannot apply, there
  // is nothing to prove. Worth a look when the limit is near the size.
  if (2 * limit > n) {
    std::array<std::uint16_t, 256> all{};
    std::size_t largest = 0;
    for (char c : payload) largest = std::max<std::size_t>(largest, ++all[static_cast<std::uint8_t>(c)]);
    double sum = 0;
    for (std::uint16_t c : all) sum += clog2c[c];
    if (!LiteralsStayRaw(n, largest) && kFrameOverhead + EntropyBytes(n, sum) < limit) return true;
  }
  Reset(n);
  std::array<std::uint16_t, 256> counts{};
  double sum = 0;               // sum of c log2 c over counts
  std::size_t literals = 0;     // certain literals so far
  std::size_t covered_end = 0;  // bytes below this lie in a repeated string
  bool repeated = false;
  const auto literal = [&](std::size_t i) {
    if (i < covered_end) return;
    const std::uint16_t c = counts[static_cast<std::uint8_t>(payload[i])]++;
    sum += clog2c[c + 1] - clog2c[c];
    ++literals;
  };
  for (std::size_t from = 0; from + 4 <= n; from += kCheckEvery) {
    const std::size_t to = std::min(from + kCheckEvery, n - 3);
    for (std::size_t t = from; t < to; ++t) {
      std::uint32_t v;
      std::memcpy(&v, payload.data() + t, 4);
      if (!Insert(v)) {
        repeated = true;
        covered_end = t + 4;
      }
      literal(t);  // no later string covers byte t
    }
    if (kFrameOverhead + EntropyBytes(literals, sum) >= limit) return false;
    // Even if every byte still to come were a certain literal of its own,
    // the floor would stay under the limit: nothing to prove.
    if (repeated && kFrameOverhead + literals + (n - to) < limit) return true;
  }
  for (std::size_t i = n - 3; i < n; ++i) literal(i);
  if (!repeated) {
    std::array<std::uint16_t, 256> all{};
    std::size_t largest = 0;
    for (char c : payload) largest = std::max<std::size_t>(largest, ++all[static_cast<std::uint8_t>(c)]);
    if (LiteralsStayRaw(n, largest)) return kFrameOverhead + n < limit;
  }
  return kFrameOverhead + EntropyBytes(literals, sum) < limit;
}

bool HuffmanMayReach(std::string_view src, std::size_t limit) {
  const std::size_t n = src.size();
  if (n < 2) return false;
  // Outputs of n - 1 bytes or more are declined.
  limit = std::min(limit, n - 2);
  std::array<std::uint32_t, 256> counts{};
  for (char c : src) ++counts[static_cast<std::uint8_t>(c)];
  std::array<std::uint32_t, 256> sorted;
  std::size_t k = 0, largest = 0, max_symbol = 0;
  for (std::size_t s = 0; s < 256; ++s) {
    if (counts[s] == 0) continue;
    sorted[k++] = counts[s];
    largest = std::max<std::size_t>(largest, counts[s]);
    max_symbol = s;
  }
  if (largest == n || largest <= (n >> 7) + 4) return false;
  // The least total length of any prefix code for these counts: Huffman's
  // merges, the two smallest weights at a time.
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k));
  std::array<std::uint64_t, 256> merged;
  std::size_t leaf = 0, head = 0, tail = 0;
  std::uint64_t bits = 0;
  const auto smallest = [&] {
    if (leaf < k && (head == tail || sorted[leaf] <= merged[head])) return std::uint64_t{sorted[leaf++]};
    return merged[head++];
  };
  for (std::size_t i = 1; i < k; ++i) {
    const std::uint64_t a = smallest(), b = smallest();
    bits += a + b;
    merged[tail++] = a + b;
  }
  // The description gives a weight to each symbol below the largest: 0 to
  // the absent ones, a code's weight to the k - 1 present ones. Written raw
  // (4 bits a weight, up to symbol 128) or compressed with FSE: a count
  // header of a byte or more, the first two weights in the initial
  // states, every other weight at least one bit but for the most frequent
  // weight, which may take none, the two final states (5 bits each at
  // least) and an end bit, and the description's own size byte.
  const std::size_t absent = max_symbol - (k - 1), present = k - 1;
  const std::size_t fse_bits = std::min(absent, present) + 2 * 5 + 1 - std::min<std::size_t>(2, std::min(absent, present));
  const std::size_t fse = 2 + (fse_bits + 7) / 8;
  const std::size_t description = max_symbol <= 128 ? std::min(fse, (max_symbol + 1) / 2 + 1) : fse;
  return description + (bits + 1 + 7) / 8 <= limit;
}

}  // namespace quernhold::codec
