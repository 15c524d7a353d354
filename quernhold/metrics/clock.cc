/*
 * Encodes and decodes clocks: the time stamps of one block as gaps, and a group's block heads with
 * their clock values in one checksummed body. Writing goes through encodeClockValues, which finds
 * the quantum and base gap and lets smallestClock pick a form, then through encodeClockGroup.
 * Reading goes through decodeClockGroup, which calls checkClockBody on each block; that in turn
 * runs decodeClockValues for any nonempty clock. An empty clock stands for evenly spaced samples,
 * rebuilt from Start, End and Count alone.
 */
#include "quernhold/metrics/clock.h"

#include <limits>
#include <map>
#include <numeric>

#include <zlib.h>

#include "quernhold/base/format.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/errors.h"

namespace quernhold::metrics {
namespace {

// The first byte of nonempty clock values, naming its form.
constexpr std::uint8_t kList = 0, kRuns = 1, kExceptions = 2;
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

Error Corrupt(std::string_view detail) { return Errorf("%w: %s", errMetricsCorrupt, detail); }

std::uint32_t Crc32(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

// Builds all three forms and returns the shortest; on a tie, list beats runs and both beat
// exceptions. Take gaps 10,10,30,10 with quantum 10 and base 10: list 0,10,1,1,3,1 is 6 bytes,
// runs 1,10,2,1,1,3,1,1 is 8, and exceptions 2,10,1,3,3 is 5, so exceptions wins.
std::string smallestClock(std::span<const std::uint64_t> gaps, std::uint64_t quantum, std::uint64_t base) {
  std::string list(1, static_cast<char>(kList));
  appendUvarint(list, quantum);
  for (std::uint64_t g : gaps) appendUvarint(list, g / quantum);

  std::string runs(1, static_cast<char>(kRuns));
  appendUvarint(runs, quantum);
  for (std::size_t i = 0; i < gaps.size();) {
    std::size_t j = i;
    while (j < gaps.size() && gaps[j] == gaps[i]) ++j;
    appendUvarint(runs, j - i);
    appendUvarint(runs, gaps[i] / quantum);
    i = j;
  }

  std::string exceptions(1, static_cast<char>(kExceptions));
  appendUvarint(exceptions, quantum);
  appendUvarint(exceptions, base / quantum);
  // Positions are written as distances from the previous exception, starting from -1, so the first
  // step is its index plus one and every step is at least 1.
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (gaps[i] == base) continue;
    appendUvarint(exceptions, static_cast<std::uint64_t>(static_cast<std::int64_t>(i) - previous));
    appendUvarint(exceptions, gaps[i] / quantum);
    previous = static_cast<std::int64_t>(i);
  }

  if (exceptions.size() < list.size() && exceptions.size() < runs.size()) return exceptions;
  if (runs.size() < list.size()) return runs;
  return list;
}

std::string encodeClockValues(std::span<const codec::Sample> samples) {
  // A single sample has no gaps and needs no clock values.
  if (samples.size() < 2) return {};
  std::vector<std::uint64_t> gaps;
  gaps.reserve(samples.size() - 1);
  std::uint64_t q = 0;
  std::map<std::uint64_t, int> counts;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const std::uint64_t g = static_cast<std::uint64_t>(samples[i].At) - static_cast<std::uint64_t>(samples[i - 1].At);
    gaps.push_back(g);
    // gcd(0, g) is g, so q ends as the gcd of all gaps. It is zero only when every gap is zero,
    // and the single-value check below returns in that case.
    q = std::gcd(q, g);
    ++counts[g];
  }
  // One distinct gap means evenly spaced samples, which are written as no bytes.
  if (counts.size() == 1) return {};
  std::uint64_t base = 0;
  int best = 0;
  for (auto [gap, n] : counts) {  // ascending, so the smallest wins a tie
    if (n > best) {
      best = n;
      base = gap;
    }
  }
  return smallestClock(gaps, q, base);
}

std::string encodeClockGroup(const blockGroup& group) {
  std::string body;
  // Version byte 1, then the block count in a single byte.
  body.push_back(1);
  body.push_back(static_cast<char>(group.blocks.size()));
  for (const storedBlock& b : group.blocks) {
    appendUvarint(body, zigzag(b.head.Start));
    appendUvarint(body, static_cast<std::uint64_t>(b.head.End) - static_cast<std::uint64_t>(b.head.Start));
    appendUvarint(body, static_cast<std::uint64_t>(b.head.Count));
    appendUvarint(body, b.clock.size());
    body += b.clock;
  }
  // CRC-32 over every byte before it, appended little-endian.
  appendLE32(body, Crc32(body));
  return body;
}

Result<std::vector<storedBlock>> decodeClockGroup(std::string_view body) {
  // The smallest body is version, count and checksum: 6 bytes.
  if (body.size() < 6 || body.size() > kMaxClockBody) return Fail(Corrupt("clock object size"));
  const std::string_view covered = body.substr(0, body.size() - 4);
  if (Crc32(covered) != loadLE32(body.substr(body.size() - 4))) return Fail(Corrupt("clock object checksum"));
  if (body[0] != 1) return Fail(Corrupt("clock version"));
  const std::size_t n = static_cast<std::uint8_t>(body[1]);
  if (n < 1 || n > static_cast<std::size_t>(kMaxGroupBlocks)) return Fail(Corrupt("clock slots"));
  // The reader keeps its first error and yields zeros after it, so all four fields and the clock
  // bytes are read before err() is checked once.
  binaryReader r(covered.substr(2));
  std::vector<storedBlock> blocks(n);
  for (std::size_t i = 0; i < n; ++i) {
    storedBlock& b = blocks[i];
    const std::int64_t start = unzigzag(r.uvarint());
    const std::uint64_t span = r.uvarint();
    const std::uint64_t count = r.size(codec::kMaxSamples);
    const std::uint64_t len = r.size(kMaxClockValues);
    b.clock = std::string(r.take(static_cast<std::int64_t>(len)));
    if (r.err()) return Fail(r.err());
    // Rejects a zero count, and a span that would carry End past the largest int64.
    if (count == 0 || span > static_cast<std::uint64_t>(kMaxTime) - static_cast<std::uint64_t>(start))
      return Fail(Corrupt("clock extent"));
    b.head.Start = start;
    b.head.End = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + span);
    b.head.Count = static_cast<int>(count);
    // End may not be the largest int64, and each block must start after the previous one ends.
    if (b.head.End == kMaxTime || (i > 0 && b.head.Start <= blocks[i - 1].head.End))
      return Fail(Corrupt("clock block ordering"));
    if (Error e = checkClockBody(b)) return Fail(e);
  }
  // Refuses bytes left after the last block.
  if (Error e = r.finish()) return Fail(e);
  return blocks;
}

