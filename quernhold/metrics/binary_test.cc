/*
 * Tests the field encodings: sentinel error texts and kinds, exact bytes and round trips of the
 * scalar form, the reader's varint, size and take failures with their sticky first error, and the
 * metadata codec's two field modes and its rejection of malformed compressed frames. Error checks
 * compare the text from finish() or error(), so a change in message wording breaks them.
 */
#include "quernhold/metrics/binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "quernhold/metrics/errors.h"
#include "quernhold/internal/testutil/zstd_frames.h"
#include "quernhold/metrics/metadata_codec.h"

namespace quernhold::metrics {
namespace {

using namespace std::string_literals;

// Each sentinel must carry its text and be Is-related to its public kind; several share
// ErrInvalidRequest.
TEST(Sentinels, TextsAndKinds) {
  struct Case {
    const Error& err;
    const char* text;
    const Error& kind;
  };
  const Case cases[] = {
      {errInvalidMetricsRequest, "invalid metrics request", ErrInvalidRequest},
      {errMetricsResourceLimit, "metrics resource limit", ErrResourceLimit},
      {errMetricsClosed, "metrics store is closed", ErrStoreClosed},
      {errSampleExpired, "sample is expired or sealed", ErrTooOld},
      {errSampleAhead, "sample is ahead of the store's clock", ErrTooNew},
      {errMetricsStateChanged, "metrics state changed", ErrStateChanged},
      {errMetricsCorrupt, "corrupt metrics data", ErrCorruptData},
      {errMaintenanceSuspended, "metrics maintenance is suspended for this series", ErrSuspended},
      {errNonfiniteAggregateInput, "nonfinite metrics aggregate input", ErrInvalidRequest},
      {errInvalidCounterInput, "invalid counter aggregate input", ErrInvalidRequest},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.err.Text(), k.text);
    EXPECT_TRUE(Is(k.err, k.kind)) << k.text;
  }
}

TEST(Scalar, Forms) {
  struct Case {
    double x;
    std::string bytes;
  };
  // Tag = zigzag(i)*4 + form: 1 has zigzag 2, tag 8; -1 has zigzag 1, tag 4; 0.25 needs
  // hundredths, i=25, zigzag 50, tag 201, bytes 0xc9 0x01.
  const Case cases[] = {
      {0, "\x00"s}, {1, "\x08"}, {-1, "\x04"}, {0.5, "\x91\x03"}, {0.25, "\xc9\x01"},
  };
  for (const auto& k : cases) {
    std::string out;
    appendFloat(out, k.x);
    EXPECT_EQ(out, k.bytes) << k.x;
    binaryReader r(out);
    EXPECT_EQ(r.scalar(), k.x);
    EXPECT_FALSE(r.finish());
  }
  // These have no exact whole or hundredths form, or lie out of range (2^60 is not below the
  // bound), so they take tag 2 and 8 raw bytes. memcmp compares the bits, so -0.0 and NaN are
  // checked exactly.
  for (double raw : {0.125, -0.0, std::numeric_limits<double>::quiet_NaN(), std::ldexp(1.0, 60), 1e300}) {
    std::string out;
    appendFloat(out, raw);
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[0], 2);
    binaryReader r(out);
    const double back = r.scalar();
    EXPECT_EQ(std::memcmp(&back, &raw, 8), 0);
  }
  // 0x03 is form 3; 0x06 is form 2 with a nonzero value rather than the bare tag 2.
  for (std::string tag : {"\x03"s, "\x06"s}) {
    binaryReader r(tag);
    r.scalar();
    EXPECT_EQ(r.finish().Text(), "corrupt metrics data: scalar tag");
  }
}

