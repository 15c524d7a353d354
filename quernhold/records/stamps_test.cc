/*
 * Checks the calendar conversions, stamp finding across all eight patterns and their edge cases,
 * and column round trips through AppendValues and ReadValues. It also pins the byte layout of a
 * small column, the qualifying thresholds, and the errors the reader gives for hand-built corrupt
 * bodies.
 */
#include "quernhold/records/stamps.h"

#include <gtest/gtest.h>

#include "quernhold/records/ints.h"
#include "quernhold/records/test_util.h"
#include "quernhold/records/texts.h"

namespace quernhold::records {
namespace {

using testing::Coders;
using testing::CorruptText;
using testing::Hex;

// Unix nanoseconds of a UTC civil time, built on DaysFromCivil so it agrees with the reader's
// calendar.
std::int64_t Nanos(std::int64_t y, int mo, int d, int h, int mi, int s, std::int64_t ns) {
  return (DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1'000'000'000 + ns;
}

std::vector<Stamp> Find(std::string_view text, std::int64_t t) {
  std::vector<Stamp> out;
  FindStamps(text, t, out);
  return out;
}

TEST(Stamps, Calendar) {
  // Each day number must come back unchanged through the civil date; 11016 is the day before
  // 2000-03-01, a leap day.
  for (std::int64_t z : {-719468LL, -1LL, 0LL, 59LL, 11016LL, 2932896LL}) {
    std::int64_t y, m, d;
    CivilFromDays(z, y, m, d);
    EXPECT_EQ(DaysFromCivil(y, m, d), z);
  }
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // Traced: era 5 and day of era 0 give 146097*5 - 719468 = 11017.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
}

TEST(Stamps, Finding) {
  const std::int64_t t = Nanos(2024, 3, 5, 14, 7, 9, 500'000'000);
  const std::int64_t t23 = Nanos(2023, 3, 5, 14, 7, 9, 0);
  // "Mar 05" fails because the spaced day refuses a leading zero. "0229" reads with the 2024 time
  // but not with t23, whose year 2023 has no leap day. 2024-02-30 fails the calendar check, and a
  // cut-off time or hour 24 finds nothing.
  struct Case {
    const char* text;
    std::int64_t time;
    int found;
    int pattern;
  } cases[] = {
      {"2024-03-05 14:07:09.123 started", t, 1, 0},
      {"x 2024-03-05T14:07:09 y", t, 1, 1},
      {"2024/03/05 14:07:09", t, 1, 2},
      {"20240305 14:07:09 go", t, 1, 3},
      {"0305 14:07:09 go on", t, 1, 4},
      {"05 Mar 2024 14:07:09", t, 1, 5},
      {"Mar  5 14:07:09 host", t, 1, 6},
      {"Mar 15 14:07:09 host", t, 1, 6},
      {"Mar 05 14:07:09 host", t, 0, 0},
      {"1.2.3.4 - - [05/Mar/2024:14:07:09 +0000]", t, 1, 7},
      {"2024-02-30 14:07:09", t, 0, 0},
      {"2024-02-29 14:07:09", t, 1, 0},
      {"0229 14:07:09 leap", t, 1, 4},
      {"0229 14:07:09 leap", t23, 0, 0},
      {"2024-03-05 14:0", t, 0, 0},
      {"2024-03-05 24:07:09", t, 0, 0},
  };
  for (const auto& tc : cases) {
    auto s = Find(tc.text, tc.time);
    ASSERT_EQ(static_cast<int>(s.size()), tc.found) << tc.text;
    if (tc.found) {
      EXPECT_EQ(s[0].pattern, tc.pattern) << tc.text;
    }
  }
  // A fraction of 12 digits keeps 9.
  auto f = Find("2024-03-05 14:07:09.123456789012 x", t);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].digits, 9);
  // 29 is the 19-byte stamp, the dot and nine digits; the last three digits stay in the text.
  EXPECT_EQ(f[0].end, 29);
  // The window: a stamp 64 bytes after the start is not found; nor a fifth.
  EXPECT_EQ(Find(std::string(63, 'x') + "2024-03-05 14:07:09", t).size(), 1u);
  EXPECT_EQ(Find(std::string(64, 'x') + "2024-03-05 14:07:09", t).size(), 0u);
  std::string five;
  for (int i = 0; i < 5; ++i) five += "2024-03-05 14:07:09 ";
  // The fifth stamp stays in the text because at most four are cut.
  EXPECT_EQ(Find(five, t).size(), 4u);
}

// Encodes with the record times and decodes with the same times. The texts must come back
// identical, and the encoded bytes are returned so a test can check the kind byte.
std::string RoundTrip(Coders& k, const std::vector<std::string>& values, const std::vector<std::int64_t>& times) {
  std::vector<std::string_view> in(values.begin(), values.end());
  std::string out;
  AppendValues(k.e(), out, in, &times);
  Expansion bound{0, 4 << 20};
  ByteCursor c(out, &bound);
  Buffers keep;
  std::vector<std::string_view> back;
  ReadValues(k.d(), c, values.size(), [&] { return &times; }, keep, back);
  EXPECT_TRUE(c.Finish().ok()) << c.err().Text();
  EXPECT_EQ(back, in);
  return out;
}

TEST(Stamps, GoldenColumn) {
  Coders k;
  const std::int64_t t = Nanos(2024, 3, 5, 14, 7, 9, 500'000'000);
  std::vector<std::string> v(8, "2024-03-05 14:07:09.123 started");
  std::vector<std::int64_t> times(8, t);
  const std::string out = RoundTrip(k, v, times);
  // Kind 4 unquoted, one layout 14 bytes long: pattern 0's eleven coded bytes, then '.', the
  // fraction marker and 3 digits.
  std::string want = "\x04\x01\x0e";
  want += std::string("\x01-\x02-\x04 \x06:\x07:\x08.\x09\x03", 14);
  EXPECT_EQ(Hex(out.substr(0, want.size())), Hex(want));
  std::string ints;
  // One stamp per value, all of layout 0, each at gap 0 since the stamp opens the text.
  AppendInts(k.e(), ints, std::vector<std::int64_t>(8, 1));
  AppendInts(k.e(), ints, std::vector<std::int64_t>(8, 0));
  AppendInts(k.e(), ints, std::vector<std::int64_t>(8, 0));
  // The stamp's .123 is 377 milliseconds behind the record time's .500.
  AppendInts(k.e(), ints, std::vector<std::int64_t>(8, 377));
  EXPECT_EQ(Hex(out.substr(want.size(), ints.size())), Hex(ints));
}

TEST(Stamps, Qualifying) {
  Coders k;
  const std::int64_t t = Nanos(2024, 3, 5, 14, 7, 9, 0);
  std::vector<std::string> seven(7, "at 2024-03-05 14:07:09 x");
  // Seven stamps are below the minimum of eight, so the column is written as another kind.
  EXPECT_EQ(RoundTrip(k, seven, std::vector<std::int64_t>(7, t))[0], 0);
  std::vector<std::string> eight(8, "at 2024-03-05 14:07:09 x");
  for (int i = 0; i < 56; ++i) eight.push_back("no stamp here " + std::to_string(i));
  // Eight stamps cover 64 values, since 8 * 8 = 64.
  EXPECT_EQ(RoundTrip(k, eight, std::vector<std::int64_t>(64, t))[0], 4);
  eight.push_back("one more");
  // One value more, and 64 < 65 no longer qualifies.
  EXPECT_EQ(RoundTrip(k, eight, std::vector<std::int64_t>(65, t))[0], 0);
  // Past what nanoseconds hold: the stamp stays in the text.
  std::vector<std::string> far(8, "2300-01-01 00:00:00.123456789 x");
  far[0] = "2024-03-05 14:07:09.123456789 y";
  RoundTrip(k, far, std::vector<std::int64_t>(8, t));
}

// Every pattern, 0 to 12 fraction digits, both separators, quoted and not.
TEST(Stamps, RoundTripsEveryForm) {
  Coders k;
  const char* forms[] = {"2024-03-05 14:07:09", "2024-03-05T14:07:09", "2024/03/05 14:07:09",
                         "20240305 14:07:09",   "0305 14:07:09",       "05 Mar 2024 14:07:09",
                         "Mar  5 14:07:09",     "05/Mar/2024:14:07:09", "Dec 31 23:59:59",
                         "0229 00:00:00",       "1999-12-31 23:59:59"};
  std::vector<std::string> v;
  std::vector<std::int64_t> times;
  std::int64_t t = Nanos(2024, 3, 5, 14, 7, 9, 987654321);
  for (int digits = 0; digits <= 12; ++digits)
    for (const char* f : forms)
      for (char sep : {'.', ','}) {
        std::string s = std::string("[app] ") + f;
        if (digits) s += sep + std::string("123456789012").substr(0, digits);
        s += " did a thing; then " + std::string(f) + " again";
        v.push_back(s);
        // Each value's record time moves on by 1000003 ns, so the distances differ from value to
        // value.
        times.push_back(t += 1'000'003);
      }
  RoundTrip(k, v, times);
  std::vector<std::string> quoted;
  for (const auto& s : v) quoted.push_back("\"" + s + "\"");
  // 0x14 is the quoted flag 0x10 with kind 4.
  EXPECT_EQ(RoundTrip(k, quoted, times)[0], 0x14);
}

TEST(Stamps, ReaderFailures) {
  Coders k;
  // Pattern 0's coded layout without a fraction.
  const std::string layout = std::string("\x01-\x02-\x04 \x06:\x07:\x08", 11);
  auto Body = [&](std::string_view lay, std::vector<std::int64_t> counts, std::vector<std::int64_t> ids,
                  std::vector<std::int64_t> gaps, std::vector<std::string_view> rest) {
    std::string out = "\x04";
    AppendUvarint(out, 1);
    AppendUvarint(out, lay.size());
    out += lay;
    AppendInts(k.e(), out, counts);
    AppendInts(k.e(), out, ids);
    AppendInts(k.e(), out, gaps);
    AppendInts(k.e(), out, std::vector<std::int64_t>(ids.size(), 0));
    AppendTexts(k.e(), out, rest);
    return out;
  };
  struct Case {
    std::string bytes;
    const char* what;
  } cases[] = {
      {Body(layout, {5}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {"x"}), "stamps of one value"},
      {Body(layout, {1}, {0}, {2}, {"x"}), "stamp place or time"},
      {Body(layout, {1}, {1}, {0}, {"x"}), "stamp layout reference"},
      {Body(layout + std::string(".\x09\x03.\x09\x03", 6), {1}, {0}, {0}, {"x"}), "stamp layout"},
      {Body(std::string("\x01\x09", 2), {1}, {0}, {0}, {"x"}), "stamp layout"},
      {Body("", {1}, {0}, {0}, {"x"}), "stamp layout"},
  };
  // One record, at time 0.
  std::vector<std::int64_t> times = {0};
  for (const auto& tc : cases) {
    Expansion bound{0, 4 << 20};
    ByteCursor c(tc.bytes, &bound);
    Buffers keep;
    std::vector<std::string_view> out;
    ReadValues(k.d(), c, 1, [&] { return &times; }, keep, out);
    EXPECT_EQ(c.Finish().Text(), CorruptText(tc.what)) << Hex(tc.bytes);
  }
  // A year past 9999 cannot be written back.
  std::vector<std::int64_t> late = {INT64_MAX};
  // A well-formed body of one stamp, read against a record time of INT64_MAX.
  const std::string body = Body(layout, {1}, {0}, {0}, {"x"});
  Expansion bound{0, 4 << 20};
  ByteCursor c(body, &bound);
  Buffers keep;
  std::vector<std::string_view> out;
  ReadValues(k.d(), c, 1, [&] { return &late; }, keep, out);
  EXPECT_TRUE(c.Finish().ok()) << "2262 has four digits";
}

}  // namespace
}  // namespace quernhold::records
