// Repeats: cron fields, the calendar search in named zones (with New York's
// clock changes), intervals, kept texts and the bounded cache of parsed texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quernhold/jobs/repeat.h"
#include "quernhold/jobs/repeat_cache.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Loads a named zone. When loading fails it records a test failure and returns a default Zone, so
// the case keeps running; Cron then refuses that Zone for having no name.
Zone Load(std::string_view name) {
  auto z = Zone::Load(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z ? *z : Zone();
}

// Builds a Time from calendar fields, with seconds defaulting to 0. The expected RFC3339 texts end
// in "Z", so these fields read as UTC.
Time At(int y, int mo, int d, int h, int mi, int s = 0) { return Time::Date(y, mo, d, h, mi, s, 0); }

// The first n runs, each searched from the one before, as UTC texts.
std::vector<std::string> Runs(const Repeat& r, Time from, int n) {
  // Runs are collected one at a time until n are found or Next reports none, so a short list shows
  // up as a mismatch in ElementsAreArray.
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto next = r.Next(from);
    if (!next) break;
    // Next must be strictly later than its start. Otherwise, feeding the result back in would
    // return the same time forever.
    EXPECT_GT(*next, from);
    out.push_back(next->RFC3339());
    from = *next;
  }
  return out;
}

// String() yields the kept text: macros expand case-insensitively, runs of spaces and tabs
// collapse to one space, month and weekday names keep the case they were given, and the zone's
// name is appended.
TEST(CronTest, KeptTexts) {
  struct Case {
    std::string expression;
    std::string zone;
    std::string text;
  } cases[] = {
      {"@DAILY", "Europe/Berlin", "0 0 * * * Europe/Berlin"},
      {"  0   9 *\t* MON-FRI  ", "Europe/Berlin", "0 9 * * MON-FRI Europe/Berlin"},
      {"@hourly", "UTC", "0 * * * * UTC"},
      {"@Yearly", "UTC", "0 0 1 1 * UTC"},
      {"@weekly", "America/New_York", "0 0 * * 0 America/New_York"},
      {"0 12 1 jan,JUL *", "Asia/Tokyo", "0 12 1 jan,JUL * Asia/Tokyo"},
  };
  for (const Case& c : cases) {
    Repeat r = Cron(c.expression, Load(c.zone));
    // The error converts to false when there is none. Its text is printed so that a failing case
    // shows why it was refused.
    EXPECT_FALSE(r.Err()) << c.expression << ": " << r.Err().Text();
    EXPECT_EQ(r.String(), c.text);
    EXPECT_TRUE(r.IsCron());
  }
}

