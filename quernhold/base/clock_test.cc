#include "quernhold/base/clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace quernhold {
namespace {

using namespace std::chrono_literals;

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
  for (const auto& c : cases) EXPECT_EQ(c.t.UnixNanoChecked(), c.want) << c.t.String();
  EXPECT_EQ(Time::UnixNano(kMin).String(), "1677-09-21 00:12:43.145224192 +0000 UTC");
  EXPECT_EQ(Time::UnixNano(kMax).String(), "2262-04-11 23:47:16.854775807 +0000 UTC");
}

TEST(Time, TextForms) {
  const Time t = Time::Date(2026, 3, 1, 12, 0, 0, 250'000'000);
  EXPECT_EQ(t.String(), "2026-03-01 12:00:00.25 +0000 UTC");
  EXPECT_EQ(t.RFC3339Nano(), "2026-03-01T12:00:00.25Z");
  EXPECT_EQ(t.RFC3339(), "2026-03-01T12:00:00Z");
  EXPECT_EQ(Time::UnixNano(1).RFC3339Nano(), "1970-01-01T00:00:00.000000001Z");
  // Before 1970 and before year 1: the fraction counts forward from the
  // second below; years keep four digits and a sign.
  EXPECT_EQ(Time::UnixNano(-1).String(), "1969-12-31 23:59:59.999999999 +0000 UTC");
  EXPECT_EQ(Time::UnixMilli(-1500).RFC3339Nano(), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(Time{}.Add(-1s).String(), "0000-12-31 23:59:59 +0000 UTC");
  EXPECT_EQ(Time::Date(-1, 1, 1, 0, 0, 0, 0).RFC3339(), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(10000, 1, 1, 0, 0, 0, 0).RFC3339(), "10000-01-01T00:00:00Z");
}

TEST(Time, DateCarriesAndCivilFields) {
  EXPECT_EQ(Time::Date(2025, 13, 1, 0, 0, 0, 0), Time::Date(2026, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, 0, 0, 0), Time::Date(2024, 2, 29, 0, 0, 0, 0));
  const auto c = Time::Date(2026, 12, 14, 13, 5, 9, 0).UTC();
  EXPECT_EQ(c.weekday, 1);  // a Monday
  EXPECT_EQ(c.yday, 348);
}

TEST(Time, AddSubTruncate) {
  const Time t = Time::UnixMilli(1000);
  EXPECT_EQ(t.Add(1500ms).UnixMilli(), 2500);
  EXPECT_EQ(t.Add(-1500ms).UnixMilli(), -500);
  EXPECT_EQ(Time::UnixMilli(2500).Sub(t), 1500ms);
  EXPECT_EQ(Time{}.Sub(Time::UnixMilli(0)).count(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Time::UnixMilli(1999).Truncate(1s).UnixMilli(), 1000);
  EXPECT_LT(Time{}, Time::UnixMilli(0));

  // Sub is exact wherever the difference fits, and saturates beyond.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Time epoch = Time::Unix(0, 0);
  EXPECT_EQ(Time::UnixNano(kMin + 1).Sub(epoch).count(), kMin + 1);
  EXPECT_EQ(Time::UnixNano(kMin).Sub(epoch).count(), kMin);
  EXPECT_EQ(epoch.Sub(Time::UnixNano(kMin + 1)).count(), kMax);
  EXPECT_EQ(epoch.Sub(Time::UnixNano(kMin)).count(), kMax);
  EXPECT_EQ(Time::UnixNano(kMax).Sub(Time::UnixNano(-1)).count(), kMax);
  EXPECT_EQ(Time::UnixNano(kMax).Sub(Time::UnixNano(-2)).count(), kMax);
  EXPECT_EQ(Time::UnixNano(kMax).Sub(Time::UnixNano(0)).count(), kMax);
  EXPECT_EQ(Time::UnixNano(kMax - 1).Sub(Time::UnixNano(-1)).count(), kMax);

  // Truncate rounds toward the past also before the zero time.
  EXPECT_EQ(Time{}.Add(-1500ms).Truncate(1s), Time{}.Add(-2s));
  EXPECT_EQ(Time{}.Add(-2s).Truncate(1s), Time{}.Add(-2s));
  EXPECT_EQ(Time::UnixMilli(-1).Truncate(1s).UnixMilli(), -1000);

  // Adding past the range of seconds stays at its edge instead of wrapping.
  const Time far = Time::Unix(kMax - 62135596800, 0);
  EXPECT_GT(far.Add(Duration(kMax)), far);
}

TEST(Clock, SettableClockOnlyMovesForward) {
  SettableClock clock(Time::UnixMilli(5000));
  const Clock fn = clock.AsClock();
  clock.Advance(10min);
  EXPECT_EQ(fn().UnixMilli(), 5000 + 600'000);
  clock.Set(Time::UnixMilli(0));
  EXPECT_EQ(clock.Now().UnixMilli(), 605'000);
  clock.Set(Time::UnixMilli(700'000));
  EXPECT_EQ(fn().UnixMilli(), 700'000);
  EXPECT_GT(SystemClock()().UnixMilli(), 1'700'000'000'000);
}

}  // namespace
}  // namespace quernhold