TEST(Reader, VarintsSizesAndTake) {
  {
    // A non-minimal zero is accepted and fully consumed.
    const std::string in = "\x80\x00"s;
    binaryReader r(in);
    EXPECT_EQ(r.uvarint(), 0u);
    EXPECT_FALSE(r.finish());
  }
  {
    // Ten bytes ending in 1 set only bit 63.
    const std::string in = "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s;
    binaryReader r(in);
    EXPECT_EQ(r.uvarint(), std::uint64_t{1} << 63);
    EXPECT_FALSE(r.finish());
  }
  // A tenth byte above 1, an eleventh byte, empty input and an unterminated byte each fail and
  // return zero.
  for (std::string bad : {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02"s, "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, ""s,
                          "\x80"s}) {
    binaryReader r(bad);
    EXPECT_EQ(r.uvarint(), 0u);
    EXPECT_EQ(r.finish().Text(), "corrupt metrics data: invalid varint");
    EXPECT_TRUE(Is(r.finish(), ErrCorruptData));
  }
  {
    std::string v;
    // 8201 is one above the limit, so size returns 0 and records the error.
    appendUvarint(v, 8201);
    binaryReader r(v);
    EXPECT_EQ(r.size(8200), 0u);
    EXPECT_EQ(r.finish().Text(), "corrupt metrics data: binary size exceeds limit");
  }
  {
    binaryReader r("ab");
    // The failed take leaves the error sticky, so the following uvarint returns 0 without reading
    // "ab".
    EXPECT_TRUE(r.take(3).empty());
    EXPECT_EQ(r.uvarint(), 0u);
    EXPECT_EQ(r.finish().Text(), "corrupt metrics data: truncated binary field");
  }
  {
    binaryReader r("abc");
    EXPECT_EQ(r.take(2), "ab");
    // finish reports leftover bytes without recording them, so the later negative take still
    // records its own error, and finish then returns that one.
    EXPECT_EQ(r.finish().Text(), "corrupt metrics data: trailing binary fields");
    EXPECT_TRUE(r.take(-1).empty());
    EXPECT_EQ(r.finish().Text(), "corrupt metrics data: truncated binary field");
  }
}

TEST(Metadata, FieldsAndErrors) {
  auto m = metadataCodec::newMetadataCodec();
  ASSERT_TRUE(m);
  auto& c = **m;
  // A short field is stored as mode byte 0 followed by the text unchanged. A 4000-byte run is
  // expected in mode 1, under 100 bytes, and to decode back to the same text.
  EXPECT_EQ(c.encode("xyz"), "\x00xyz"s);
  const std::string text(4000, 'a');
  const std::string field = c.encode(text);
  ASSERT_EQ(field[0], 1);
  EXPECT_LT(field.size(), 100u);
  auto back = c.decode(field);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes(), text);
  const std::string stored = "\x00xyz"s;
  auto raw = c.decode(stored);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bytes(), "xyz");

  // A frame of 9000 bytes of output.
  const std::string big = c.encode(std::string(9000, 'b'));
  struct Case {
    std::string field;
    const char* text;
  };
  // Each malformed field must fail with a text starting with the given prefix and must wrap
  // errMetricsCorrupt. An empty field and one of 8193 bytes fail on size, mode 2 is unknown, and
  // appending a second frame body fails as more than one frame.
  const Case cases[] = {
      {"", "corrupt metrics data: compressed field size"},
      {std::string(8193, '\0'), "corrupt metrics data: compressed field size"},
      {"\x02xyz", "corrupt metrics data: compression mode"},
      {"\x01xyz", "corrupt metrics data: compressed metadata: "},
      {big, "corrupt metrics data: compressed metadata: "},
      {field + field.substr(1), "corrupt metrics data: compressed metadata: not exactly one frame"},
      // Frames of other writers: a window past 8 KiB, and two frames.
      {"\x01" + internal::testutil::RawZstdFrame(text, 14),
       "corrupt metrics data: compressed metadata: a window of 16384 bytes, past 8192"},
      {"\x01" + internal::testutil::RawZstdFrame("ab", 13) + internal::testutil::RawZstdFrame("cd", 13),
       "corrupt metrics data: compressed metadata: not exactly one frame"},
  };
  for (const auto& k : cases) {
    auto r = c.decode(k.field);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().Text().substr(0, std::strlen(k.text)), k.text);
    EXPECT_TRUE(Is(r.error(), errMetricsCorrupt));
  }
  // Frames of other writers within the window read as ours do: one of raw
  // blocks, and one of the zstd command-line tool (content size, checksum).
  for (const auto& [frame, want] : {std::pair{internal::testutil::RawZstdFrame(text, 13), text},
                                    std::pair{internal::testutil::ZstdCliFrame(), internal::testutil::ZstdCliText()}}) {
    auto read = c.decode("\x01" + frame);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(read->bytes(), want);
  }
  EXPECT_FALSE(c.close());
}

}  // namespace
}  // namespace quernhold::metrics
