/*
 * Checks Time against fixed values: building it from Unix units and civil dates, the zero value,
 * the exact edges of the int64-nanosecond range, text forms, Add/Sub/Truncate saturation,
 * SettableClock, AppendRFC3339 and both RFC 3339 parsers. Each test builds its own values and
 * compares them with literal expectations, so the tests share no state and need no order. The
 * parse test runs every input through ParseRFC3339 and ParseRFC3339Strict side by side, so the two
 * parsers' rules are compared case by case.
 */
#include "quernhold/base/clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quernhold {
namespace {

using namespace std::chrono_literals;

// The zero Time sits -62135596800 Unix seconds from the epoch, so UnixMilli(0) is a real instant
// and not zero.
TEST(Time, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  const auto c = zero.UTC();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_FALSE(Time::UnixMilli(0).IsZero());
}

// Negative Unix values floor: -1 ms is second -1 plus 999,000,000 ns, and -1,500,000 µs converts
// back to -1500 ms.
TEST(Time, UnixConversionsRoundTripAndFloor) {
  const Time t = Time::UnixMilli(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999'000'000);
  EXPECT_EQ(t.UnixMilli(), -1);
  EXPECT_EQ(Time::UnixNano(1'700'000'000'123'456'789).UnixNano(), 1'700'000'000'123'456'789);
  EXPECT_EQ(Time::UnixMicro(-1'500'000).UnixMilli(), -1500);
}

TEST(Time, NanosecondRangeIsChecked) {
  EXPECT_TRUE(Time::Date(2262, 4, 11, 23, 47, 16, 854'775'807).UnixNanoChecked());
  EXPECT_FALSE(Time::Date(2262, 4, 11, 23, 47, 16, 854'775'808).UnixNanoChecked());
  EXPECT_FALSE(Time::Date(3000, 1, 1, 0, 0, 0, 0).UnixNanoChecked());
  EXPECT_FALSE(Time{}.UnixNanoChecked());
  EXPECT_TRUE(Time::Date(1678, 1, 1, 0, 0, 0, 0).UnixNanoChecked());

  // Both ends exactly, including the last second below 1970 whose whole
  // seconds times 10^9 fall outside int64 although its instants do not.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Row six has 9,223,372,037 whole seconds before 1970, which times 10^9 passes int64's limit.
  // Row seven adds 145,224,192 ns and lands exactly on kMin, since 9,223,372,037,000,000,000 −
  // 145,224,192 = 9,223,372,036,854,775,808.
  const struct {
    Time t;
    std::optional<std::int64_t> want;
  } cases[] = {
      {Time::UnixNano(kMax), kMax},
      {Time::UnixNano(kMin), kMin},
      {Time::UnixNano(kMin + 1), kMin + 1},
      {Time::UnixNano(kMin).Add(-1ns), std::nullopt},
      {Time::UnixNano(kMax).Add(1ns), std::nullopt},
      {Time::Unix(-9'223'372'037, 0), std::nullopt},
      {Time::Unix(-9'223'372'037, 145'224'192), kMin},
      {Time::UnixNano(-1), -1},
  };
  // The printed String() names the failing row.
  for (const auto& c : cases) EXPECT_EQ(c.t.UnixNanoChecked(), c.want) << c.t.String();
  EXPECT_EQ(Time::UnixNano(kMin).String(), "1677-09-21 00:12:43.145224192 +0000 UTC");
  EXPECT_EQ(Time::UnixNano(kMax).String(), "2262-04-11 23:47:16.854775807 +0000 UTC");
}

// 250,000,000 ns prints as ".25" because trailing zeros are dropped, and RFC3339 leaves the
// fraction out entirely.
TEST(Time, TextForms) {
  const Time t = Time::Date(2026, 3, 1, 12, 0, 0, 250'000'000);
  EXPECT_EQ(t.String(), "2026-03-01 12:00:00.25 +0000 UTC");
  EXPECT_EQ(t.RFC3339Nano(), "2026-03-01T12:00:00.25Z");
  EXPECT_EQ(t.RFC3339(), "2026-03-01T12:00:00Z");
  EXPECT_EQ(Time::UnixNano(1).RFC3339Nano(), "1970-01-01T00:00:00.000000001Z");
  // Before 1970 and before year 1: the fraction counts forward from the
  // second below; years keep four digits and a sign.
  EXPECT_EQ(Time::UnixNano(-1).String(), "1969-12-31 23:59:59.999999999 +0000 UTC");
  // -1500 ms is second -2 plus 500,000,000 ns, hence 23:59:58.5.
  EXPECT_EQ(Time::UnixMilli(-1500).RFC3339Nano(), "1969-12-31T23:59:58.5Z");
  // One second before the zero time is in year 0, still printed with four digits.
  EXPECT_EQ(Time{}.Add(-1s).String(), "0000-12-31 23:59:59 +0000 UTC");
  EXPECT_EQ(Time::Date(-1, 1, 1, 0, 0, 0, 0).RFC3339(), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(10000, 1, 1, 0, 0, 0, 0).RFC3339(), "10000-01-01T00:00:00Z");
}

// Month 13 carries into January of the next year, and day 0 is the last day of the month before,
// February 29 in leap 2024.
TEST(Time, DateCarriesAndCivilFields) {
  EXPECT_EQ(Time::Date(2025, 13, 1, 0, 0, 0, 0), Time::Date(2026, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, 0, 0, 0), Time::Date(2024, 2, 29, 0, 0, 0, 0));
  const auto c = Time::Date(2026, 12, 14, 13, 5, 9, 0).UTC();
  EXPECT_EQ(c.weekday, 1);  // a Monday
  // 2026 is not a leap year, so January to November hold 334 days, and 334 + 14 = 348.
  EXPECT_EQ(c.yday, 348);
}

// 1000 ms plus or minus 1500 ms crosses the epoch in both directions.
TEST(Time, AddSubTruncate) {
  const Time t = Time::UnixMilli(1000);
  EXPECT_EQ(t.Add(1500ms).UnixMilli(), 2500);
  EXPECT_EQ(t.Add(-1500ms).UnixMilli(), -500);
  EXPECT_EQ(Time::UnixMilli(2500).Sub(t), 1500ms);
  // The zero time lies about 62 billion seconds before the epoch, beyond what int64 nanoseconds
  // hold, so Sub saturates at the minimum.
  EXPECT_EQ(Time{}.Sub(Time::UnixMilli(0)).count(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Time::UnixMilli(1999).Truncate(1s).UnixMilli(), 1000);
  EXPECT_LT(Time{}, Time::UnixMilli(0));

  // Sub is exact wherever the difference fits, and saturates beyond.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Time epoch = Time::Unix(0, 0);
  EXPECT_EQ(Time::UnixNano(kMin + 1).Sub(epoch).count(), kMin + 1);
  EXPECT_EQ(Time::UnixNano(kMin).Sub(epoch).count(), kMin);
  // 0 − (kMin + 1) is exactly kMax, while 0 − kMin would be kMax + 1 and saturates to kMax.
  EXPECT_EQ(epoch.Sub(Time::UnixNano(kMin + 1)).count(), kMax);
  EXPECT_EQ(epoch.Sub(Time::UnixNano(kMin)).count(), kMax);
  EXPECT_EQ(Time::UnixNano(kMax).Sub(Time::UnixNano(-1)).count(), kMax);
  EXPECT_EQ(Time::UnixNano(kMax).Sub(Time::UnixNano(-2)).count(), kMax);
  EXPECT_EQ(Time::UnixNano(kMax).Sub(Time::UnixNano(0)).count(), kMax);
  EXPECT_EQ(Time::UnixNano(kMax - 1).Sub(Time::UnixNano(-1)).count(), kMax);

  // Truncate rounds toward the past also before the zero time.
  EXPECT_EQ(Time{}.Add(-1500ms).Truncate(1s), Time{}.Add(-2s));
  // A time already on a whole second stays unchanged.
  EXPECT_EQ(Time{}.Add(-2s).Truncate(1s), Time{}.Add(-2s));
  // Truncation counts from the zero time, a whole number of seconds before the epoch, so -1 ms
  // rounds down to -1000 ms, not up to 0.
  EXPECT_EQ(Time::UnixMilli(-1).Truncate(1s).UnixMilli(), -1000);

  // Adding past the range of seconds stays at its edge instead of wrapping.
  const Time far = Time::Unix(kMax - 62135596800, 0);
  EXPECT_GT(far.Add(Duration(kMax)), far);
}

// AsClock reads the same shared state, so fn sees the Advance. The later Set(0) is below 605,000
// ms and is ignored.
TEST(Clock, SettableClockOnlyMovesForward) {
  SettableClock clock(Time::UnixMilli(5000));
  const Clock fn = clock.AsClock();
  clock.Advance(10min);
  EXPECT_EQ(fn().UnixMilli(), 5000 + 600'000);
  clock.Set(Time::UnixMilli(0));
  EXPECT_EQ(clock.Now().UnixMilli(), 605'000);
  clock.Set(Time::UnixMilli(700'000));
  EXPECT_EQ(fn().UnixMilli(), 700'000);
  // Only a plausibility bound: the system clock must read later than 1,700,000,000,000 ms.
  EXPECT_GT(SystemClock()().UnixMilli(), 1'700'000'000'000);
}

// 250,900,000 ns shows as ".2509" under Trim and is cut, not rounded, to ".250" under Milli.
TEST(Time, AppendRFC3339Fractions) {
  const Time t = Time::Date(2026, 3, 1, 12, 0, 5, 250'900'000);
  struct Case {
    TimeFraction fraction;
    const char* want;
  } cases[] = {
      {TimeFraction::None, "2026-03-01T12:00:05Z"},
      {TimeFraction::Trim, "2026-03-01T12:00:05.2509Z"},
      {TimeFraction::Milli, "2026-03-01T12:00:05.250Z"},
  };
  for (const Case& c : cases) {
    // The "at " prefix checks that AppendRFC3339 appends rather than overwrites.
    std::string out = "at ";
    AppendRFC3339(out, t, c.fraction);
    EXPECT_EQ(out, std::string("at ") + c.want);
  }
  std::string whole;
  // Milli keeps ".000" on a whole second, unlike Trim.
  AppendRFC3339(whole, Time::Date(2026, 3, 1, 0, 0, 0, 0), TimeFraction::Milli);
  EXPECT_EQ(whole, "2026-03-01T00:00:00.000Z");
}

TEST(Time, ParseRFC3339) {
  constexpr const char* kAs = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  // want stays the zero Time for refused inputs. The offset rows apply the offset backward: 12:00
  // at +24:00 is noon the day before in UTC, and −23:60 is noon the day after.
  struct Case {
    std::string in;
    Time want;          // when both parse
    std::string err;    // ParseRFC3339's failure, if any
    std::string strict; // ParseRFC3339Strict's failure where it differs
  } cases[] = {
      {"2026-03-01T12:00:00Z", Time::Date(2026, 3, 1, 12, 0, 0, 0), "", ""},
      {"2026-03-01T12:00:00.25+01:00", Time::Date(2026, 3, 1, 11, 0, 0, 250'000'000), "", ""},
      {"2026-03-01T00:30:00-02:30", Time::Date(2026, 3, 1, 3, 0, 0, 0), "", ""},
      {"2026-03-01T12:00:00.1234567891Z", Time::Date(2026, 3, 1, 12, 0, 0, 123'456'789), "", ""},
      {"2024-02-29T23:59:59.999999999Z", Time::Date(2024, 2, 29, 23, 59, 59, 999'999'999), "", ""},
      {"0000-01-01T00:00:00Z", Time::Date(0, 1, 1, 0, 0, 0, 0), "", ""},
      // Forms the layout lets through and RFC 3339 does not.
      {"2026-03-01T1:00:00Z", Time::Date(2026, 3, 1, 1, 0, 0, 0), "",
       std::string("parsing time \"2026-03-01T1:00:00Z\"") + kAs + "\"1\" as \"15\""},
      {"2026-03-01T12:00:00,5Z", Time::Date(2026, 3, 1, 12, 0, 0, 500'000'000), "",
       std::string("parsing time \"2026-03-01T12:00:00,5Z\"") + kAs + "\",\" as \".\""},
      {"2026-03-01T12:00:00+24:00", Time::Date(2026, 2, 28, 12, 0, 0, 0), "",
       "parsing time \"2026-03-01T12:00:00+24:00\": timezone hour out of range"},
      {"2026-03-01T12:00:00-23:60", Time::Date(2026, 3, 2, 12, 0, 0, 0), "",
       "parsing time \"2026-03-01T12:00:00-23:60\": timezone minute out of range"},
      // Refused by both.
      {"2026-03-01T12:00:60Z", {}, "parsing time \"2026-03-01T12:00:60Z\": second out of range", ""},
      {"2026-02-29T00:00:00Z", {}, "parsing time \"2026-02-29T00:00:00Z\": day out of range", ""},
      {"2026-13-01T00:00:00Z", {}, "parsing time \"2026-13-01T00:00:00Z\": month out of range", ""},
      {"2026-03-01T24:00:00Z", {}, "parsing time \"2026-03-01T24:00:00Z\": hour out of range", ""},
      {"2026-03-01T12:60:00Z", {}, "parsing time \"2026-03-01T12:60:00Z\": minute out of range", ""},
      {"2026-03-01T12:00:00+25:00", {},
       "parsing time \"2026-03-01T12:00:00+25:00\": time zone offset hour out of range", ""},
      {"2026-03-01T12:00:00Zx", {}, "parsing time \"2026-03-01T12:00:00Zx\": extra text: \"x\"", ""},
      {"", {}, std::string("parsing time \"\"") + kAs + "\"\" as \"2006\"", ""},
      {"26-03-01T00:00:00Z", {}, std::string("parsing time \"26-03-01T00:00:00Z\"") + kAs +
       "\"26-03-01T00:00:00Z\" as \"2006\"", ""},
      {"2026-03-01 12:00:00Z", {}, std::string("parsing time \"2026-03-01 12:00:00Z\"") + kAs +
       "\" 12:00:00Z\" as \"T\"", ""},
      {"2026-3-01T12:00:00Z", {}, std::string("parsing time \"2026-3-01T12:00:00Z\"") + kAs +
       "\"3-01T12:00:00Z\" as \"01\"", ""},
      {"2026-03-01T12:00:00", {}, std::string("parsing time \"2026-03-01T12:00:00\"") + kAs +
       "\"\" as \"Z07:00\"", ""},
      {"2026-03-01T12:00:00.Z", {}, std::string("parsing time \"2026-03-01T12:00:00.Z\"") + kAs +
       "\".Z\" as \"Z07:00\"", ""},
      {"2026-03-01T12:00:00+0100", {}, std::string("parsing time \"2026-03-01T12:00:00+0100\"") + kAs +
       "\"+0100\" as \"Z07:00\"", ""},
      {"2026-03-01T12:00:00\xff\"Z", {}, std::string("parsing time \"2026-03-01T12:00:00\\xff\\\"Z\"") + kAs +
       "\"\\xff\\\"Z\" as \"Z07:00\"", ""},
  };
  // Each row must meet one of three outcomes. Both parsers fail with err, or both match want, or
  // the lenient parser matches want while the strict one fails with its own text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto lenient = ParseRFC3339(c.in);
    auto strict = ParseRFC3339Strict(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(lenient.has_value());
      EXPECT_EQ(lenient.error().Text(), c.err);
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(lenient.has_value()) << lenient.error().Text();
    EXPECT_EQ(*lenient, c.want) << lenient->RFC3339Nano();
    if (c.strict.empty()) {
      ASSERT_TRUE(strict.has_value()) << strict.error().Text();
      EXPECT_EQ(*strict, c.want);
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().Text(), c.strict);
    }
  }
}

}  // namespace
}  // namespace quernhold
