/*
 * Tests value bodies end to end and byte by byte. The fixture makes fresh codecs per test; Store
 * builds the stored block as a writer would, with head, clock and a checksummed body, and
 * RoundTrip runs encodeValues, Store and decodeBlock and compares times and value bits.
 * Hand-written bodies pin each kind's layout, and the error tests feed malformed bytes under valid
 * checksums so each reader's own check is the one that fails. The checksum tests hold
 * valueChecksum to zlib's crc32 and to leaving the upper vector halves clear.
 */
#include "quernhold/metrics/value_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <zlib.h>

#include "quernhold/base/vector_state.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/clock.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/metadata_codec.h"

namespace quernhold::metrics {
namespace {

using namespace std::string_literals;
using codec::Sample;

// Compared by bits so NaN and -0 round trips are checked exactly.
std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

class ValueBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    encoder_ = std::move(*codec::Codec::New());
    decoder_ = std::move(*codec::Codec::New());
    metadata_ = std::move(*metadataCodec::newMetadataCodec());
  }
  valueCodecs Codecs() { return {*encoder_, *decoder_, *metadata_}; }

  static std::vector<Sample> Values(std::vector<double> v) {
    std::vector<Sample> out;
    // Regular times 15000 apart, starting at 1000.
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back({1000 + static_cast<std::int64_t>(i) * 15000, v[i]});
    return out;
  }

  // The stored block of samples: head, clock, body with its checksum.
  storedBlock Store(const std::vector<Sample>& s, const std::string& encoded) {
    storedBlock b;
    b.head = {s.front().At, s.back().At, static_cast<int>(s.size()), s.front().Value};
    b.clock = encodeClockValues(s);
    if (!encoded.empty()) {
      b.body = encoded;
      appendLE32(b.body, valueChecksum(encoded, b));
    }
    b.bodyBytes = static_cast<int>(b.body.size());
    return b;
  }

  // Encodes, stores and decodes; the encoded body.
  std::string RoundTrip(const std::vector<Sample>& s, int model = -2, int* scale = nullptr) {
    auto enc = encodeValues(s, model, Codecs());
    EXPECT_TRUE(enc) << enc.error().Text();
    if (!enc) return {};
    if (scale) *scale = enc->modelScale;
    const storedBlock b = Store(s, enc->body);
    auto back = decodeBlock(b, Codecs());
    EXPECT_TRUE(back) << back.error().Text();
    if (!back) return enc->body;
    EXPECT_EQ(back->size(), s.size());
    for (std::size_t i = 0; i < s.size() && i < back->size(); ++i) {
      EXPECT_EQ((*back)[i].At, s[i].At);
      EXPECT_EQ(Bits((*back)[i].Value), Bits(s[i].Value)) << i;
    }
    return enc->body;
  }

  std::unique_ptr<codec::Codec> encoder_, decoder_;
  std::unique_ptr<metadataCodec> metadata_;
};