TEST(CronTest, RefusedExpressions) {
  struct Case {
    std::string expression;
    std::string text;  // the whole error text
  } cases[] = {
      {"0 0 * *", R"(invalid request: jobs: repeat "0 0 * *": 4 fields, not five)"},
      {"", R"(invalid request: jobs: repeat "": 0 fields, not five)"},
      {"*/0 * * * *", R"(invalid request: jobs: repeat "*/0 * * * *": a step of "*/0")"},
      {"1/x * * * *", R"(invalid request: jobs: repeat "1/x * * * *": a step of "1/x")"},
      {"5-1 * * * *", R"(invalid request: jobs: repeat "5-1 * * * *": a range of "5-1")"},
      {"60 * * * *", R"(invalid request: jobs: repeat "60 * * * *": a value of "60", not 0 to 59)"},
      {"1,,2 * * * *", R"(invalid request: jobs: repeat "1,,2 * * * *": a value of "", not 0 to 59)"},
      {"* 24 * * *", R"(invalid request: jobs: repeat "* 24 * * *": a value of "24", not 0 to 23)"},
      {"* * 0 * *", R"(invalid request: jobs: repeat "* * 0 * *": a value of "0", not 1 to 31)"},
      {"* * * foo *", R"(invalid request: jobs: repeat "* * * foo *": a value of "foo", not 1 to 12)"},
      {"* * * * 8", R"(invalid request: jobs: repeat "* * * * 8": a value of "8", not 0 to 7)"},
      {"* * * * -1", R"(invalid request: jobs: repeat "* * * * -1": a value of "", not 0 to 7)"},
      {"* * * * sat-sun", R"(invalid request: jobs: repeat "* * * * sat-sun": a range of "sat-sun")"},
      {"0 0 30 2 *", R"(invalid request: jobs: repeat "0 0 30 2 *" never runs)"},
      {"0 0 31 4,6,9,11 *", R"(invalid request: jobs: repeat "0 0 31 4,6,9,11 *" never runs)"},
  };
  // Each refused expression has an empty kept text and no run from any time, so a caller cannot
  // schedule from a Repeat whose Err is set.
  for (const Case& c : cases) {
    Repeat r = Cron(c.expression, Zone::UTC());
    EXPECT_TRUE(Is(r.Err(), ErrInvalidRequest)) << c.expression;
    EXPECT_EQ(r.Err().Text(), c.text);
    EXPECT_EQ(r.String(), "");
    EXPECT_FALSE(r.Next(At(2025, 1, 1, 0, 0)));
  }

  // Texts past the bound are a resource limit.
  Repeat long_one = Cron(std::string(1025, ' '), Zone::UTC());
  // The 1025 spaces would otherwise count as "0 fields". The length bound is checked first and
  // reported as a resource limit rather than a bad request.
  EXPECT_TRUE(Is(long_one.Err(), ErrResourceLimit));
  EXPECT_EQ(long_one.Err().Text(), "resource limit: jobs: repeat exceeds 1024 bytes");
  // An expression within the bound whose kept text, with the zone, is not.
  std::string minutes = "0";
  // "0" followed by 500 copies of ",0" is 1001 bytes, and the five fields make 1009. "
  // America/New_York" adds 17 bytes, for 1026, which is past 1024. " UTC" adds only 4, for 1013,
  // which fits. So the bound applies to the kept text including the zone, not just the expression.
  for (int i = 0; i < 500; ++i) minutes += ",0";
  Repeat with_zone = Cron(minutes + " * * * *", Load("America/New_York"));
  EXPECT_TRUE(Is(with_zone.Err(), ErrResourceLimit));
  EXPECT_TRUE(Cron(minutes + " * * * *", Zone::UTC()).String().ends_with(" * * * * UTC"));
}

TEST(CronTest, ZonesNeedNames) {
  // Both a default Zone and the local zone are refused, because a kept text must name its zone so
  // it can be reloaded later.
  for (const Zone& z : {Zone(), Zone::Local()}) {
    Repeat r = Cron("@daily", z);
    EXPECT_TRUE(Is(r.Err(), ErrInvalidRequest));
    EXPECT_THAT(r.Err().Text(), HasSubstr("a zone needs a name"));
  }
  // Unknown names, relative or absolute paths, and empty path segments all fail to load, with the
  // name echoed in the error.
  for (std::string_view bad : {"Nowhere/Land", "../../etc/passwd", "/etc/localtime", "America//New_York"}) {
    auto z = Zone::Load(bad);
    ASSERT_FALSE(z.has_value()) << bad;
    EXPECT_EQ(z.error().Text(), "unknown time zone " + std::string(bad));
  }
  // An empty name loads UTC. "Local" loads a zone named "Local", which Cron and ParseRepeat then
  // refuse.
  EXPECT_EQ(Load("").Name(), "UTC");
  EXPECT_EQ(Load("Local").Name(), "Local");
}

