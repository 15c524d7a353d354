// Maintenance: failed jobs past KeepFailed, done keys past their time and
// key rows that name no job, removed in bounded batches, one pass at a time.
#include <gtest/gtest.h>

#include <thread>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/maintenance.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;

class MaintenanceTest : public testing::JobsFixture {
 protected:
  // Opens the queue with the given KeepFailed and returns its row id, or -1 if the open failed.
  std::int64_t QueueID(std::string_view name, Duration keep_failed = 1h) {
    auto q = OpenQueue<std::string>(ctx_, *jobs_, name, KeepFailed(keep_failed));
    EXPECT_TRUE(q) << q.error().Text();
    return q ? q->state()->id : -1;
  }
  // n failed jobs of the queue with ids from first, failed at `failed`.
  void AddFailed(std::int64_t queue, std::int64_t first, std::int64_t n, std::int64_t failed) {
    // The recursive CTE yields the ids first to first+n-1. Each gets a failed row at time failed,
    // with no spill.
    ASSERT_FALSE(Exec("with recursive i(n) as (select ?2 union all select n + 1 from i where n < ?2 + ?3 - 1) "
                      "insert into _quernhold_jobs_failed (queue, id, at, attempt, failed, error) select ?1, n, 0, 1, "
                      "?4, 'boom' from i",
                      {queue, first, n, failed}));
  }
  void AddOrphanKeys(std::int64_t queue, std::int64_t n) {
    // Keys are zero-padded to six digits, so their text order matches their numeric order. Each
    // key names next 1 and id n, and no job row has these, so every key starts as an orphan.
    ASSERT_FALSE(Exec("with recursive i(n) as (select 1 union all select n + 1 from i where n < ?2) insert into "
                      "_quernhold_jobs_keys (queue, key, next, id) select ?1, printf('key-%06d', n), 1, n from i",
                      {queue, n}));
  }
};

TEST_F(MaintenanceTest, FailedJobsPastKeepFailedGoWithTheirSpilledValues) {
  const std::int64_t q = QueueID("mail", 1h);
  // With KeepFailed at 1h, the cut is now minus 3,600,000 ms. Rows with failed <= cut are removed.
  const std::int64_t cut = NowMs() - 3'600'000;
  AddFailed(q, 1, 1, cut);      // exactly KeepFailed old: removed
  AddFailed(q, 2, 1, cut + 1);  // a millisecond younger: kept
  ASSERT_FALSE(Exec("update _quernhold_jobs_failed set spill = 1 where id = 1"));
  // Only row 1 refers to spill 1, so spilled row 2 belongs to no removed job and stays.
  ASSERT_FALSE(Exec("insert into _quernhold_jobs_spilled (id, value) values (1, x'00'), (2, x'00')"));
  Maintained m = jobs_->Maintain(ctx_);
  ASSERT_FALSE(m.Err) << m.Err.Text();
  EXPECT_EQ(m.FailedJobs, 1);
  EXPECT_EQ(Int("select id from _quernhold_jobs_failed"), 2);
  EXPECT_EQ(Int("select id from _quernhold_jobs_spilled"), 2);
}

