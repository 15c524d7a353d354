// Enqueue, Update and Cancel: alone, under keys in every state, inside a
// transaction and as changes of an SQL batch.
#include <gtest/gtest.h>

#include <string>

#include "quernhold/internal/sqlite/database.h"
#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;
using testing::kStart;
namespace sq = internal::sqlite;

// Gives an empty Error when the call succeeded and its error otherwise, so Cancel's Result fits
// the Refusals table beside plain Errors.
Error ErrOf(const Result<bool>& r) { return r ? Error() : r.error(); }

class EnqueueTest : public testing::JobsFixture {
 protected:
  // Opens queue "q" on the fixture's store with the given options, reporting a failed open with
  // its text.
  Queue<std::string> Open(auto... opts) {
    auto q = OpenQueue<std::string>(ctx_, *jobs_, "q", opts...);
    EXPECT_TRUE(q) << q.error().Text();
    return *q;
  }
  std::int64_t Jobs() { return Int("select count(*) from _quernhold_jobs"); }
  // The join requires the key row's queue, next and id to all match the job's, so this checks that
  // key row and job agree.
  std::int64_t NextOf(std::string_view key) {
    return Int("select j.next from _quernhold_jobs_keys k join _quernhold_jobs j on j.queue = k.queue and "
               "j.next = k.next and j.id = k.id where k.key = ?1",
               {key});
  }
  // A live lease on the keyed job, as a claim leaves it.
  void Lease(std::string_view key) {
    // Copies id, queue and next from the key row with attempt 1 and an until one minute past
    // NowMs.
    ASSERT_FALSE(Exec("insert into _quernhold_jobs_leases (id, queue, next, attempt, until) select id, queue, next, 1, "
                      "?2 from _quernhold_jobs_keys where key = ?1",
                      {key, NowMs() + 60'000}));
  }
};

// Repeated keyed enqueues keep one job and its first value. A later time (ten+1s) leaves next at
// kStart+10,000, while an earlier one (ten−5s) moves both next and at to kStart+5,000. An unkeyed
// After(-5s) is due 5,000 ms before kStart.
TEST_F(EnqueueTest, KeyedEnqueueMovesAWaitingJobOnlyEarlier) {
  auto q = Open();
  const Time ten = Time::UnixMilli(kStart + 10'000);
  ASSERT_FALSE(q.Enqueue(ctx_, "v1", Key("k"), At(ten)));
  ASSERT_FALSE(q.Enqueue(ctx_, "v2", Key("k"), At(ten.Add(1s))));
  EXPECT_EQ(NextOf("k"), kStart + 10'000);
  ASSERT_FALSE(q.Enqueue(ctx_, "v3", Key("k"), At(ten.Add(-5s))));
  EXPECT_EQ(NextOf("k"), kStart + 5'000);
  EXPECT_EQ(Int("select at from _quernhold_jobs"), kStart + 5'000);
  EXPECT_EQ(Text("select value from _quernhold_jobs"), "v1");
  EXPECT_EQ(Jobs(), 1);

  ASSERT_FALSE(q.Enqueue(ctx_, "plain", After(-5s)));
  EXPECT_EQ(Int("select next from _quernhold_jobs where key is null"), kStart - 5'000);
}

// On a leased key the again column takes the earliest requested time: 10s gives kStart+10,000,
// then 5s lowers it to kStart+5,000 and 20s does not raise it. On the KeepDone queue, the same
// enqueue leaves again null.
TEST_F(EnqueueTest, RunningJobGetsAgainUnlessKeepDone) {
  auto q = Open();
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  Lease("k");
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k"), After(10s)));
  EXPECT_EQ(Int("select again from _quernhold_jobs"), kStart + 10'000);
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k"), After(5s)));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k"), After(20s)));
  EXPECT_EQ(Int("select again from _quernhold_jobs"), kStart + 5'000);

  auto kd = OpenQueue<std::string>(ctx_, *jobs_, "kd", KeepDone(1h));
  ASSERT_TRUE(kd);
  ASSERT_FALSE(kd->Enqueue(ctx_, "v", Key("r")));
  Lease("r");
  ASSERT_FALSE(kd->Enqueue(ctx_, "v", Key("r"), After(-1s)));
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs where key = 'r' and again is null"), 1);
}

TEST_F(EnqueueTest, DoneKeyDropsTheEnqueueUntilItPasses) {
  auto q = OpenQueue<std::string>(ctx_, *jobs_, "kd", KeepDone(1h));
  ASSERT_TRUE(q);
  const std::int64_t queue = q->state()->id;
  // A done row for key k that lasts an hour past now.
  ASSERT_FALSE(Exec("insert into _quernhold_jobs_done (queue, key, until) values (?1, 'k', ?2)",
                    {queue, NowMs() + 3'600'000}));
  ASSERT_FALSE(q->Enqueue(ctx_, "v", Key("k")));
  EXPECT_EQ(Jobs(), 0);
  // Two hours moves the clock past until, so the same enqueue now inserts.
  clock_.Advance(2h);
  ASSERT_FALSE(q->Enqueue(ctx_, "v", Key("k")));
  EXPECT_EQ(Jobs(), 1);
}

TEST_F(EnqueueTest, FailedKeyIsReplacedWithItsSpilledValue) {
  auto q = Open();
  ASSERT_FALSE(q.Enqueue(ctx_, std::string(2000, 'x'), Key("k")));
  ASSERT_FALSE(FailForGood(q.state()->id, "k"));
  // Points the failed row's spill at the spilled row with its own id, so the replacing enqueue
  // must remove both.
  ASSERT_FALSE(Exec("update _quernhold_jobs_failed set spill = id"));
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_spilled"), 1);
  ASSERT_FALSE(q.Enqueue(ctx_, "new", Key("k")));
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_failed"), 0);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_spilled"), 0);
  EXPECT_EQ(Int("select attempt from _quernhold_jobs"), 0);
}

TEST_F(EnqueueTest, MaxWaitingRefusesInsertsOnlyAndLogsOnce) {
  // MaxWaiting(2): a third new job is refused with ErrResourceLimit, yet a keyed enqueue onto
  // existing key "a" still succeeds since it adds no job.
  auto q = Open(MaxWaiting(2));
  ASSERT_FALSE(q.Enqueue(ctx_, "a", Key("a")));
  ASSERT_FALSE(q.Enqueue(ctx_, "b"));
  Error err = q.Enqueue(ctx_, "c");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrResourceLimit));
  ASSERT_NE(As<JobError>(err), nullptr);
  EXPECT_EQ(err.Text(), "jobs: queue \"q\": jobs: queue holds 2 jobs, its MaxWaiting");
  EXPECT_FALSE(q.Enqueue(ctx_, "a2", Key("a"), After(-1s)));
  EXPECT_TRUE(q.Enqueue(ctx_, "d"));
  // A refused job leaves nothing behind, not even inside a transaction that
  // goes on to commit: no spilled value, no key.
  EXPECT_TRUE(q.Enqueue(ctx_, std::string(600, 's'), Key("big")));
  // The callback returns no error, so this transaction commits despite the refusal inside it.
  ASSERT_FALSE(jobs_->Tx(ctx_, [&](Tx& tx) -> Error {
    EXPECT_TRUE(q.WithTx(tx).Enqueue(ctx_, std::string(600, 't'), Key("big")));
    return {};
  }));
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_spilled"), 0);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_keys where key = 'big'"), 0);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs"), 2);
  // Four refusals (c, d and big twice) yield a single log line.
  EXPECT_EQ(log_->Count("a queue past MaxWaiting refused jobs"), 1u);
  auto line = log_->Find(kQuietLimits);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, LogLevel::Warn);
  EXPECT_EQ(line->Text("last"), "2 jobs");
}