TEST(CronTest, Runs) {
  struct Case {
    std::string expression;
    std::string zone;
    Time from;
    std::vector<std::string> runs;
  } cases[] = {
      // Steps from "*", from a single value (to the field's end) and in a range.
      {"*/15 * * * *", "UTC", At(2025, 1, 1, 0, 0),
       {"2025-01-01T00:15:00Z", "2025-01-01T00:30:00Z", "2025-01-01T00:45:00Z", "2025-01-01T01:00:00Z"}},
      {"5/15 * * * *", "UTC", At(2025, 1, 1, 0, 0),
       {"2025-01-01T00:05:00Z", "2025-01-01T00:20:00Z", "2025-01-01T00:35:00Z", "2025-01-01T00:50:00Z",
        "2025-01-01T01:05:00Z"}},
      {"10-50/20 * * * *", "UTC", At(2025, 1, 1, 0, 0),
       {"2025-01-01T00:10:00Z", "2025-01-01T00:30:00Z", "2025-01-01T00:50:00Z", "2025-01-01T01:10:00Z"}},
      // Seconds are ignored; the search starts at the next minute, across
      // the end of an hour and of a year.
      {"* * * * *", "UTC", At(2025, 1, 1, 10, 59, 30), {"2025-01-01T11:00:00Z", "2025-01-01T11:01:00Z"}},
      {"59 23 31 12 *", "UTC", At(2025, 12, 31, 23, 59), {"2026-12-31T23:59:00Z"}},
      // Day of the month and weekday: either when both are restricted.
      {"0 0 13 * 5", "UTC", At(2025, 1, 1, 0, 0),
       {"2025-01-03T00:00:00Z", "2025-01-10T00:00:00Z", "2025-01-13T00:00:00Z", "2025-01-17T00:00:00Z"}},
      {"0 0 13 * *", "UTC", At(2025, 1, 1, 0, 0),
       {"2025-01-13T00:00:00Z", "2025-02-13T00:00:00Z", "2025-03-13T00:00:00Z"}},
      {"0 0 * * 5", "UTC", At(2025, 1, 1, 0, 0),
       {"2025-01-03T00:00:00Z", "2025-01-10T00:00:00Z", "2025-01-17T00:00:00Z"}},
      {"0 0 */2 * 5", "UTC", At(2025, 1, 1, 0, 0),
       {"2025-01-03T00:00:00Z", "2025-01-05T00:00:00Z", "2025-01-07T00:00:00Z", "2025-01-09T00:00:00Z",
        "2025-01-10T00:00:00Z"}},
      // Sunday as 7, as 0 and by name.
      {"0 0 * * 7", "UTC", At(2025, 1, 1, 0, 0), {"2025-01-05T00:00:00Z", "2025-01-12T00:00:00Z"}},
      {"0 0 * * sun", "UTC", At(2025, 1, 1, 0, 0), {"2025-01-05T00:00:00Z", "2025-01-12T00:00:00Z"}},
      {"0 0 * * Sat-7", "UTC", At(2025, 1, 1, 0, 0), {"2025-01-04T00:00:00Z", "2025-01-05T00:00:00Z"}},
      // Month names, a leap day years away.
      {"0 12 1 jan,JUL *", "UTC", At(2025, 1, 1, 12, 0), {"2025-07-01T12:00:00Z", "2026-01-01T12:00:00Z"}},
      {"0 0 29 2 *", "UTC", At(2025, 3, 1, 0, 0), {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      // A zone's offset: 09:00 in Berlin is 08:00 UTC in winter, 07:00 in summer.
      {"0 9 * * MON-FRI", "Europe/Berlin", At(2025, 3, 28, 12, 0),
       {"2025-03-31T07:00:00Z", "2025-04-01T07:00:00Z"}},
      // New York springs forward on 9 March 2025 (02:00 EST -> 03:00 EDT):
      // 02:30 that day runs once, at the jump, and at 02:30 the next day.
      {"30 2 * * *", "America/New_York", At(2025, 3, 8, 12, 0),
       {"2025-03-09T07:00:00Z", "2025-03-10T06:30:00Z"}},
      {"30 * * * *", "America/New_York", At(2025, 3, 9, 5, 0),
       {"2025-03-09T05:30:00Z", "2025-03-09T06:30:00Z", "2025-03-09T07:00:00Z", "2025-03-09T07:30:00Z"}},
      // Times inside the gap collapse onto the jump and run there once.
      {"0,15,30,45 2 * * *", "America/New_York", At(2025, 3, 9, 5, 0),
       {"2025-03-09T07:00:00Z", "2025-03-10T06:00:00Z"}},
      // New York falls back on 2 November 2025 (02:00 EDT -> 01:00 EST): 01:30
      // occurs twice and runs once.
      {"30 1 * * *", "America/New_York", At(2025, 11, 1, 12, 0),
       {"2025-11-02T05:30:00Z", "2025-11-03T06:30:00Z"}},
      {"30 * * * *", "America/New_York", At(2025, 11, 2, 4, 0),
       {"2025-11-02T04:30:00Z", "2025-11-02T05:30:00Z", "2025-11-02T07:30:00Z", "2025-11-02T08:30:00Z"}},
  };
  // The New York cases trace the clock changes. "30 * * * *" from 04:00Z on 2 November gives 00:30
  // EDT (04:30Z) and 01:30 EDT (05:30Z). It skips the second 01:30, which is 06:30Z in EST, and
  // then gives 02:30 EST (07:30Z).
  for (const Case& c : cases) {
    Repeat r = Cron(c.expression, Load(c.zone));
    ASSERT_FALSE(r.Err()) << c.expression << ": " << r.Err().Text();
    // Asking for exactly as many runs as are expected makes both an early stop and an extra run
    // show up in the comparison.
    EXPECT_THAT(Runs(r, c.from, static_cast<int>(c.runs.size())), ElementsAreArray(c.runs))
        << c.expression << " in " << c.zone << " from " << c.from.RFC3339();
  }
}

TEST(CronTest, SearchHorizon) {
  // 2100 is not a leap year in the Gregorian calendar, so after 29 February 2096 the next one is
  // in 2104. That is beyond the span the search covers.
  Repeat leap = Cron("0 0 29 2 *", Zone::UTC());
  ASSERT_FALSE(leap.Err());
  // From 2096-03-01 the next leap day is in 2104, past the search's six years.
  EXPECT_FALSE(leap.Next(At(2096, 3, 1, 0, 0)));
  // Outside the calendar's years there is no run at all.
  Repeat daily = Cron("@daily", Zone::UTC());
  // From noon on the calendar's last day there is no later midnight, and a default Time is outside
  // the calendar. Nine years earlier the search still finds a run.
  EXPECT_FALSE(daily.Next(At(9999, 12, 31, 12, 0)));
  EXPECT_FALSE(daily.Next(Time()));
  EXPECT_TRUE(daily.Next(At(9990, 1, 1, 0, 0)));

  // Callers that need a time get a clear error instead.
  auto none = leap.After(At(2096, 3, 1, 0, 0));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrInvalidRequest));
  EXPECT_EQ(none.error().Text(),
            "invalid request: jobs: repeat \"0 0 29 2 * UTC\" has no run within 5 years after "
            "2096-03-01 00:00:00 +0000 UTC");
  EXPECT_EQ(leap.After(At(2025, 3, 1, 0, 0)), At(2028, 2, 29, 0, 0));
  // After also reports an Every that failed construction, and a default Repeat, as invalid
  // requests rather than as times.
  EXPECT_TRUE(Is(Every(std::chrono::milliseconds(1)).After(At(2025, 1, 1, 0, 0)).error(), ErrInvalidRequest));
  EXPECT_TRUE(Is(Repeat().After(At(2025, 1, 1, 0, 0)).error(), ErrInvalidRequest));
}