TEST_F(ValueBodies, Kinds) {
  // Equal values, 240 of them or a single one, encode to no body.
  EXPECT_EQ(RoundTrip(Values(std::vector<double>(240, 3.5))), "");
  EXPECT_EQ(RoundTrip(Values({7})), "");
  // Changes bodies, read from their stored bytes.
  struct Case {
    std::vector<double> values;
    std::string encoded;
  };
  // 5, 5, 7: rep 0, gap 2, delta 2 zigzagged to 4. 1.25, 1.5: rep 1, hundredths 125 to 150, delta
  // 25 zigzagged to 0x32. +0, -0: -0 has no integer, so rep 2 with -0's little-endian bits, the
  // sign in the last byte.
  const Case changes[] = {
      {{5, 5, 7}, "\x01\x00\x02\x04"s},
      {{1.25, 1.5}, "\x01\x01\x01\x32"s},
      {{0.0, -0.0}, "\x01\x02\x01\x00\x00\x00\x00\x00\x00\x00\x80"s},
  };
  for (const auto& k : changes) {
    const auto s = Values(k.values);
    const storedBlock b = Store(s, k.encoded);
    auto back = decodeValues(b, Codecs());
    ASSERT_TRUE(back) << back.error().Text();
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(Bits((*back)[i].Value), Bits(s[i].Value));
  }
  // Four encoded bytes plus the four-byte checksum.
  EXPECT_EQ(Store(Values({5, 5, 7}), "\x01\x00\x02\x04"s).body.size(), 8u);
  // A gauge that steps twice in 240 samples: a changes body.
  std::vector<double> steps(240, 10);
  // 9.5 has no integer at scale 1, so rep 1 in hundredths: 1000 to 1100 to 950, each change a
  // one-byte gap and a two-byte delta, eight bytes against twenty for raw bits.
  for (int i = 100; i < 240; ++i) steps[i] = i < 200 ? 11 : 9.5;
  EXPECT_EQ(RoundTrip(Values(steps)).substr(0, 2), "\x01\x01"s);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string with_nan = RoundTrip(Values({1, nan, 2, 3}));
  // NaN has no grid integer at any scale and no integer for rep 0, so neither a grid body nor rep
  // 0 changes.
  EXPECT_NE(with_nan[0], 2);
  EXPECT_NE(with_nan.substr(0, 2), "\x01\x00"s);
  // 0.1, 0.2 and the float just above 0.3 on the grid of scale 1: integers
  // 1, 2, 3 and residuals 0 and 1 in form 5.
  EXPECT_EQ(encodeResiduals(std::vector<std::int64_t>{0, 1}, *metadata_), "\x05\x00\x02"s);
  const auto tenths = Values({0.1, 0.2, 0.1 + 0.2});
  std::string grid = "\x02\x01"s;
  // A hand-built grid body at scale 1: the codec stream of 1, 2, 3 behind its length, then the
  // form 5 residuals.
  const std::string ordinary = "\x00"s + *encoder_->EncodeValues(std::vector<double>{1, 2, 3});
  appendUvarint(grid, ordinary.size());
  grid += ordinary + "\x05\x00\x02"s;
  auto back = decodeValues(Store(tenths, grid), Codecs());
  ASSERT_TRUE(back) << back.error().Text();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Bits((*back)[i].Value), Bits(tenths[i].Value));
  // Measurements two decimals wide: a grid body wins.
  std::vector<double> temps;
  // Values 20 + k * 0.07 lie on the hundredths grid.
  for (int i = 0; i < 240; ++i) temps.push_back(20 + (i % 17) * 0.07);
  int scale = 0;
  EXPECT_EQ(RoundTrip(Values(temps), -2, &scale)[0], 2);
  EXPECT_GE(scale, 0);
}

TEST_F(ValueBodies, ModelScales) {
  const auto s = Values({0.1, 0.2, 0.1 + 0.2, 0.4});
  int scale = 0;
  // -1 forbids grids and is reported back; 3 is reported as given; a constant block keeps -2 since
  // no search runs; 1e300 rules out every grid, so -2 ends at -1.
  EXPECT_NE(RoundTrip(s, -1, &scale)[0], 2);
  EXPECT_EQ(scale, -1);
  RoundTrip(s, 3, &scale);
  EXPECT_EQ(scale, 3);
  RoundTrip(Values({1, 1, 1}), -2, &scale);
  EXPECT_EQ(scale, -2);
  RoundTrip(Values({1, 5, 1e300, -3}), -2, &scale);
  EXPECT_EQ(scale, -1);
}

TEST_F(ValueBodies, Residuals) {
  std::vector<std::int64_t> r(239, 0);
  r[100] = -1;
  // Position 100 is gap 101 (0x65) from -1, and -1 zigzags to 1.
  EXPECT_EQ(encodeResiduals(r, *metadata_), "\x04\x65\x01"s);
  EXPECT_EQ(encodeResiduals(std::vector<std::int64_t>(5, 0), *metadata_), "\x00"s);
  std::mt19937_64 rng(2);
  // Five residual shapes suited to different forms: sparse ±1, small dense, full 64-bit, sparse
  // large, and 0 to 2; each must round-trip at a random length below 240.
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = rng() % 240;
    std::vector<std::int64_t> v(n);
    for (auto& x : v) {
      switch (round % 5) {
        case 0: x = rng() % 9 == 0 ? (rng() & 1 ? 1 : -1) : 0; break;
        case 1: x = static_cast<std::int64_t>(rng() % 7) - 3; break;
        case 2: x = static_cast<std::int64_t>(rng()); break;
        case 3: x = rng() % 40 == 0 ? static_cast<std::int64_t>(rng() % 100000) : 0; break;
        default: x = static_cast<std::int64_t>(rng() % 3); break;
      }
    }
    const std::string f = encodeResiduals(v, *metadata_);
    auto back = decodeResiduals(f, n, *metadata_);
    ASSERT_TRUE(back) << back.error().Text() << " form " << int(f[0]);
    EXPECT_EQ(*back, v);
  }
  const std::string c = "corrupt metrics data: ";
  auto err = [&](std::string f, std::size_t n) {
    auto r = decodeResiduals(f, n, *metadata_);
    return r ? "success"s : r.error().Text();
  };
  // n of 240 is above the 239 limit, and the 8193-byte field above the field limit.
  EXPECT_EQ(err("\x00"s, 240), c + "residual bounds");
  EXPECT_EQ(err("", 3), c + "residual bounds");
  EXPECT_EQ(err(std::string(8193, '\0'), 3), c + "residual bounds");
  EXPECT_EQ(err("\x07"s, 3), c + "residual representation");
  // A zero step, then a step of 4 past the limit of 3 for n = 3.
  EXPECT_EQ(err("\x04\x00\x02"s, 3), c + "residual position");
  EXPECT_EQ(err("\x04\x04\x02"s, 3), c + "residual position");
  // Bit 3 is past n = 3.
  EXPECT_EQ(err("\x01\x08\x00"s, 3), c + "residual bitmap padding");
  // Width 2, byte 0x24: zigzags 0, 1, 2, that is 0, -1, 1. An extra byte breaks the exact size, as
  // does width 65; 0x64 sets padding bit 6.
  EXPECT_EQ(err("\x03\x02\x24"s, 3), "success"s);
  EXPECT_EQ(err("\x03\x02\x24\x00"s, 3), c + "packed residual size");
  EXPECT_EQ(err("\x03\x41"s, 3), c + "packed residual size");
  EXPECT_EQ(err("\x03\x02\x64"s, 3), c + "residual padding");
  // Form 5 with two varints for three residuals, then with four.
  EXPECT_EQ(err("\x05\x00\x00"s, 3), c + "invalid varint");
  EXPECT_EQ(err("\x05\x00\x00\x00\x00"s, 3), c + "trailing binary fields");
  // Content the metadata codec cannot expand.
  EXPECT_EQ(err("\x06xyz"s, 3).rfind(c + "compressed metadata: ", 0), 0u);
}