TEST_F(EnqueueTest, Refusals) {
  auto q = Open();
  // Each call runs while the array is built, in order, before any check. is refers to the sentinel
  // to match.
  const struct {
    Error err;
    const Error& is;
  } cases[] = {
      {q.Enqueue(ctx_, "v", Every(1min)), ErrInvalidRequest},
      {q.Enqueue(ctx_, "v", Key("")), ErrInvalidRequest},
      {q.Enqueue(ctx_, std::string(1'048'577, 'x')), ErrResourceLimit},
      {q.Update(ctx_, "missing", "v"), ErrStateChanged},
      {ErrOf(q.Cancel(ctx_, std::string(1025, 'k'))), ErrInvalidRequest},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Is(c.err, c.is)) << c.err.Text();
    EXPECT_NE(As<JobError>(c.err), nullptr) << c.err.Text();
  }
  // No refused call inserted a job.
  EXPECT_EQ(Jobs(), 0);
  EXPECT_EQ(cases[0].err.Text(),
            "jobs: queue \"q\": invalid request: jobs: a repeat without a key, which alone could stop it");
}

TEST_F(EnqueueTest, UpdateInEveryState) {
  auto q = Open();
  ASSERT_FALSE(q.Enqueue(ctx_, "v1", Key("k"), After(10s)));
  // Without a time, Update keeps next at kStart+10,000. With After(3s) it moves next and at to
  // kStart+3,000.
  ASSERT_FALSE(q.Update(ctx_, "k", "v2"));
  EXPECT_EQ(Text("select value from _quernhold_jobs"), "v2");
  EXPECT_EQ(NextOf("k"), kStart + 10'000);
  ASSERT_FALSE(q.Update(ctx_, "k", std::string(600, 's'), After(3s)));
  EXPECT_EQ(NextOf("k"), kStart + 3'000);
  EXPECT_EQ(Int("select at from _quernhold_jobs"), kStart + 3'000);
  // The 600-byte value spills into its own row, and the small one removes that row.
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_spilled"), 1);
  ASSERT_FALSE(q.Update(ctx_, "k", "small"));
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_spilled"), 0);

  Lease("k");
  // A running job cannot be updated.
  EXPECT_TRUE(Is(q.Update(ctx_, "k", "v3"), ErrStateChanged));

  ASSERT_FALSE(q.Enqueue(ctx_, "f", Key("f")));
  ASSERT_FALSE(FailForGood(q.state()->id, "f"));
  // Updating a failed key makes it a waiting job with the new value and clears the failed row.
  ASSERT_FALSE(q.Update(ctx_, "f", "again"));
  EXPECT_EQ(Text("select value from _quernhold_jobs where key = 'f'"), "again");
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_failed"), 0);
}

TEST_F(EnqueueTest, CancelRemovesWaitingRunningAndFailed) {
  auto q = Open();
  for (std::string k : {"w", "r", "f"}) ASSERT_FALSE(q.Enqueue(ctx_, std::string(700, 'v'), Key(k)));
  Lease("r");
  ASSERT_FALSE(FailForGood(q.state()->id, "f"));
  for (std::string k : {"w", "r", "f"}) {
    auto gone = q.Cancel(ctx_, k);
    ASSERT_TRUE(gone) << gone.error().Text();
    // Cancel yields true for each of waiting, running and failed.
    EXPECT_TRUE(*gone) << k;
  }
  auto none = q.Cancel(ctx_, "w");
  ASSERT_TRUE(none);
  // A second cancel of w succeeds with false: nothing was removed.
  EXPECT_FALSE(*none);
  EXPECT_EQ(Jobs(), 0);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_leases"), 0);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_keys where key in ('w', 'r')"), 0);
  EXPECT_EQ(Int("select waiting from _quernhold_jobs_queues"), 0);
}

TEST_F(EnqueueTest, TxCommitsOrRollsBackTogether) {
  auto q = Open();
  int signals = 0;
  // Taken before the transactions, so any change after this fires it.
  auto changes = q.state()->watch.Changes();
  Error err = jobs_->Tx(ctx_, [&](Tx& tx) -> Error {
    auto bound = q.WithTx(tx);
    if (Error e = bound.Enqueue(ctx_, "a")) return e;
    if (Error e = bound.Enqueue(ctx_, "b", Key("b"))) return e;
    // An unbound call would wait for the writer this transaction holds.
    Error unbound = q.Enqueue(ctx_, "c");
    EXPECT_TRUE(Is(unbound, ErrInvalidRequest)) << unbound.Text();
    ++signals;
    return Errorf("rolled back");
  });
  EXPECT_EQ(err.Text(), "rolled back");
  EXPECT_EQ(Jobs(), 0);
  // A rolled-back transaction fires no change.
  EXPECT_FALSE(changes->Fired());

  Queue<std::string> kept = q;
  err = jobs_->Tx(ctx_, [&](Tx& tx) -> Error {
    kept = q.WithTx(tx);
    if (Error e = kept.Enqueue(ctx_, "a")) return e;
    if (Error e = kept.Enqueue(ctx_, "b", Key("b"))) return e;
    // Watchers are signalled only after commit, not while the transaction is open.
    EXPECT_FALSE(changes->Fired());
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Jobs(), 2);
  EXPECT_TRUE(changes->Fired());
  Error after = kept.Enqueue(ctx_, "late");
  // A queue still bound to the ended transaction refuses with ErrStoreClosed, and Cancel through
  // it fails as well.
  EXPECT_TRUE(Is(after, ErrStoreClosed)) << after.Text();
  auto cancelled = kept.Cancel(ctx_, "b");
  EXPECT_FALSE(cancelled);
  // The first callback ran once to its end.
  EXPECT_EQ(signals, 1);
}

TEST_F(EnqueueTest, TxOfAnotherStoreIsRefused) {
  auto q = Open();
  auto s2 = ::quernhold::Open(ctx_, dir_.Join("store2"), {.Manual = true});
  ASSERT_TRUE(s2);
  auto j2 = jobs::Open(ctx_, **s2);
  ASSERT_TRUE(j2);
  // A queue bound to another store's transaction is refused.
  Error err = (*j2)->Tx(ctx_, [&](Tx& tx) { return q.WithTx(tx).Enqueue(ctx_, "x"); });
  EXPECT_TRUE(Is(err, ErrInvalidRequest)) << err.Text();
  EXPECT_FALSE((*j2)->Close(ctx_));
}

class EnqueuedTest : public testing::HostedFixture {
 protected:
  EnqueuedTest() : HostedFixture("host") {}
};

TEST_F(EnqueuedTest, AppliedInTheHostsBatchOrGivenBack) {
  auto q = OpenQueue<std::string>(ctx_, *jobs_, "q");
  ASSERT_TRUE(q);
  std::shared_ptr<sq::Change> change = q->Enqueued(ctx_, "job", Key("k"));
  auto bytes = change->Bytes();
  ASSERT_TRUE(bytes);
  // "job" encodes to 3 bytes.
  EXPECT_EQ(*bytes, 3);
  Error err = db_->Tx(ctx_, [&](sqldb::Tx& tx) { return tx.Add(ctx_, change); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs"), 1);
  // A committed change gives its write slot back.
  EXPECT_EQ(state().writes.available(), detail::kWriteSlots);

  // A batch that rolls back leaves nothing and gives the slot back.
  std::shared_ptr<sq::Change> second = q->Enqueued(ctx_, "two");
  // A pending change holds one write slot until its batch ends.
  EXPECT_EQ(state().writes.available(), detail::kWriteSlots - 1);
  err = db_->Tx(ctx_, [&](sqldb::Tx& tx) -> Error {
    if (Error e = tx.Add(ctx_, second)) return e;
    return Errorf("refused");
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(state().writes.available(), detail::kWriteSlots);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs"), 1);

  // Another database's batch.
  auto other = host_->Open("other");
  ASSERT_NE(other, nullptr);
  std::shared_ptr<sq::Change> third = q->Enqueued(ctx_, "three");
  // Adding to another database's batch is refused and also returns the slot.
  err = other->Tx(ctx_, [&](sqldb::Tx& tx) { return tx.Add(ctx_, third); });
  EXPECT_TRUE(Is(err, ErrInvalidRequest)) << err.Text();
  EXPECT_EQ(state().writes.available(), detail::kWriteSlots);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs"), 1);

  // Inside a Tx.
  err = jobs_->Tx(ctx_, [&](Tx& tx) -> Error {
    auto c = q->WithTx(tx).Enqueued(ctx_, "x");
    auto n = c->Bytes();
    // Inside a jobs Tx, Bytes fails with ErrInvalidRequest. The change is ended with that error
    // and the error is returned.
    c->Done(n ? Error() : n.error());
    return n ? Error() : n.error();
  });
  EXPECT_TRUE(Is(err, ErrInvalidRequest)) << err.Text();
}

}  // namespace
}  // namespace quernhold::jobs
