/*
 * Tests the value column coder by writing columns with AppendValues and reading them back with
 * ReadValues. The checks cover the bytes, the flags byte at the front of each column, and the
 * errors a reader reports on bad input. RoundTrip is the shared path: every column it gets must
 * read back equal to its input, and it returns the encoded bytes for golden and flag checks.
 * ParseInt's canonical-form rule is tested on its own, since it decides which texts count as
 * integers.
 */
#include "quernhold/records/values.h"

#include <gtest/gtest.h>

#include "quernhold/records/ints.h"
#include "quernhold/records/test_util.h"
#include "quernhold/records/texts.h"

namespace quernhold::records {
namespace {

using testing::Coders;
using testing::CorruptText;
using testing::Hex;
using testing::Unhex;

// The times lambda hands the reader the same pointer the writer got, or null. The cursor must
// finish without error after n values, and the read views must equal the inputs byte for byte.
std::string RoundTrip(Coders& k, const std::vector<std::string>& values, const std::vector<std::int64_t>* times) {
  std::vector<std::string_view> in(values.begin(), values.end());
  std::string out;
  AppendValues(k.e(), out, in, times);
  Expansion bound{0, 4 << 20};
  ByteCursor c(out, &bound);
  Buffers keep;
  std::vector<std::string_view> back;
  ReadValues(k.d(), c, values.size(), [&] { return times; }, keep, back);
  EXPECT_TRUE(c.Finish().ok()) << c.err().Text();
  EXPECT_EQ(back, in);
  return out;
}

TEST(Values, ParseInt) {
  EXPECT_EQ(ParseInt("0"), 0);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775807"), INT64_MAX);
  // Each of these is refused: a sign or leading zero out of canonical form, a fraction or
  // exponent, an empty text or a lone minus, and numbers one past either end of int64 or far past
  // it.
  for (const char* bad : {"-0", "+1", "007", "1.0", "1e3", "", "-", "9223372036854775808",
                          "-9223372036854775809", "12345678901234567890"})
    EXPECT_FALSE(ParseInt(bad)) << bad;
}

TEST(Values, GoldenAndKinds) {
  Coders k;
  // Golden bytes pin the format of a small integer column and of a small quoted-text column, so
  // any change to the writer shows here.
  EXPECT_EQ(Hex(RoundTrip(k, {"1", "2", "3"}, nullptr)), "01 00 01 02 02 01 00 00");
  EXPECT_EQ(Hex(RoundTrip(k, {"\"a\"", "\"b\""}, nullptr)),
            "10 01 02 00 00 00 02 01 00 00 00 61 62 00 00 00 01 00 01 02");
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::uint8_t flags;
  } cases[] = {
      {"minus zero is text", {"1", "-0", "3"}, 0x00},
      {"leading zero is text", {"1", "007"}, 0x00},
      {"exceptions", {"1", "2", "3", "4", "5", "6", "7", "8", "word"}, 0x21},
      {"quoted exceptions are text", {"\"1\"", "\"2\"", "\"3\"", "\"4\"", "\"5\"", "\"6\"", "\"7\"", "\"8\"", "\"w\""}, 0x10},
      {"uuid", {"\"123e4567-e89b-12d3-a456-426614174000\"", "\"123e4567-e89b-12d3-a456-426614174000\""}, 0x13},
      {"upper-case uuid is text", {"\"123e4567-e89b-12d3-a456-426614174000\"", "\"123E4567-e89b-12d3-a456-426614174000\""}, 0x10},
      {"hex of one width", {"deadbeef", "00112233"}, 0x02},
      {"hex of two widths", {"deadbeef", "0011223344"}, 0x00},
      {"quoted ints", {"\"1\"", "\"-5\""}, 0x11},
      {"int edges", {"-9223372036854775808", "9223372036854775807", "0"}, 0x01},
      {"one past the edge", {"9223372036854775808", "1"}, 0x00},
      {"json forms", {"1e3", "-0", "007", "null", "{\"a\":[1,2]}", "\"esc\\\"\\n\"", "true", "1.5"}, 0x00},
      {"bytes that are no utf-8", {"\xff", "\"\xc3\x28\"", ""}, 0x00},
  };
  // Only the first byte, the flags, is compared. One value that does not fit a kind turns the
  // whole column to another kind, as the minus-zero and leading-zero cases show.
  for (const auto& tc : cases) {
    const std::string out = RoundTrip(k, tc.values, nullptr);
    EXPECT_EQ(static_cast<std::uint8_t>(out[0]), tc.flags) << tc.name;
  }
  // Eight hex digits per value make a width of 4 bytes, which is kept in the byte after the flags.
  std::string w = RoundTrip(k, {"deadbeef", "00112233"}, nullptr);
  EXPECT_EQ(w[1], 4) << "width 4";
}

TEST(Values, Timed) {
  Coders k;
  const std::int64_t base = 1'700'000'000;
  std::vector<std::string> v;
  std::vector<std::int64_t> times;
  for (int i = 0; i < 10; ++i) {
    // Each time is a whole second plus 123 ns, and each value is that second. For example, i = 1
    // gives the value 1,700,000,003 against the time 1,700,000,003,000,000,123 ns.
    const std::int64_t t = (base + i * 3) * 1'000'000'000 + 123;
    times.push_back(t);
    v.push_back(std::to_string(base + i * 3));
  }
  EXPECT_EQ(Hex(RoundTrip(k, v, &times)), "41 09 00 00 00 01 00 00");
  // Equal integers never follow the time.
  std::vector<std::string> same(10, "77");
  EXPECT_EQ(RoundTrip(k, same, &times)[0], 0x01);
  // Millisecond values slightly behind.
  std::vector<std::string> ms;
  // These values lie 0, 1 or 2 ms behind their times. For example, i = 2 gives the time's floor in
  // milliseconds, 1,700,000,006,000, minus 2.
  for (int i = 0; i < 10; ++i) ms.push_back(std::to_string(FloorDiv(times[i], 1'000'000) - (i % 3)));
  EXPECT_EQ(RoundTrip(k, ms, &times)[0], 0x41);
  // A timed column read without its times.
  std::string out;
  std::vector<std::string_view> in(v.begin(), v.end());
  AppendValues(k.e(), out, in, &times);
  ByteCursor c(out);
  Buffers keep;
  std::vector<std::string_view> back;
  // A null TimesOf stands for a column without record times, so the reader must refuse the timed
  // column rather than decode it.
  ReadValues(k.d(), c, v.size(), nullptr, keep, back);
  EXPECT_EQ(c.Finish().Text(), CorruptText("a time kept against record times that are not there"));
}

TEST(Values, ReaderFailures) {
  Coders k;
  // A flags byte, a header, then a nested or plain integer form and a text
  // column, built with the writers.
  auto Built = [&](std::uint8_t flags, std::string header, std::vector<std::int64_t> ints,
                   std::vector<std::string_view> texts, std::vector<std::int64_t> tail = {}) {
    std::string out(1, static_cast<char>(flags));
    out += header;
    if (flags == 0x21) AppendDirectInts(k.e(), out, ints);
    else if (!ints.empty()) AppendInts(k.e(), out, ints);
    if (!texts.empty()) AppendTexts(k.e(), out, texts);
    if (flags == 0x21) AppendInts(k.e(), out, tail);
    return out;
  };
  struct Case {
    std::string bytes;
    std::size_t n;
    const char* what;
  } cases[] = {
      {Unhex("22"), 1, "value exceptions"},
      {Unhex("31"), 1, "value exceptions"},
      {Unhex("42"), 1, "timed values"},
      {Unhex("05"), 1, "value kind"},
      {Unhex("80"), 1, "value flags"},
      {Unhex("41 0a 00 00 00 01 00 00"), 1, "timed integers' unit"},
      {Built(0x41, std::string(1, '\0'), {INT64_MAX}, {}), 1, "timed integer past 64 bits"},
      {Built(0x02, "\x04", {}, {"abc"}), 1, "fixed value width"},
      {Built(0x02, std::string(1, '\0'), {}, {""}), 1, "fixed value width"},
      // One exception at row 2 of 2 rows: it would need two integers, one remains.
      {Built(0x21, "\x01", {2}, {"x"}, {5}), 2, "value exception position"},
  };
  // Every case reads against a single record time, INT64_MIN, so a distance of INT64_MAX behind it
  // cannot be held in 64 bits.
  std::vector<std::int64_t> times = {INT64_MIN};
  for (const auto& tc : cases) {
    Expansion bound{0, 4 << 20};
    ByteCursor c(tc.bytes, &bound);
    Buffers keep;
    std::vector<std::string_view> out;
    ReadValues(k.d(), c, tc.n, [&] { return &times; }, keep, out);
    // Each case must end in the corrupt-input error that its what field names, as reported by the
    // cursor's Finish.
    EXPECT_EQ(c.Finish().Text(), CorruptText(tc.what)) << Hex(tc.bytes);
  }
}

}  // namespace
}  // namespace quernhold::records
