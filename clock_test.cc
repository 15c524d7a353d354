/*
 * Checks the Time value type and the settable clock: the zero value, conversions to and from Unix
 * seconds, milliseconds, microseconds and nanoseconds, the range check on nanoseconds, the text
 * forms, how Date carries out-of-range fields, arithmetic and truncation, and that a SettableClock
 * never moves back.
 */
#include "clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace quernhold {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The zero Time is 0001-01-01 UTC, so its Unix seconds are negative: the seconds from that day
  // to 1970.
  EXPECT_EQ(zero.Unix(), -62135596800);
  const auto c = zero.UTC();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  // UnixMilli(0) is the 1970 epoch, which is a real instant and so is not the zero value.
  EXPECT_FALSE(Time::UnixMilli(0).IsZero());
}

TEST(Time, UnixConversionsRoundTripAndFloor) {
  // Conversions floor: -1 ms becomes second -1 plus 999,000,000 ns, since -1 s + 0.999 s = -0.001
  // s.
  const Time t = Time::UnixMilli(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999'000'000);
  EXPECT_EQ(t.UnixMilli(), -1);
  EXPECT_EQ(Time::UnixNano(1'700'000'000'123'456'789).UnixNano(), 1'700'000'000'123'456'789);
  // -1,500,000 µs is -1.5 s, which reads back as -1500 ms.
  EXPECT_EQ(Time::UnixMicro(-1'500'000).UnixMilli(), -1500);
}

TEST(Time, NanosecondRangeIsChecked) {
  // The last instant whose nanoseconds fit in int64; one nanosecond more fails the check.
  EXPECT_TRUE(Time::Date(2262, 4, 11, 23, 47, 16, 854'775'807).UnixNanoChecked());
  EXPECT_FALSE(Time::Date(2262, 4, 11, 23, 47, 16, 854'775'808).UnixNanoChecked());
  EXPECT_FALSE(Time::Date(3000, 1, 1, 0, 0, 0, 0).UnixNanoChecked());
  // The zero Time, in year 1, lies far outside the int64 nanosecond range, as year 3000 does above
  // it.
  EXPECT_FALSE(Time{}.UnixNanoChecked());
  EXPECT_TRUE(Time::Date(1678, 1, 1, 0, 0, 0, 0).UnixNanoChecked());
}

TEST(Time, TextForms) {
  const Time t = Time::Date(2026, 3, 1, 12, 0, 0, 250'000'000);
  // The fraction keeps only its significant digits (.25), and RFC3339 drops it altogether.
  EXPECT_EQ(t.String(), "2026-03-01 12:00:00.25 +0000 UTC");
  EXPECT_EQ(t.RFC3339Nano(), "2026-03-01T12:00:00.25Z");
  EXPECT_EQ(t.RFC3339(), "2026-03-01T12:00:00Z");
  EXPECT_EQ(Time::UnixNano(1).RFC3339Nano(), "1970-01-01T00:00:00.000000001Z");
}

TEST(Time, DateCarriesAndCivilFields) {
  // Month 13 carries into January of the next year, and day 0 means the last day of the month
  // before; 2024 is a leap year, so that is February 29.
  EXPECT_EQ(Time::Date(2025, 13, 1, 0, 0, 0, 0), Time::Date(2026, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, 0, 0, 0), Time::Date(2024, 2, 29, 0, 0, 0, 0));
  const auto c = Time::Date(2026, 12, 14, 13, 5, 9, 0).UTC();
  EXPECT_EQ(c.weekday, 1);  // a Monday
  // yday counts from 1: December 14 of a non-leap year is 334 + 14 = 348.
  EXPECT_EQ(c.yday, 348);
}

TEST(Time, AddSubTruncate) {
  const Time t = Time::UnixMilli(1000);
  EXPECT_EQ(t.Add(1500ms).UnixMilli(), 2500);
  EXPECT_EQ(t.Add(-1500ms).UnixMilli(), -500);
  EXPECT_EQ(Time::UnixMilli(2500).Sub(t), 1500ms);
  // The true difference is about -6.2e19 ns, beyond int64, so Sub returns the smallest Duration.
  EXPECT_EQ(Time{}.Sub(Time::UnixMilli(0)).count(), std::numeric_limits<std::int64_t>::min());
  // Truncate rounds down to a multiple of the step: 1999 ms becomes 1000 ms.
  EXPECT_EQ(Time::UnixMilli(1999).Truncate(1s).UnixMilli(), 1000);
  EXPECT_LT(Time{}, Time::UnixMilli(0));
}

TEST(Clock, SettableClockOnlyMovesForward) {
  SettableClock clock(Time::UnixMilli(5000));
  // The Clock taken here keeps reading the settable clock, so later Advance and Set calls show
  // through it.
  const Clock fn = clock.AsClock();
  clock.Advance(10min);
  EXPECT_EQ(fn().UnixMilli(), 5000 + 600'000);
  // A Set to an earlier time is ignored: the clock stays at 605,000 ms.
  clock.Set(Time::UnixMilli(0));
  EXPECT_EQ(clock.Now().UnixMilli(), 605'000);
  clock.Set(Time::UnixMilli(700'000));
  EXPECT_EQ(fn().UnixMilli(), 700'000);
  // The real system clock reads past a fixed millisecond threshold.
  EXPECT_GT(SystemClock()().UnixMilli(), 1'700'000'000'000);
}

}  // namespace
}  // namespace quernhold