Error checkClockBody(const storedBlock& block) {
  // Nonempty values are checked by decoding them in full.
  if (!block.clock.empty()) {
    auto times = decodeClockValues(block);
    return times ? Error() : times.error();
  }
  const codec::Head& h = block.head;
  // Regular form: one sample needs Start equal to End; more samples need a nonzero span that
  // Count-1 equal steps divide.
  if (h.Count == 1) return h.Start == h.End ? Error() : Corrupt("regular clock extent");
  const std::uint64_t span = static_cast<std::uint64_t>(h.End) - static_cast<std::uint64_t>(h.Start);
  if (h.Start == h.End || span % static_cast<std::uint64_t>(h.Count - 1) != 0) return Corrupt("regular clock extent");
  return {};
}

Result<std::vector<std::int64_t>> decodeClockValues(const storedBlock& block) {
  const codec::Head& h = block.head;
  if (h.Count < 1 || h.Count > codec::kMaxSamples || h.End < h.Start) return Fail(Corrupt("clock head"));
  if (h.Count == 1) {
    if (!block.clock.empty() || h.Start != h.End) return Fail(Corrupt("singleton clock"));
    return std::vector<std::int64_t>{h.Start};
  }
  const auto n = static_cast<std::size_t>(h.Count - 1);
  std::vector<std::uint64_t> gaps(n);
  // Same rule as checkClockBody: Start 100, End 130 and Count 4 give three steps of 10.
  if (block.clock.empty()) {
    const std::uint64_t span = static_cast<std::uint64_t>(h.End) - static_cast<std::uint64_t>(h.Start);
    if (span == 0 || span % n != 0) return Fail(Corrupt("regular clock step"));
    gaps.assign(n, span / n);
  } else {
    binaryReader r(block.clock);
    const std::uint8_t mode = r.byte();
    const std::uint64_t q = r.uvarint();
    if (r.err()) return Fail(r.err());
    switch (mode) {
      case kList:
        for (auto& g : gaps) g = r.uvarint();
        break;
      case kRuns:
        // Runs must fill exactly n gaps; a zero length, a length past the remaining slots, or
        // input ending early fails.
        for (std::size_t filled = 0; filled < n;) {
          if (r.remaining() == 0) return Fail(Corrupt("empty clock run"));
          const std::uint64_t len = r.uvarint();
          if (r.err()) return Fail(r.err());
          if (len == 0 || len > n - filled) return Fail(Corrupt("empty clock run"));
          const std::uint64_t value = r.uvarint();
          for (std::uint64_t k = 0; k < len; ++k) gaps[filled++] = value;
        }
        break;
      case kExceptions: {
        const std::uint64_t base = r.uvarint();
        gaps.assign(n, base);
        std::uint64_t position = 0;
        bool first = true;
        while (!r.err() && r.remaining() > 0) {
          const std::uint64_t step = r.uvarint();
          if (r.err()) break;
          // The first exception may be any of the n slots, and each later one must lie after the
          // last position. With n 4, steps 3 then 1 set gaps 2 and 3.
          const std::uint64_t left = first ? n : n - 1 - position;
          if (step == 0 || step > left) return Fail(Corrupt("clock exception position"));
          position = first ? step - 1 : position + step;
          first = false;
          gaps[position] = r.uvarint();
        }
        break;
      }
      default:
        return Fail(Corrupt("clock mode"));
    }
    // Leftover bytes fail, as does a list shorter than n, through its failed varint.
    if (Error e = r.finish()) return Fail(e);
    if (q == 0) return Fail(Corrupt("clock quantum"));
    // Scales the gaps back by the quantum in place, failing if a product exceeds 64 bits.
    for (auto& g : gaps)
      if (__builtin_mul_overflow(g, q, &g)) return Fail(Corrupt("clock multiplication"));
  }
  std::vector<std::int64_t> times;
  times.reserve(n + 1);
  times.push_back(h.Start);
  std::int64_t t = h.Start;
  for (std::uint64_t g : gaps) {
    // Each gap must be positive so that time stamps strictly increase, and may not carry past the
    // largest int64.
    if (g == 0 || g > static_cast<std::uint64_t>(kMaxTime) - static_cast<std::uint64_t>(t))
      return Fail(Corrupt("clock ordering or overflow"));
    t = static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + g);
    times.push_back(t);
  }
  // The rebuilt stamps must land on the head's End.
  if (t != h.End) return Fail(Corrupt("clock endpoint"));
  return times;
}

}  // namespace quernhold::metrics