TEST_F(ValueBodies, SeededRoundTrips) {
  std::mt19937_64 rng(4);
  for (int round = 0; round < 60; ++round) {
    std::vector<double> v;
    const int n = 1 + static_cast<int>(rng() % 240);
    double x = 20;
    for (int i = 0; i < n; ++i) {
      // Six shapes: a hundredths random walk, rare unit steps, tenths, random bit patterns (NaN
      // and infinities included), a sine, and multiples of 4096 with some -0; times step by 1, 501
      // or 1001, and the model scale rotates through -2, 2 and -1.
      switch (round % 6) {
        case 0: x = std::round((x + (static_cast<double>(rng() % 11) - 5) / 100) * 100) / 100; break;
        case 1: x += rng() % 50 == 0 ? 1 : 0; break;
        case 2: x = 0.1 * static_cast<double>(rng() % 1000); break;
        case 3: {
          std::uint64_t b = rng();
          std::memcpy(&x, &b, 8);
          break;
        }
        case 4: x = std::sin(i) * 100; break;
        default: x = rng() % 20 == 0 ? -0.0 : 4096.0 * static_cast<double>(rng() % 4); break;
      }
      v.push_back(x);
    }
    std::vector<Sample> s;
    std::int64_t t = 0;
    for (double y : v) s.push_back({t += 1 + static_cast<std::int64_t>(rng() % 3) * 500, y});
    RoundTrip(s, round % 3 == 0 ? -2 : round % 3 == 1 ? 2 : -1);
  }
}

// Stored bodies carry zlib's CRC-32 of the head's 26 bytes, the clock and
// the body: the checksum must stay that function, whatever computes it.
TEST_F(ValueBodies, ChecksumIsTheStoredCrc32) {
  std::mt19937_64 rng(5);
  // Regular and irregular clocks, counts from 1 to 240 and bodies from empty to 8200 bytes;
  // regular cases drop the clock so the sum covers the head and body alone.
  for (const auto& [start, count, clock, size] :
       {std::tuple{std::int64_t{1'700'000'000'000}, 240, false, std::size_t{400}},
        std::tuple{std::int64_t{-5}, 2, true, std::size_t{1}}, std::tuple{std::int64_t{0}, 1, false, std::size_t{0}},
        std::tuple{std::int64_t{1} << 50, 97, true, std::size_t{8'200}}}) {
    std::vector<Sample> samples;
    std::int64_t t = start;
    for (int i = 0; i < count; ++i, t += clock ? 1 + static_cast<std::int64_t>(rng() % 1000) : 15)
      samples.push_back({t, -1.5 * i});
    storedBlock b = Store(samples, "");
    if (!clock) b.clock.clear();
    std::string encoded(size, '\0');
    for (char& ch : encoded) ch = static_cast<char>(rng());
    // The head's bytes, clock and body in one buffer, summed by zlib from 0.
    std::string covered;
    b.head.AppendBytes(covered);
    covered += b.clock + encoded;
    const auto want = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size())));
    EXPECT_EQ(valueChecksum(encoded, b), want) << count << " samples, " << size << " bytes";
  }
}

