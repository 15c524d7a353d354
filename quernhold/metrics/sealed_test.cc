/*
 * Tests the float and exact summaries of sealed blocks, the byte layout of directory entries,
 * directory round trips and read and write failures, and the clock value and clock group
 * encodings. The Directory fixture builds groups whose blocks have no body, a 10-byte inline body
 * or an external body, and derives the clock-only blocks that readDirectory completes. Tampered
 * blobs are re-signed so that each altered byte passes the checksum and reaches the check it
 * targets. Every failure compares the full error text, so the order in which the readers check
 * their fields is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <zlib.h>

#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/clock.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/exact.h"
#include "quernhold/metrics/metadata_codec.h"
#include "quernhold/metrics/sealed.h"

namespace quernhold::metrics {
namespace {

using namespace std::string_literals;
using codec::Sample;

// Stamps each value 15000 ms after the previous one, starting at from; {5, 7, 2} becomes samples
// at 0, 15000 and 30000.
std::vector<Sample> At15s(std::initializer_list<double> values, std::int64_t from = 0) {
  std::vector<Sample> out;
  for (double v : values) {
    out.push_back({from, v});
    from += 15000;
  }
  return out;
}

// Folds a result into one string so that a success and each failure text can be compared with a
// single EXPECT_EQ.
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "success" : r.error().Text();
}

// Compares doubles by their 8 bytes, so -0 differs from +0 and a NaN's payload bits count, which
// == cannot show.
std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

TEST(Summary, GaugesAndCounters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  {
    // A gauge still gets an exact increase, here the one-byte form the test expects, beside an
    // exact sum that rounds back to 6.
    auto s = exactSummarize(At15s({2, 2, 2}), "gauge");
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.sum, 6);
    EXPECT_EQ(s.exactIncrease, "\x00"s);
    EXPECT_EQ(ErrText(exactValue(s.exactSum)), "success");
    EXPECT_EQ(roundedExact(*exactValue(s.exactSum)).value, 6);
  }
  {
    // Traced: 5 to 7 adds 2, the drop to 2 is one reset that adds the new value 2, so the increase
    // is 4 and min and max span 2 to 7.
    auto s = exactSummarize(At15s({5, 7, 2}), "counter");
    EXPECT_EQ(s.increase, 4);
    EXPECT_EQ(s.resets, 1);
    EXPECT_EQ(s.exactIncrease, encodeExact(ExactInt::finiteUnits(4)));
    EXPECT_EQ(s.min, 2);
    EXPECT_EQ(s.max, 7);
  }
  {
    // A NaN makes the summary invalid and leaves the exact sums empty, while min still carries the
    // NaN.
    auto s = exactSummarize(At15s({1, nan, 3}), "gauge");
    EXPECT_FALSE(s.valid);
    EXPECT_TRUE(s.exactSum.empty());
    EXPECT_TRUE(std::isnan(s.min));
  }
  {
    // A negative counter value invalidates the summary; the expected min and max of 3 and sum of 0
    // show the float fields did not take in all three samples.
    auto s = exactSummarize(At15s({3, -1, 4}), "counter");
    EXPECT_FALSE(s.valid);
    EXPECT_TRUE(s.exactSum.empty());
    EXPECT_EQ(s.min, 3);
    EXPECT_EQ(s.max, 3);
    EXPECT_EQ(s.sum, 0);
  }
  {
    // Infinities decide first; a NaN keeps its own bits; -0 below +0.
    const double payload = [] {
      double v;
      // Builds a NaN from a chosen bit pattern so the test can check that max keeps exactly those
      // bits.
      const std::uint64_t b = 0x7ff800000000abcdull;
      std::memcpy(&v, &b, 8);
      return v;
    }();
    // -inf wins min even beside two NaNs, and max keeps the first NaN's bits rather than the plain
    // NaN after it.
    auto s = summarize(At15s({1, payload, -std::numeric_limits<double>::infinity(), nan}), "gauge");
    EXPECT_EQ(s.min, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(Bits(s.max), Bits(payload));
    // All values compare equal, so only the sign bit shows that min picked -0 and max picked +0.
    auto z = exactSummarize(At15s({0.0, -0.0, 0.0}), "gauge");
    EXPECT_TRUE(std::signbit(z.min));
    EXPECT_FALSE(std::signbit(z.max));
  }
}

class Directory : public ::testing::Test {
 protected:
  // Each test gets a fresh metadata codec from the factory's result.
  void SetUp() override { metadata_ = std::move(*metadataCodec::newMetadataCodec()); }

  // A group of n blocks of a gauge, block i external when bit i of external.
  blockGroup Group(int n, std::uint32_t external = 0) {
    blockGroup g;
    g.seriesID = 7;
    g.clockID = 99;
    std::int64_t t = 1'000'000;
    for (int i = 0; i < n; ++i) {
      std::vector<Sample> s;
      for (int k = 0; k < 4; ++k) s.push_back({t + k * 1000, (k == 3 && i % 2) ? 2.5 : 1.0 * i});
      storedBlock b;
      b.head = {s.front().At, s.back().At, 4, s.front().Value};
      b.summary = exactSummarize(s, "gauge");
      if ((external >> i) & 1) {
        b.bodyBytes = 40;
        b.payload = 100 + i;
      } else if (i % 2) {
        b.body = "0123456789";
        b.bodyBytes = 10;
      }
      g.blocks.push_back(b);
      t += 10'000;
    }
    g.start = g.blocks.front().head.Start;
    g.end = g.blocks.back().head.End;
    // n == 32 is split out because shifting a 32-bit 1u by 32 is undefined; otherwise the low n
    // bits are set, so n = 5 gives 0b11111.
    g.live = n == 32 ? ~0u : (1u << n) - 1;
    g.allocation = external;
    return g;
  }

  // Keeps only start, end and count, the parts of a block that the clock supplies and
  // readDirectory completes from the entries.
  std::vector<storedBlock> ClockOf(const blockGroup& g) {
    std::vector<storedBlock> out;
    for (const auto& b : g.blocks) {
      storedBlock c;
      c.head.Start = b.head.Start;
      c.head.End = b.head.End;
      c.head.Count = b.head.Count;
      out.push_back(c);
    }
    return out;
  }

  // Replaces the entries field and re-signs the blob.
  std::string WithEntries(const blockGroup& g, std::string_view blob, std::string_view field) {
    std::string out(blob.substr(0, 18));
    out += field;
    appendLE32(out, g.checksum(out));
    return out;
  }
  // Drops the trailing 4-byte checksum and appends one computed over the rest for this group's
  // series and extent.
  std::string Resign(const blockGroup& g, std::string blob) {
    blob.resize(blob.size() - 4);
    appendLE32(blob, g.checksum(blob));
    return blob;
  }

  std::unique_ptr<metadataCodec> metadata_;
};

TEST_F(Directory, ConstantGaugeEntry) {
  blockGroup g;
  storedBlock b;
  const auto s = At15s({3, 3, 3, 3});
  b.head = {s.front().At, s.back().At, 4, 3};
  b.summary = exactSummarize(s, "gauge");
  g.blocks.push_back(b);
  std::string entry;
  // Encodes block 0 as a lone entry, without any directory header or checksum.
  g.appendBlock(entry, 0);
  // First 3, every predicted flag, valid, exact; resets 0; the exact sum;
  // the exact increase 0; no body.
  std::string want = "\x18\x7f\x00"s + encodeExact(ExactInt::finiteUnits(12)) + "\x00\x00"s;
  EXPECT_EQ(entry, want);
}

TEST_F(Directory, RoundTrip) {
  // One block, five and the full 32 slots; for n > 1 block 2 is external (0b100), so inline,
  // bodiless and external blocks all appear.
  for (int n : {1, 5, 32}) {
    blockGroup g = Group(n, n > 1 ? 0b100 : 0);
    auto blob = writeDirectory(g, *metadata_);
    ASSERT_TRUE(blob) << blob.error().Text();
    // Byte 0 is checked on read: rewriting it to 3 below fails with "directory version or size".
    EXPECT_EQ((*blob)[0], 4);
    // The read must name the same series, extent and clock id the blob was signed with, or the
    // checksum fails.
    auto back = readDirectory(g.seriesID, g.start, g.end, g.clockID, *blob, ClockOf(g), *metadata_);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->live, g.live);
    EXPECT_EQ(back->allocation, g.allocation);
    ASSERT_EQ(back->blocks.size(), g.blocks.size());
    for (std::size_t i = 0; i < g.blocks.size(); ++i) {
      const auto& a = g.blocks[i];
      const auto& b = back->blocks[i];
      EXPECT_EQ(Bits(a.head.First), Bits(b.head.First));
      EXPECT_EQ(Bits(a.summary.sum), Bits(b.summary.sum));
      EXPECT_EQ(Bits(a.summary.min), Bits(b.summary.min));
      EXPECT_EQ(Bits(a.summary.last), Bits(b.summary.last));
      EXPECT_EQ(a.summary.exactSum, b.summary.exactSum);
      EXPECT_EQ(a.summary.valid, b.summary.valid);
      EXPECT_EQ(a.bodyBytes, b.bodyBytes);
      EXPECT_EQ(a.payload, b.payload);
      // External bodies are not kept in the directory, so only inline bodies can come back.
      if (!g.isExternal(i)) {
        EXPECT_EQ(a.body, b.body);
      }
    }
  }
}

TEST_F(Directory, ReadErrors) {
  // Three blocks, the third external; the blob stays valid and each case changes one input.
  const blockGroup g = Group(3, 0b100);
  const std::string blob = *writeDirectory(g, *metadata_);
  const auto clock = ClockOf(g);
  // An empty blocks argument stands for the group's own clock blocks, so the defaults reproduce a
  // valid read.
  auto read = [&](std::string_view b, std::int64_t series = 7, std::int64_t clock_id = 99,
                  std::vector<storedBlock> blocks = {}) {
    return ErrText(readDirectory(series, g.start, g.end, clock_id, b, blocks.empty() ? clock : blocks, *metadata_));
  };
  // Changes one byte and re-signs, so the fault is found by its own check instead of the checksum.
  auto with = [&](std::size_t at, char v) {
    std::string x = blob;
    x[at] = v;
    return Resign(g, x);
  };
  const std::string c = "corrupt metrics data: ";
  // 22 bytes is too short and 8193 is one over kMaxDirectory (8192); both fail before the checksum
  // is tried.
  EXPECT_EQ(read(blob.substr(0, 22)), c + "directory version or size");
  EXPECT_EQ(read(std::string(8193, '\x04')), c + "directory version or size");
  EXPECT_EQ(read(with(0, 3)), c + "directory version or size");
  // The checksum covers the series and extent as well as the bytes: series 8 or a start 1 ms later
  // fails with unchanged bytes.
  EXPECT_EQ(read(blob, 8), c + "directory checksum");
  EXPECT_EQ(ErrText(readDirectory(7, g.start + 1, g.end, 99, blob, clock, *metadata_)), c + "directory checksum");
  // Byte 1 must agree with the clock: 0, 33 (over kMaxGroupBlocks) and 2 (the clock has 3 blocks)
  // are all refused.
  EXPECT_EQ(read(with(1, 0)), c + "directory clock slots");
  EXPECT_EQ(read(with(1, 33)), c + "directory clock slots");
  EXPECT_EQ(read(with(1, 2)), c + "directory clock slots");
  // Clock id 0 or one other than the signed 99 fails; so do a byte 2 mask of 0 or 0x0f (four bits
  // for three blocks) and byte 6 set to 0x08, marking a fourth block external.
  EXPECT_EQ(read(blob, 7, 0), c + "group references or masks");
  EXPECT_EQ(read(blob, 7, 98), c + "group references or masks");
  EXPECT_EQ(read(with(2, 0)), c + "group references or masks");
  EXPECT_EQ(read(with(2, 0x0f)), c + "group references or masks");
  EXPECT_EQ(read(with(6, 0x08)), c + "group references or masks");
  // The entries field's leading byte selects its compression mode; 0, used by the entry helper
  // below, is accepted and 2 is not.
  EXPECT_EQ(read(WithEntries(g, blob, "\x02xyz")), c + "compression mode");
  // The extent must be the clock's.
  auto shifted = clock;
  // Shifting the first clock block by 1 ms changes the extent, which must equal the signed start
  // and end.
  shifted[0].head.Start -= 1;
  EXPECT_EQ(read(blob, 7, 99, shifted), c + "group temporal extent");

  // Entry faults, one block.
  blockGroup one = Group(1);
  const std::string one_blob = *writeDirectory(one, *metadata_);
  // Writes one raw entry behind an uncompressed field marker, with the allocation mask in byte 6
  // and a fresh checksum, so only entry parsing can fail.
  auto entry = [&](std::string e, std::uint32_t allocation = 0) {
    blockGroup h = one;
    h.allocation = allocation;
    std::string b = one_blob.substr(0, 18);
    b[6] = static_cast<char>(allocation);
    b += "\x00"s + e;
    appendLE32(b, h.checksum(b));
    return ErrText(readDirectory(7, one.start, one.end, 99, b, ClockOf(one), *metadata_));
  };
  // First 0, flags all predicted, resets 0, no exact sums.
  const std::string head = "\x00\x3f\x00"s;
  // A flags byte with a bit outside the accepted set fails before anything after it is read.
  EXPECT_EQ(entry("\x00\x80"s), c + "summary flags");
  EXPECT_EQ(entry(head + "\x00"s), "success");
  EXPECT_EQ(entry("\x00\x3f\x04\x00"s), c + "binary size exceeds limit");  // resets 4 of 4 samples
  EXPECT_EQ(entry(head + "\x03"s), c + "value body length");
  EXPECT_EQ(entry(head + "\x06" + "abcdef"), "success");
  // 16 bytes is kMaxInlineBody, so a 16-byte inline body passes and 17 fails.
  EXPECT_EQ(entry(head + "\x10" + std::string(16, 'x')), "success");
  EXPECT_EQ(entry(head + "\x11" + std::string(17, 'x')), c + "inline body length");
  // With allocation bit 0 set the entry describes an external body: a short length is refused,
  // 8200 (kMaxValueBody) passes and one more fails, and payload id 0 is refused like the huge one
  // after it.
  EXPECT_EQ(entry(head + "\x10\x05"s, 1), c + "external body length");
  EXPECT_EQ(entry(head + "\x88\x40\x05"s, 1), "success");  // 8200 bytes, external
  EXPECT_EQ(entry(head + "\x89\x40\x05"s, 1), c + "binary size exceeds limit");
  EXPECT_EQ(entry(head + "\x20\x00"s, 1), c + "external payload identifier");
  EXPECT_EQ(entry(head + "\x20\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s, 1), c + "external payload identifier");
  // A length longer than the bytes left reads as truncated; any byte after the last entry is
  // trailing.
  EXPECT_EQ(entry(head + "\x06" + "abc"), c + "truncated binary field");
  EXPECT_EQ(entry(head + "\x00\x00"s), c + "trailing binary fields");
  // The last two cases carry malformed exact sums, each refused by its own exact-summary check.
  EXPECT_EQ(entry("\x00\x7f\x00\x01\x02\x02\x00\x00"s), c + "exact summary magnitude");
  EXPECT_EQ(entry("\x00\x7f\x00\x81\x00\x00\x01\x00\x00"s), c + "noncanonical exact summary");

  // Two external blocks with one payload id.
  blockGroup twice = Group(2, 0b11);
  // The writer accepts two blocks sharing payload 100; only readDirectory refuses the repeat.
  twice.blocks[1].payload = twice.blocks[0].payload;
  EXPECT_EQ(ErrText(readDirectory(7, twice.start, twice.end, 99, *writeDirectory(twice, *metadata_), ClockOf(twice),
                                  *metadata_)),
            c + "repeated payload identifier");
}

TEST_F(Directory, WriteLimits) {
  // 32 exact sums of 300 bytes each come to 9600 bytes before the other entry fields, and
  // writeDirectory refuses the group with the expanded-directory limit error.
  blockGroup g = Group(32);
  for (auto& b : g.blocks) {
    b.summary.exactSum = std::string(300, '\x01');  // incompressible enough? no: padding that compresses
  }
  auto r = writeDirectory(g, *metadata_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "metrics resource limit: expanded directory");
  EXPECT_TRUE(Is(r.error(), ErrResourceLimit));
}

TEST(Clock, ValuesForms) {
  // Builds zero-valued samples at the given timestamps; only the times matter to the clock
  // encoding.
  auto times = [](std::initializer_list<std::int64_t> ts) {
    std::vector<Sample> s;
    for (auto t : ts) s.push_back({t, 0});
    return s;
  };
  // Evenly spaced times, including a lone pair, encode to nothing, the evenly spaced form
  // storedBlock documents.
  EXPECT_EQ(encodeClockValues(times({0, 10, 20, 30})), "");
  EXPECT_EQ(encodeClockValues(times({5, 17})), "");
  EXPECT_EQ(encodeClockValues(times({0, 10, 20, 35})), "\x00\x05\x02\x02\x03"s);
  std::vector<Sample> irregular;
  std::int64_t t = 0;
  // 102 samples 1000 ms apart except one 1500 ms gap after sample 50.
  for (int i = 0; i <= 101; ++i) {
    irregular.push_back({t, 0});
    t += i == 50 ? 1500 : 1000;
  }
  EXPECT_EQ(encodeClockValues(irregular), "\x02\xf4\x03\x02\x33\x03"s);
  std::vector<Sample> bursts;
  t = 0;
  // Twenty 1 ms steps then 7 ms steps; the leading byte names the encoding's mode, and this series
  // takes mode 1.
  for (int i = 0; i < 40; ++i) {
    bursts.push_back({t, 0});
    t += i < 20 ? 1 : 7;
  }
  EXPECT_EQ(encodeClockValues(bursts)[0], 1);
  // Each form, including negative times, decodes back from the head's start, end and count plus
  // the clock bytes.
  for (const auto& s : {irregular, bursts, times({0, 10, 20, 35}), times({-5, 0, 1000, 1001, 1003})}) {
    storedBlock b;
    b.head = {s.front().At, s.back().At, static_cast<int>(s.size()), 0};
    b.clock = encodeClockValues(s);
    auto back = decodeClockValues(b);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(back->size(), s.size());
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ((*back)[i], s[i].At);
  }
}

TEST(Clock, ValuesErrors) {
  struct Case {
    codec::Head head;
    std::string clock;
    const char* text;
  };
  // Each head is {start, end, count, first}: counts of 0 or 241 and an end before the start fail
  // first, a count of 1 needs equal ends and no clock bytes, and an empty clock needs a whole,
  // nonzero step, which 0 to 5 over 3 samples and 0 to 0 lack.
  const Case cases[] = {
      {{0, 10, 0, 0}, "", "clock head"},
      {{0, 10, 241, 0}, "", "clock head"},
      {{10, 0, 2, 0}, "", "clock head"},
      {{0, 1, 1, 0}, "", "singleton clock"},
      {{0, 0, 1, 0}, "\x00\x01"s, "singleton clock"},
      {{0, 5, 3, 0}, "", "regular clock step"},
      {{0, 0, 3, 0}, "", "regular clock step"},
      {{0, 10, 3, 0}, "\x03\x01"s, "clock mode"},
      {{0, 10, 3, 0}, "\x01\x01\x00\x05"s, "empty clock run"},
      {{0, 10, 3, 0}, "\x01\x01\x03\x05"s, "empty clock run"},
      {{0, 10, 3, 0}, "\x01\x01\x01\x05"s, "empty clock run"},
      {{0, 10, 3, 0}, "\x02\x01\x05\x00\x01"s, "clock exception position"},
      {{0, 10, 3, 0}, "\x02\x01\x05\x03\x01"s, "clock exception position"},
      {{0, 10, 3, 0}, "\x00\x00\x05\x05"s, "clock quantum"},
      {{0, 10, 3, 0}, "\x00\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01\x05\x05"s, "clock multiplication"},
      {{0, 10, 3, 0}, "\x00\x01\x00\x0a"s, "clock ordering or overflow"},
      {{0, 10, 3, 0}, "\x00\x01\x05\x06"s, "clock endpoint"},
      {{0, 10, 3, 0}, "\x00\x01\x05\x05\x05"s, "trailing binary fields"},
      {{0, 10, 3, 0}, "\x00\x01\x05"s, "invalid varint"},
  };
  // Every case must fail with the shared corrupt-data prefix followed by its own text.
  for (const auto& k : cases) {
    storedBlock b;
    b.head = k.head;
    b.clock = k.clock;
    EXPECT_EQ(ErrText(decodeClockValues(b)), "corrupt metrics data: "s + k.text) << k.text;
  }
}

// Three blocks with one clock body each: a regular block at negative times, an irregular one and a
// single sample.
TEST(Clock, GroupBodies) {
  blockGroup g;
  for (auto [s, e, n, c] : std::initializer_list<std::tuple<std::int64_t, std::int64_t, int, std::string>>{
           {-100, -70, 4, ""}, {0, 35, 4, "\x00\x05\x02\x02\x03"s}, {50, 50, 1, ""}}) {
    storedBlock b;
    b.head = {s, e, n, 0};
    b.clock = c;
    g.blocks.push_back(b);
  }
  const std::string body = encodeClockGroup(g);
  auto back = decodeClockGroup(body);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].clock, g.blocks[1].clock);
  EXPECT_EQ((*back)[0].head.Start, -100);
  EXPECT_EQ((*back)[2].head.Count, 1);

  // The group body ends in a plain zlib CRC-32 over the preceding bytes, which is recomputed after
  // each change.
  auto sign = [](std::string b) {
    b.resize(b.size() - 4);
    appendLE32(b, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), b.size())));
    return b;
  };
  auto with = [&](std::size_t at, char v) {
    std::string x = body;
    x[at] = v;
    return sign(x);
  };
  blockGroup touching = g;
  touching.blocks[1].head.Start = -70;
  touching.blocks[1].head.End = -70 + 30;
  touching.blocks[1].clock.clear();
  blockGroup irregular;
  storedBlock odd;
  odd.head = {0, 5, 3, 0};
  irregular.blocks.push_back(odd);
  const std::string c = "corrupt metrics data: ";
  // Too short or far too long fails on size before the checksum.
  EXPECT_EQ(ErrText(decodeClockGroup(body.substr(0, 5))), c + "clock object size");
  EXPECT_EQ(ErrText(decodeClockGroup(std::string(65537, '\x01'))), c + "clock object size");
  EXPECT_EQ(ErrText(decodeClockGroup(body.substr(0, body.size() - 1) + "x")), c + "clock object checksum");
  EXPECT_EQ(ErrText(decodeClockGroup(with(0, 2))), c + "clock version");
  EXPECT_EQ(ErrText(decodeClockGroup(with(1, 33))), c + "clock slots");
  EXPECT_EQ(ErrText(decodeClockGroup(with(1, 4))), c + "invalid varint");
  EXPECT_EQ(ErrText(decodeClockGroup(with(1, 2))), c + "trailing binary fields");
  // A block must start after the previous block ends; block 1 starting at -70, where block 0 ends,
  // is refused.
  EXPECT_EQ(ErrText(decodeClockGroup(encodeClockGroup(touching))), c + "clock block ordering");
  // Three samples over 0 to 5 with no clock values cannot be evenly spaced.
  EXPECT_EQ(ErrText(decodeClockGroup(encodeClockGroup(irregular))), c + "regular clock extent");
  blockGroup at_end;
  storedBlock last;
  last.head = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 1, 0};
  at_end.blocks.push_back(last);
  // Even a single block with start and end at INT64_MAX fails the ordering check.
  EXPECT_EQ(ErrText(decodeClockGroup(encodeClockGroup(at_end))), c + "clock block ordering");
  blockGroup zero;
  storedBlock none;
  none.head = {0, 0, 0, 0};
  zero.blocks.push_back(none);
  EXPECT_EQ(ErrText(decodeClockGroup(encodeClockGroup(zero))), c + "clock extent");
}

}  // namespace
}  // namespace quernhold::metrics
