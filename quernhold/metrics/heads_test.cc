// The head's byte form: round trips, and every damaged form refused.
#include <gtest/gtest.h>

#include <bit>

#include "quernhold/base/context.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/heads.h"
#include "quernhold/metrics/series.h"

namespace quernhold::metrics {
namespace {

// Samples 15000 apart from `from`, valued 0.5 * i. Ramp(-7000, n) crosses zero, so starts are
// negative and spans cross the sign.
std::vector<Sample> Ramp(std::int64_t from, std::size_t n) {
  std::vector<Sample> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({from + 15'000 * static_cast<std::int64_t>(i), 0.5 * i});
  return out;
}

class HeadsTest : public ::testing::Test {
 protected:
  // One codec both encodes and decodes, so every round trip uses a matching pair.
  std::unique_ptr<codec::Codec> codec_ = std::move(*codec::Codec::New());
  Context ctx_;

  // Encodes under the hard bounds with no kept chunks. A failure is reported, and an empty string
  // is returned so the test goes on.
  std::string Encode(std::int64_t id, const std::vector<Sample>& samples) {
    auto tail = encodeHeadAfter(ctx_, *codec_, id, {}, samples, kHardHeadBounds);
    EXPECT_TRUE(tail) << tail.error().Text();
    return tail.value_or("");
  }
  // A snapshot as fetchHead would hand it over. The row's count and endpoints are set apart from
  // the tail so that mismatches can be tested.
  headSnapshot Snapshot(std::int64_t id, std::string tail, std::int64_t count, std::int64_t start, std::int64_t end) {
    headSnapshot s;
    s.seriesID = id;
    s.count = count;
    s.start = start;
    s.end = end;
    s.packed = std::make_shared<const std::string>(std::move(tail));
    return s;
  }
  // The text of parseHead's refusal, or "" when it parses.
  std::string Refusal(const headSnapshot& s) {
    auto chunks = parseHead(s);
    if (chunks) return "";
    // Every refusal must also match ErrCorruptData, beyond its text.
    EXPECT_TRUE(Is(chunks.error(), ErrCorruptData)) << chunks.error().Text();
    return chunks.error().Text();
  }
};

// The tail of body (version byte and count included) with its checksum.
std::string Sealed(std::int64_t id, std::string body) {
  // The checksum is made valid so that each case reaches the checks behind it.
  appendLE32(body, headChecksum(id, body));
  return body;
}

// One chunk's bytes, as the head stores them.
std::string Chunk(std::int64_t start, std::uint64_t span, std::uint64_t count, std::string_view body) {
  // Same field order as appendHeadChunk. The first value is fixed at 1.0 because parseHead does
  // not compare it with the body.
  std::string out;
  appendUvarint(out, zigzag(start));
  appendUvarint(out, span);
  appendUvarint(out, count);
  appendLE64(out, std::bit_cast<std::uint64_t>(1.0));
  appendUvarint(out, body.size());
  out += body;
  return out;
}

TEST_F(HeadsTest, RoundTripsInChunksOf240) {
  // Sizes around the chunk boundary: 239 and 240 make one chunk, 241 makes two, and 1000 makes
  // five (four of 240 and one of 40).
  for (std::size_t n : {1u, 2u, 239u, 240u, 241u, 1000u}) {
    const auto samples = Ramp(-7'000, n);
    headSnapshot s = Snapshot(42, Encode(42, samples), static_cast<std::int64_t>(n), samples.front().At,
                              samples.back().At);
    auto chunks = parseHead(s);
    ASSERT_TRUE(chunks) << n << ": " << chunks.error().Text();
    ASSERT_EQ(chunks->size(), (n + 239) / 240) << n;
    // Every chunk but the last must be full.
    for (std::size_t i = 0; i + 1 < chunks->size(); ++i) EXPECT_EQ((*chunks)[i].header.Count, 240);
    auto back = decodeHead(ctx_, *codec_, s);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(back->size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ((*back)[i].At, samples[i].At);
      EXPECT_EQ((*back)[i].Value, samples[i].Value);
    }
    // A window decodes only the chunks that overlap it.
    if (n == 1000) {
      // Samples 300 and 301 both lie in the second chunk (samples 240 to 479), so the window
      // decodes that whole chunk: 240 samples starting at sample 240.
      auto part = decodeChunks(ctx_, *codec_, *chunks, samples[300].At, samples[301].At);
      ASSERT_TRUE(part);
      EXPECT_EQ(part->size(), 240u);
      EXPECT_EQ(part->front().At, samples[240].At);
    }
  }
  // No samples encode to an empty tail.
  EXPECT_EQ(Encode(1, {}), "");
}

TEST_F(HeadsTest, DamageIsRefused) {
  // 300 samples make two chunks.
  const auto samples = Ramp(1'000, 300);
  const std::string tail = Encode(7, samples);
  const std::int64_t first = samples.front().At, last = samples.back().At;
  ASSERT_EQ(Refusal(Snapshot(7, tail, 300, first, last)), "");
  // The first, second, middle and last bytes are flipped. The first is the version and the last
  // lies in the checksum itself, yet the checksum catches all of them first.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, tail.size() / 2, tail.size() - 1}) {
    std::string bad = tail;
    bad[at] ^= 0x10;
    EXPECT_EQ(Refusal(Snapshot(7, bad, 300, first, last)), "corrupt metrics data: mutable head checksum") << at;
  }
  // The same bytes under another series id fail the checksum.
  EXPECT_EQ(Refusal(Snapshot(8, tail, 300, first, last)), "corrupt metrics data: mutable head checksum");

  // Bodies for one sample at 10 and for two samples at 20 and 30, reused by the hand-built chunks
  // below.
  auto one = codec_->Encode(std::vector<Sample>{{10, 1.0}});
  ASSERT_TRUE(one);
  const std::string body = one->body;
  auto two = codec_->Encode(std::vector<Sample>{{20, 1.0}, {30, 1.0}});
  ASSERT_TRUE(two);
  struct Case {
    const char* what;
    std::string tail;
    std::int64_t count, start, end;
    std::string err;
  };
  // Worked cases: five bytes are under the six-byte minimum. A chunk claiming 2 samples when the
  // head counts 1 is bounded to 1 by the reader. Start INT64_MAX - 1 leaves room 1, so span 2 is
  // an extent error, while span 1 ends at INT64_MAX and is an ordering error. A second chunk
  // starting at 10 does not start after the first one's end of 10. The extra "x" is left unread.
  // Six bytes of a chunk end inside its first value.
  const Case cases[] = {
      {"five bytes", std::string(5, '\1'), 1, 10, 10, "corrupt metrics data: mutable head size"},
      {"version 2", Sealed(1, "\x02\x01" + Chunk(10, 0, 1, body)), 1, 10, 10,
       "corrupt metrics data: mutable head version"},
      {"count 0", Sealed(1, std::string("\x01\x00", 2)), 0, 10, 10, "corrupt metrics data: mutable head count"},
      {"count unlike the row's", Sealed(1, "\x01\x01" + Chunk(10, 0, 1, body)), 2, 10, 10,
       "corrupt metrics data: mutable head count"},
      {"chunk of no samples", Sealed(1, "\x01\x01" + Chunk(10, 0, 0, body)), 1, 10, 10,
       "corrupt metrics data: mutable chunk extent"},
      {"chunk past the count", Sealed(1, "\x01\x01" + Chunk(20, 10, 2, two->body)), 1, 20, 30,
       "corrupt metrics data: binary size exceeds limit"},
      {"short body", Sealed(1, "\x01\x01" + Chunk(10, 0, 1, "1234567")), 1, 10, 10,
       "corrupt metrics data: mutable chunk extent"},
      {"span for one sample", Sealed(1, "\x01\x01" + Chunk(10, 5, 1, body)), 1, 10, 15,
       "corrupt metrics data: mutable chunk extent"},
      {"no span for two", Sealed(1, "\x01\x02" + Chunk(20, 0, 2, two->body)), 2, 20, 20,
       "corrupt metrics data: mutable chunk extent"},
      {"past the largest time", Sealed(1, "\x01\x02" + Chunk(INT64_MAX - 1, 2, 2, two->body)), 2, INT64_MAX - 1, 0,
       "corrupt metrics data: mutable chunk extent"},
      {"ends at the largest time", Sealed(1, "\x01\x02" + Chunk(INT64_MAX - 1, 1, 2, two->body)), 2,
       INT64_MAX - 1, INT64_MAX, "corrupt metrics data: mutable chunk ordering"},
      {"chunks out of order",
       Sealed(1, "\x01\x02" + Chunk(10, 0, 1, body) + Chunk(10, 0, 1, body)), 2, 10, 10,
       "corrupt metrics data: mutable chunk ordering"},
      {"trailing bytes", Sealed(1, "\x01\x01" + Chunk(10, 0, 1, body) + "x"), 1, 10, 10,
       "corrupt metrics data: mutable head endpoints"},
      {"start unlike the row's", Sealed(1, "\x01\x01" + Chunk(10, 0, 1, body)), 1, 9, 10,
       "corrupt metrics data: mutable head endpoints"},
      {"truncated chunk", Sealed(1, "\x01\x01" + Chunk(10, 0, 1, body).substr(0, 6)), 1, 10, 10,
       "corrupt metrics data: truncated binary field"},
  };
  // Each case builds its snapshot under series id 1, the id its tail was sealed with.
  for (const Case& c : cases)
    EXPECT_EQ(Refusal(Snapshot(1, c.tail, c.count, c.start, c.end)), c.err) << c.what;

  // A well-formed chunk whose body the codec refuses fails when decoded.
  std::string wrong_body = body;
  // Flipping the body's last bit leaves every field valid, so parseHead accepts the tail and only
  // the codec refuses it while decoding.
  wrong_body[wrong_body.size() - 1] ^= 1;
  headSnapshot s = Snapshot(1, Sealed(1, "\x01\x01" + Chunk(10, 0, 1, wrong_body)), 1, 10, 10);
  auto decoded = decodeHead(ctx_, *codec_, s);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().Text().starts_with("corrupt metrics data: mutable chunk: ")) << decoded.error().Text();
  // The codec's own error stays matchable through the wrap.
  EXPECT_TRUE(Is(decoded.error(), codec::ErrInvalidPayload));
}

TEST_F(HeadsTest, BoundsOfAWrite) {
  const auto samples = Ramp(0, 300);
  // 300 samples against a bound of 299: the sample bound fails before anything is encoded.
  auto over = encodeHeadAfter(ctx_, *codec_, 1, {}, samples, {299, kHardHeadBytes});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "metrics resource limit: mutable samples in one series");
  // 64 bytes cannot hold 300 encoded samples, so the byte bound fails.
  auto big = encodeHeadAfter(ctx_, *codec_, 1, {}, samples, {300, 64});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "metrics resource limit: mutable head bytes");

  // The inputs total 6, but time 3 is shared, so the union of 5 fits a bound of 5 and the incoming
  // 30 replaces 3.
  auto merged = mergeHead(std::vector<Sample>{{1, 1}, {3, 3}, {5, 5}}, std::vector<Sample>{{3, 30}, {4, 40}, {6, 60}}, 5);
  ASSERT_TRUE(merged);
  const std::vector<std::pair<std::int64_t, double>> want{{1, 1}, {3, 30}, {4, 40}, {5, 5}, {6, 60}};
  ASSERT_EQ(merged->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*merged)[i].At, want[i].first);
    EXPECT_EQ((*merged)[i].Value, want[i].second);
  }
  // No time is shared, so 2 samples exceed a bound of 1 on the append-only path.
  auto too_many = mergeHead(std::vector<Sample>{{1, 1}}, std::vector<Sample>{{2, 2}}, 1);
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(Is(too_many.error(), ErrResourceLimit));
}

TEST_F(HeadsTest, RemovingSealedSamples) {
  const std::vector<Sample> head{{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  // Removing the first two samples leaves the last two.
  auto rest = removeSealed(head, std::vector<Sample>{{1, 1}, {2, 2}});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ(rest->front().At, 3);
  // Same time but a different value: the state changed.
  auto changed = removeSealed(head, std::vector<Sample>{{1, 1}, {2, -2}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "metrics state changed: changed sealed sample");
  // Time 5 is not in the head.
  auto missing = removeSealed(head, std::vector<Sample>{{1, 1}, {5, 5}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "metrics state changed: missing sealed sample");
  // Bits count, not equality: -0 is not 0.
  EXPECT_FALSE(removeSealed(std::vector<Sample>{{1, 0.0}}, std::vector<Sample>{{1, -0.0}}));
}

}  // namespace
}  // namespace quernhold::metrics
