// Schedules: one repeating job keyed by the schedule's name, moved to a new
// repeat, left alone under a live lease, and made again after it failed.
#include <gtest/gtest.h>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;

class ScheduleTest : public testing::JobsFixture {
 protected:
  std::int64_t JobCount() { return Int("select count(*) from _quernhold_jobs"); }
  std::int64_t JobNext() { return Int("select next from _quernhold_jobs where key = 'nightly'"); }
  std::string JobRepeat() { return Text("select repeat from _quernhold_jobs where key = 'nightly'"); }
  std::int64_t KeyNext() { return Int("select next from _quernhold_jobs_keys where key = 'nightly'"); }
  // The next multiple of the interval after now.
  std::int64_t NextOf(std::int64_t every_ms) { return (NowMs() / every_ms + 1) * every_ms; }
};

TEST_F(ScheduleTest, KeepsOneJobUnderItsName) {
  auto s = OpenSchedule(ctx_, *jobs_, "nightly", Every(1h));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(JobCount(), 1);
  EXPECT_EQ(JobNext(), NextOf(3'600'000));
  EXPECT_EQ(Int("select at from _quernhold_jobs where key = 'nightly'"), JobNext());
  EXPECT_EQ(Int("select attempt from _quernhold_jobs where key = 'nightly'"), 0);
  EXPECT_EQ(JobRepeat(), "@every 1h");
  EXPECT_EQ(Text("select cast(value as text) from _quernhold_jobs where key = 'nightly'"), "{}");
  EXPECT_EQ(KeyNext(), JobNext());
  EXPECT_EQ(Int("select waiting from _quernhold_jobs_queues where name = 'nightly'"), 1);
  EXPECT_EQ(Text("select kind from _quernhold_jobs_queues where name = 'nightly'"), "schedule");
  const std::int64_t id = Int("select id from _quernhold_jobs");

  // The same text again, even in a later hour, changes nothing.
  clock_.Advance(2h);
  ASSERT_TRUE(OpenSchedule(ctx_, *jobs_, "nightly", Every(1h)));
  EXPECT_EQ(Int("select id from _quernhold_jobs"), id);
  EXPECT_EQ(JobCount(), 1);

  // A new text moves the waiting job and its key row.
  Reopen();
  auto moved = OpenSchedule(ctx_, *jobs_, "nightly", Every(24h));
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(JobCount(), 1);
  EXPECT_EQ(Int("select id from _quernhold_jobs"), id);
  EXPECT_EQ(JobRepeat(), "@every 24h");
  EXPECT_EQ(JobNext(), NextOf(86'400'000));
  EXPECT_EQ(Int("select at from _quernhold_jobs"), JobNext());
  EXPECT_EQ(KeyNext(), JobNext());
}

TEST_F(ScheduleTest, KeepingTheRepeatLowersTheAlarm) {
  auto s = OpenSchedule(ctx_, *jobs_, "nightly", Every(1h));
  ASSERT_TRUE(s);
  auto read = s->state()->alarm.Rung(NowMs());
  ASSERT_TRUE(read);
  s->state()->alarm.Set(std::move(*read), 0);  // nothing known to be due
  ASSERT_FALSE(s->state()->alarm.Due(NowMs() + std::int64_t{100} * 86'400'000));
  ASSERT_TRUE(OpenSchedule(ctx_, *jobs_, "nightly", Every(2h)));
  EXPECT_FALSE(s->state()->alarm.Due(JobNext() - 1));
  EXPECT_TRUE(s->state()->alarm.Due(JobNext()));
}

TEST_F(ScheduleTest, AJobUnderALiveLeaseOnlyTakesTheNewText) {
  ASSERT_TRUE(OpenSchedule(ctx_, *jobs_, "nightly", Every(1h)));
  const std::int64_t next = JobNext();
  ASSERT_FALSE(Exec("insert into _quernhold_jobs_leases (id, queue, next, attempt, until) select id, queue, next, 1, "
                    "?1 from _quernhold_jobs",
                    {NowMs() + 30'000}));
  // Another open of an open schedule with equal options keeps its repeat again.
  ASSERT_TRUE(OpenSchedule(ctx_, *jobs_, "nightly", Every(2h)));
  EXPECT_EQ(JobRepeat(), "@every 2h");
  EXPECT_EQ(JobNext(), next);
  EXPECT_EQ(KeyNext(), next);

  // A lease that has ended no longer holds the job in place.
  clock_.Advance(31s);
  ASSERT_TRUE(OpenSchedule(ctx_, *jobs_, "nightly", Every(3h)));
  EXPECT_EQ(JobRepeat(), "@every 3h");
  EXPECT_EQ(JobNext(), NextOf(3 * 3'600'000));
}

TEST_F(ScheduleTest, AJobThatFailedIsMadeAgainAndMayFailAgain) {
  auto s = OpenSchedule(ctx_, *jobs_, "nightly", Every(1h));
  ASSERT_TRUE(s);
  const std::int64_t queue = s->state()->id;
  ASSERT_FALSE(FailForGood(queue, "nightly"));
  EXPECT_EQ(JobCount(), 0);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_failed"), 1);

  // The schedule makes its job again, dropping the failed one under its key...
  Reopen();
  ASSERT_TRUE(OpenSchedule(ctx_, *jobs_, "nightly", Every(1h)));
  EXPECT_EQ(JobCount(), 1);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_failed"), 0);
  // ...so that the new job can fail for good too.
  EXPECT_FALSE(FailForGood(queue, "nightly"));
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_failed where key = 'nightly'"), 1);
  Reopen();
  ASSERT_TRUE(OpenSchedule(ctx_, *jobs_, "nightly", Every(1h)));
  EXPECT_EQ(JobCount(), 1);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_failed"), 0);
}

TEST_F(ScheduleTest, RefusalsAreNamed) {
  // A repeat's construction error fails the call as it is.
  auto bad = OpenSchedule(ctx_, *jobs_, "nightly", Every(1ms));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidRequest));
  EXPECT_EQ(As<JobError>(bad.error()), nullptr);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_queues"), 0);

  auto none = OpenSchedule(ctx_, *jobs_, "nightly", Repeat());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrInvalidRequest));

  // No room for the job: the waiting limit, named by the schedule's key; the
  // schedule stays open.
  ASSERT_TRUE(OpenSchedule(ctx_, *jobs_, "roomless", Every(1h), MaxWaiting(1)));
  ASSERT_FALSE(FailForGood(Int("select id from _quernhold_jobs_queues where name = 'roomless'"), "roomless"));
  ASSERT_FALSE(Exec("insert into _quernhold_jobs (queue, next, id, at, attempt) select id, 1, 999998, 1, 0 from "
                    "_quernhold_jobs_queues where name = 'roomless'"));
  auto limited = OpenSchedule(ctx_, *jobs_, "roomless", Every(2h), MaxWaiting(1));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), ErrResourceLimit));
  const JobError* named = As<JobError>(limited.error());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->Queue, "roomless");
  EXPECT_EQ(named->Key, "roomless");
  EXPECT_EQ(limited.error().Text(),
            "jobs: queue \"roomless\", key \"roomless\": jobs: queue holds 1 jobs, its MaxWaiting");
  // The refused write changed nothing: the failed job is still kept.
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_failed where key = 'roomless'"), 1);
}

}  // namespace
}  // namespace quernhold::jobs