// The checksum leaves the upper halves of the vector registers clear (the
// processor's record of the state components in use, XINUSE), so the SSE
// code after it on the thread runs at its speed.
TEST_F(ValueBodies, ChecksumLeavesTheUpperVectorHalvesClear) {
  // Runs only when the halves read as in use before the checksum, so clearing them can be seen.
  if (!UpperVectorHalvesInUse()) GTEST_SKIP() << "no XGETBV with ECX=1";
  storedBlock blk = Store({{0, 1.5}, {15, 2.5}}, "");
  const std::string encoded(600, 'x');
  const std::uint32_t sum = valueChecksum(encoded, blk);
  EXPECT_EQ(UpperVectorHalvesInUse(), false) << sum;
}

TEST_F(ValueBodies, DecodeErrors) {
  const auto s = Values({5, 5, 7});
  const std::string c = "corrupt metrics data: ";
  auto err = [&](storedBlock b) {
    auto r = decodeBlock(b, Codecs());
    return r ? "success"s : r.error().Text();
  };
  auto stored = [&](std::string encoded) { return Store(s, encoded); };
  // Four bytes cannot hold a kind byte plus the checksum.
  storedBlock small = stored("\x01\x00\x02\x04"s);
  small.body = "abcd";
  EXPECT_EQ(err(small), c + "value body size");
  storedBlock other = stored("\x01\x00\x02\x04"s);
  // The head is under the checksum.
  other.head.First = 6;
  EXPECT_EQ(err(other), c + "value body checksum");
  EXPECT_EQ(err(stored("\x03"s)), c + "value representation");
  EXPECT_EQ(err(stored("\x00"s)), c + "ordinary value flags");
  // Codec failures keep the codec's own message behind the wrap.
  EXPECT_EQ(err(stored("\x00\x03"s)).rfind(c + "ordinary values: invalid metric payload: ", 0), 0u);
  EXPECT_EQ(err(stored("\x00\x00\x01"s)).rfind(c + "ordinary value stream: invalid metric payload: ", 0), 0u);
  EXPECT_EQ(err(stored("\x01\x03"s)), c + "change representation");
  // Positions 0 and 3 both lie outside 1 to 2.
  EXPECT_EQ(err(stored("\x01\x00\x00\x04"s)), c + "first change position");
  EXPECT_EQ(err(stored("\x01\x00\x03\x04"s)), c + "first change position");
  // A trailing zero is read as a step of 0.
  EXPECT_EQ(err(stored("\x01\x00\x02\x04\x00"s)), c + "change position");
  // Step 1 leads to position 2, whose delta is missing.
  EXPECT_EQ(err(stored("\x01\x00\x01\x04\x01"s)), c + "invalid varint");
  // The delta carries the integer past 2^60.
  EXPECT_EQ(err(stored("\x01\x00\x02\xfe\xff\xff\xff\xff\xff\xff\xff\x1f"s)), c + "change integer range");
  // Rep 2 at position 2 needs eight raw bytes and finds two.
  EXPECT_EQ(err(stored("\x01\x02\x02\x01\x02"s)), c + "truncated binary field");
  EXPECT_EQ(err(stored("\x02\x10"s)), c + "grid scale");
  // Length 5 with one byte left.
  EXPECT_EQ(err(stored("\x02\x01\x05\x00"s)), c + "truncated binary field");
  // Length 8201 exceeds the limit.
  EXPECT_EQ(err(stored("\x02\x01\x89\x40"s)), c + "binary size exceeds limit");
  auto big = Values({1e300, 1e300, 2e300});
  // The first value 1e300 scaled by 10 exceeds 2^53.
  storedBlock seed = Store(big, "\x02\x01\x01\x00\x00"s);
  EXPECT_EQ(err(seed), c + "grid seed");
  auto nan_first = Values({std::numeric_limits<double>::quiet_NaN(), 1, 2});
  // A NaN first value has no integer for rep 0.
  EXPECT_EQ(err(Store(nan_first, "\x01\x00\x01\x02\x01\x02"s)), c + "first change value");
  storedBlock mismatch = stored("\x01\x00\x02\x04"s);
  // A recomputed checksum lets the body pass, so the clock's check on the longer span fails
  // instead.
  mismatch.head.End += 1;
  mismatch.body = "\x01\x00\x02\x04"s;
  appendLE32(mismatch.body, valueChecksum("\x01\x00\x02\x04"s, mismatch));
  EXPECT_EQ(err(mismatch), c + "regular clock step");
}

}  // namespace
}  // namespace quernhold::metrics
