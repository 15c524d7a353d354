// The queue alarm: when a claim is worth making, and how long loops sleep.
#include <gtest/gtest.h>

#include <thread>

#include "quernhold/jobs/alarm.h"

namespace quernhold::jobs {
namespace {

using std::chrono::milliseconds;

TEST(AlarmTest, NewAlarmIsDueThenSleepsUntilLowered) {
  Alarm alarm;
  const std::int64_t now = 1'000'000;
  EXPECT_TRUE(alarm.Due(now));
  auto read = alarm.Rung(now);
  ASSERT_TRUE(read.has_value());
  alarm.Set(std::move(*read), 0);  // found nothing and no lease
  EXPECT_FALSE(alarm.Due(now));
  EXPECT_FALSE(alarm.Rung(now).has_value());
  auto [changed, span] = alarm.Wait(now);
  EXPECT_EQ(span, milliseconds(60'000));

  // Lowering to a past time makes it due and wakes every waiter.
  std::thread waiter([signal = changed] { signal->Wait(); });
  alarm.Lower(now - 5);
  waiter.join();
  EXPECT_TRUE(changed->Fired());
  EXPECT_TRUE(alarm.Due(now));
  EXPECT_EQ(alarm.Wait(now).second, milliseconds(0));
}

TEST(AlarmTest, SpansAndLoweringDuringARead) {
  struct Case {
    std::int64_t next;     // the claim step's answer
    std::int64_t lowered;  // lowered while it was in flight; 0: not
    std::int64_t span_ms;  // Wait's span at now = 1000
  } cases[] = {
      {0, 0, 60'000},       // nothing known
      {1500, 0, 500},       // due in half a second
      {100'000, 0, 60'000}, // at most a minute
      {100'000, 1200, 200}, // the lowered time survives the answer
      {1100, 5000, 100},    // a later lowering does not raise it
      {INT64_MAX - 1, 0, 60'000},
  };
  for (const Case& c : cases) {
    Alarm alarm;
    auto read = alarm.Rung(1000);
    ASSERT_TRUE(read.has_value());
    if (c.lowered) alarm.Lower(c.lowered);
    alarm.Set(std::move(*read), c.next);
    EXPECT_EQ(alarm.Wait(1000).second, milliseconds(c.span_ms)) << c.next << " " << c.lowered;
  }
  // Far in the past, the span stays within bounds.
  Alarm alarm;
  auto read = alarm.Rung(0);
  alarm.Set(std::move(*read), INT64_MAX - 1);
  EXPECT_EQ(alarm.Wait(INT64_MIN).second, milliseconds(60'000));
}

TEST(AlarmTest, ForgottenAndDroppedReadsLeaveItDue) {
  Alarm alarm;
  {
    auto read = alarm.Rung(10);
    ASSERT_TRUE(read.has_value());
    alarm.Forget(std::move(*read));
  }
  EXPECT_TRUE(alarm.Due(10));
  { auto dropped = alarm.Rung(10); }  // a claim step that failed on its way
  EXPECT_TRUE(alarm.Due(10));
  auto read = alarm.Rung(10);
  alarm.Set(std::move(*read), 50);
  EXPECT_FALSE(alarm.Due(10));
  EXPECT_TRUE(alarm.Due(50));
}

TEST(AlarmTest, ConcurrentLowerAndReads) {
  Alarm alarm;
  std::thread lowerer([&] {
    for (int i = 0; i < 2000; ++i) alarm.Lower(500 - i % 7);
  });
  for (int i = 0; i < 2000; ++i) {
    if (auto read = alarm.Rung(1000)) alarm.Set(std::move(*read), 2000);
    (void)alarm.Wait(1000);
  }
  lowerer.join();
  alarm.Lower(0);
  EXPECT_TRUE(alarm.Due(0));
}

}  // namespace
}  // namespace quernhold::jobs