// Each interval is printed in the largest unit that divides it evenly. For example, 60 minutes
// prints as "1h", but 90 minutes stays "90m" and 1500 ms stays "1500ms".
TEST(EveryTest, TextsAndRuns) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    Duration every;
    std::string text;
  } cases[] = {
      {std::chrono::hours(2), "@every 2h"},   {seconds(90), "@every 90s"},
      {milliseconds(1500), "@every 1500ms"}, {std::chrono::minutes(60), "@every 1h"},
      {seconds(1), "@every 1s"},             {std::chrono::minutes(90), "@every 90m"},
      {Duration(1'000'500'000), "@every 1000ms"},
  };
  for (const Case& c : cases) {
    Repeat r = Every(c.every);
    EXPECT_FALSE(r.Err());
    EXPECT_EQ(r.String(), c.text);
    EXPECT_FALSE(r.IsCron());
  }

  Repeat r = Every(seconds(90));
  // Every runs at multiples of the interval counted from the Unix epoch, not from the start time.
  // From 60 s past the epoch, the next multiples of 90 s are 90 s and 180 s, which are 00:01:30
  // and 00:03:00.
  EXPECT_THAT(Runs(r, At(1970, 1, 1, 0, 1, 0), 2), ElementsAreArray({"1970-01-01T00:01:30Z", "1970-01-01T00:03:00Z"}));
  // 2025-01-01T00:00:00Z is 1735689600 s, exactly 19285440 × 90 s, so 00:01:30 is itself a
  // multiple. Because Next is strictly after its start, it skips to 00:03:00.
  EXPECT_EQ(r.Next(At(2025, 1, 1, 0, 1, 30)), At(2025, 1, 1, 0, 3, 0));

  // Intervals under one second are refused when the Repeat is built, and a refused Every has no
  // runs.
  Repeat short_one = Every(milliseconds(999));
  EXPECT_TRUE(Is(short_one.Err(), ErrInvalidRequest));
  EXPECT_EQ(short_one.Err().Text(), "invalid request: jobs: Every(999ms): at least a second");
  EXPECT_FALSE(short_one.Next(At(2025, 1, 1, 0, 0)));
  // Far in the future the next multiple does not fit: no run rather than a wrap.
  EXPECT_FALSE(Every(std::chrono::hours(1'000'000)).Next(Time::UnixMilli(INT64_MAX - 1)));
}

TEST(ParseRepeatTest, KeptTexts) {
  // Each kept text parses back to a Repeat whose String() is byte-for-byte the same. This round
  // trip is what lets stored texts be compared for equality.
  for (std::string_view text : {"0 9 * * MON-FRI Europe/Berlin", "@every 90s", "@every 1500ms", "0 0 * * * UTC",
                                "30 2 * * * America/New_York", "@every 2h"}) {
    auto r = ParseRepeat(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().Text();
    EXPECT_EQ(r->String(), text);
  }

  struct Case {
    std::string kept;
    std::string text;
    bool corrupt;  // ErrCorruptData, or the zone loader's error alone
  } cases[] = {
      {"@every 0s", R"(corrupt data: jobs: a kept repeat "@every 0s": an interval of "0s")", true},
      {"@every 5d", R"(corrupt data: jobs: a kept repeat "@every 5d": an interval of "5d")", true},
      {"@every ms", R"(corrupt data: jobs: a kept repeat "@every ms": an interval of "ms")", true},
      {"@every 9999999999h",
       R"(corrupt data: jobs: a kept repeat "@every 9999999999h": the interval of "9999999999h" is longer than the largest span)",
       true},
      {"@every 500ms",
       R"(corrupt data: jobs: a kept repeat "@every 500ms": invalid request: jobs: Every(500ms): at least a second)",
       true},
      {"@hourly", R"(corrupt data: jobs: a kept repeat "@hourly" has no zone)", true},
      {"0 0 * * * Nowhere/Land", R"(jobs: a kept repeat "0 0 * * * Nowhere/Land": unknown time zone Nowhere/Land)",
       false},
  };
  // Bad interval units, zero, overflow and a missing zone are ErrCorruptData. An unknown zone
  // carries only the zone loader's error under a "kept repeat" prefix, so it is not counted as
  // corrupt.
  for (const Case& c : cases) {
    auto r = ParseRepeat(c.kept);
    ASSERT_FALSE(r.has_value()) << c.kept;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(Is(r.error(), ErrCorruptData), c.corrupt) << c.kept;
  }
  // The 1024-byte bound applies to stored texts as well, but there it reports corrupt data rather
  // than a resource limit.
  auto long_one = ParseRepeat(std::string(1025, 'x'));
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(long_one.error().Text(), "corrupt data: jobs: a kept repeat exceeds 1024 bytes");
  // A kept cron text in the local zone is refused as Cron refuses it.
  auto local = ParseRepeat("0 0 * * * Local");
  ASSERT_FALSE(local.has_value());
  EXPECT_TRUE(Is(local.error(), ErrInvalidRequest));
}

TEST(RepeatCacheTest, BoundedAndFailuresNotKept) {
  // The cache holds at most three parsed texts. Five distinct texts are asked for, and each must
  // still parse correctly even after entries have been dropped.
  RepeatCache cache(3);
  for (int minute = 0; minute < 5; ++minute) {
    const std::string text = std::to_string(minute) + " * * * * UTC";
    auto r = cache.Of(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->String(), text);
  }
  EXPECT_EQ(cache.size(), 3u);
  // Asking for a text that fails twice leaves the size unchanged, so a failed parse is not stored
  // in the cache.
  EXPECT_FALSE(cache.Of("@every 0s").has_value());
  EXPECT_FALSE(cache.Of("@every 0s").has_value());
  EXPECT_EQ(cache.size(), 3u);
  // The last of the five texts still gives the right run: minute 4 after 00:00 is 00:04.
  auto again = cache.Of("4 * * * * UTC");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Next(At(2025, 1, 1, 0, 0)), At(2025, 1, 1, 0, 4));
}

TEST(RepeatCacheTest, SharedByThreads) {
  // Four threads share twelve distinct texts through a cache bound at eight, so entries are added
  // and dropped concurrently while the size must stay within the bound.
  RepeatCache cache(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = std::to_string((i + t) % 12) + " 9 * * * America/New_York";
        auto r = cache.Of(text);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->String(), text);
        EXPECT_TRUE(r->Next(At(2025, 6, 1, 0, 0)));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 8u);
}

}  // namespace
}  // namespace quernhold::jobs