// A pass runs at most 10 batches of 10,000 per queue. big loses 100,000 and keeps 50,000. small
// loses its 25,000 in three batches, the last one short.
TEST_F(MaintenanceTest, BatchesBoundAPass) {
  const std::int64_t q = QueueID("big");
  const std::int64_t small = QueueID("small");
  AddFailed(q, 1, 150'000, 0);
  AddFailed(small, 1, 25'000, 0);
  Maintained first = jobs_->Maintain(ctx_);
  ASSERT_FALSE(first.Err);
  EXPECT_EQ(first.FailedJobs, 100'000 + 25'000);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_failed"), 50'000);
  // The remaining 50,000 go in five full batches, and a sixth batch finds nothing.
  Maintained second = jobs_->Maintain(ctx_);
  EXPECT_EQ(second.FailedJobs, 50'000);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_failed"), 0);
}

// Done keys of every queue are removed once until <= now. a (now - 5) and b (now) go, and c (now +
// 1) stays.
TEST_F(MaintenanceTest, DoneKeysOfEveryQueueAtTheirTime) {
  ASSERT_FALSE(Exec("insert into _quernhold_jobs_queues (id, name, kind) values (50, 'unopened', 'queue')"));
  ASSERT_FALSE(Exec("insert into _quernhold_jobs_done (queue, key, until) values (50, 'a', ?1), (50, 'b', ?2), "
                    "(50, 'c', ?3)",
                    {NowMs() - 5, NowMs(), NowMs() + 1}));
  // Failed jobs of a queue not opened since the store opened stay.
  AddFailed(50, 1, 3, 0);
  Maintained m = jobs_->Maintain(ctx_);
  ASSERT_FALSE(m.Err);
  EXPECT_EQ(m.DoneKeys, 2);
  EXPECT_EQ(m.FailedJobs, 0);
  EXPECT_EQ(Text("select key from _quernhold_jobs_done"), "c");
}

TEST_F(MaintenanceTest, KeyRowsThatNameNoJobAreSwept) {
  const std::int64_t q = QueueID("keys");
  // 25,000 keys are swept in batches of 10,000, 10,000 and 5,000. The short last batch clears
  // keys_after.
  AddOrphanKeys(q, 25'000);
  // Two key rows name live jobs: never deleted.
  ASSERT_FALSE(Exec("insert into _quernhold_jobs (queue, next, id, key, at, attempt) values (?1, 1, 7, 'key-000007', "
                    "1, 0), (?1, 1, 24999, 'key-024999', 1, 0)",
                    {q}));
  Maintained m = jobs_->Maintain(ctx_);
  ASSERT_FALSE(m.Err);
  EXPECT_EQ(m.OrphanKeys, 24'998);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_keys"), 2);
  auto queues = state().OpenQueues();
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0]->keys_after, "");
}

TEST_F(MaintenanceTest, TheSweepResumesWhereAPassStopped) {
  const std::int64_t q = QueueID("keys");
  // The pass stops after 10 full batches with the cursor at that pass's greatest key, key-100000.
  // The next pass removes the last 5,000 in a short batch and resets the cursor.
  AddOrphanKeys(q, 105'000);
  Maintained first = jobs_->Maintain(ctx_);
  EXPECT_EQ(first.OrphanKeys, 100'000);
  EXPECT_EQ(state().OpenQueues()[0]->keys_after, "key-100000");
  Maintained second = jobs_->Maintain(ctx_);
  EXPECT_EQ(second.OrphanKeys, 5'000);
  EXPECT_EQ(state().OpenQueues()[0]->keys_after, "");
}

TEST_F(MaintenanceTest, NothingToDoIsLoggedInTheBackground) {
  // An empty store still logs the debug line with zero counts.
  ASSERT_FALSE(detail::MaintainInBackground(ctx_, state()));
  auto line = log_->Find("maintenance finished");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, LogLevel::Debug);
  EXPECT_EQ(line->Text("failed_jobs_removed"), "0");
  EXPECT_EQ(line->Text("done_keys_removed"), "0");
  EXPECT_EQ(line->Text("orphan_keys_removed"), "0");
  EXPECT_EQ(line->Text("failed"), "false");
  EXPECT_EQ(line->Text("engine"), "jobs");
  EXPECT_TRUE(line->Find("duration"));

  // A job store that closed before its root store has nothing to maintain.
  ASSERT_FALSE(jobs_->Close(ctx_));
  // Maintain now returns ErrStoreClosed. MaintainInBackground turns that into no error only while
  // the life gate is closed.
  EXPECT_FALSE(detail::MaintainInBackground(ctx_, state()));
  EXPECT_TRUE(Is(jobs_->Maintain(ctx_).Err, ErrStoreClosed));
}

TEST_F(MaintenanceTest, OnePassAtATime) {
  // A pass holds the token: a call whose context ends while it waits gets
  // the context's error and does nothing.
  ASSERT_FALSE(state().maintenance.Acquire(ctx_));
  auto [waiting, cancel] = WithTimeout(ctx_, 20ms);
  EXPECT_TRUE(Is(jobs_->Maintain(waiting).Err, ErrDeadlineExceeded));
  state().maintenance.Release();

  const std::int64_t q = QueueID("mail");
  AddFailed(q, 1, 30'000, 0);
  Maintained a, b;
  // The token lets only one pass run at a time. Between them, the two passes must remove all
  // 30,000 rows, with neither pass failing.
  std::thread other([&] { a = jobs_->Maintain(ctx_); });
  b = jobs_->Maintain(ctx_);
  other.join();
  ASSERT_FALSE(a.Err);
  ASSERT_FALSE(b.Err);
  EXPECT_EQ(a.FailedJobs + b.FailedJobs, 30'000);
}

}  // namespace
}  // namespace quernhold::jobs
