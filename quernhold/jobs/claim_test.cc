// Claims under leases and every settlement: state changes, back-off bounds,
// lost leases, attempts that run out.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/quiet_log.h"
#include "quernhold/jobs/settle.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;
using testing::kStart;

class ClaimTest : public testing::JobsFixture {
 protected:
  template <class T = std::string>
  Queue<T> Open(auto... opts) {
    auto q = OpenQueue<T>(ctx_, *jobs_, "q", opts...);
    EXPECT_TRUE(q) << q.error().Text();
    return *q;
  }
  template <class T>
  Job<T> MustClaim(const Queue<T>& q, auto... opts) {
    auto j = q.Claim(ctx_, opts...);
    EXPECT_TRUE(j) << j.error().Text();
    EXPECT_TRUE(j && *j) << "nothing claimed";
    return j && *j ? **j : Job<T>();
  }
  template <class T>
  bool NoneDue(const Queue<T>& q) {
    auto j = q.Claim(ctx_);
    EXPECT_TRUE(j) << j.error().Text();
    return j && !*j;
  }
  std::int64_t Count(std::string_view table) { return Int(std::string("select count(*) from ") + std::string(table)); }
};

TEST_F(ClaimTest, DueOrderFutureJobsAndTheLeaseOption) {
  auto q = Open();
  ASSERT_FALSE(q.Enqueue(ctx_, "later", After(10s)));
  ASSERT_FALSE(q.Enqueue(ctx_, "first"));
  ASSERT_FALSE(q.Enqueue(ctx_, "second"));
  auto bad = q.Claim(ctx_, Lease(0s));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidRequest));
  EXPECT_EQ(MustClaim(q).Value, "first");
  auto second = MustClaim(q, Lease(5min));
  EXPECT_EQ(second.Value, "second");
  EXPECT_EQ(second.Attempt, 1);
  EXPECT_EQ(Int("select until from _quernhold_jobs_leases where attempt = 1 order by until desc limit 1"), kStart + 300'000);
  EXPECT_TRUE(NoneDue(q));
  clock_.Advance(10s);
  EXPECT_EQ(MustClaim(q).Value, "later");
}

// A lease's end is a whole millisecond: one shorter would end as it began,
// and a second claim would take the job its holder runs.
TEST_F(ClaimTest, LeasesUnderAMillisecondAreRefused) {
  auto q = Open();
  ASSERT_FALSE(q.Enqueue(ctx_, "v"));
  auto bad = q.Claim(ctx_, Lease(999us));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "jobs: queue \"q\": invalid request: jobs: a lease of 999\u00b5s");
  EXPECT_EQ(Count("_quernhold_jobs_leases"), 0);
  auto short_queue = OpenQueue<std::string>(ctx_, *jobs_, "short", Lease(500us));
  ASSERT_FALSE(short_queue);
  EXPECT_TRUE(Is(short_queue.error(), ErrInvalidRequest));
  // One millisecond is live for that millisecond: nobody else takes the job.
  EXPECT_EQ(MustClaim(q, Lease(1ms)).Value, "v");
  EXPECT_TRUE(NoneDue(q));
}

TEST_F(ClaimTest, MaxRunningLimitsLiveLeases) {
  auto q = Open(MaxRunning(2));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q.Enqueue(ctx_, "v"));
  auto a = MustClaim(q);
  MustClaim(q);
  EXPECT_TRUE(NoneDue(q));
  ASSERT_FALSE(a.Ack(ctx_));
  MustClaim(q);
}

TEST_F(ClaimTest, EndedLeasesCountAttemptsUntilTheJobFails) {
  auto q = Open(MaxAttempts(3), Lease(1s));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  EXPECT_EQ(MustClaim(q).Attempt, 1);
  EXPECT_TRUE(NoneDue(q));
  clock_.Advance(2s);
  EXPECT_EQ(MustClaim(q).Attempt, 2);
  // A lease row that holds a later attempt than the job row wins.
  ASSERT_FALSE(Exec("update _quernhold_jobs_leases set attempt = 5"));
  ASSERT_FALSE(Exec("update _quernhold_jobs set attempt = 3"));
  ASSERT_FALSE(q.Enqueue(ctx_, "next"));
  clock_.Advance(2s);
  // Attempt 6 passes MaxAttempts: the job fails, and the claim goes on.
  EXPECT_EQ(MustClaim(q).Value, "next");
  EXPECT_EQ(Text("select error from _quernhold_jobs_failed"),
            "each of its 5 attempts ended without a settlement: its process died or its worker vanished while it ran");
  EXPECT_EQ(Int("select attempt from _quernhold_jobs_failed"), 5);
  EXPECT_EQ(log_->Count(kQuietFailed), 1u);
}

TEST_F(ClaimTest, AValueThatNoLongerReadsFailsTheJob) {
  auto raw = Open();
  ASSERT_FALSE(raw.Enqueue(ctx_, "not a number"));
  ASSERT_FALSE(raw.Enqueue(ctx_, "7"));
  auto typed = Open<std::int64_t>();
  auto job = MustClaim(typed);
  EXPECT_EQ(job.Value, 7);
  EXPECT_EQ(Count("_quernhold_jobs_failed"), 1);
  EXPECT_NE(Text("select error from _quernhold_jobs_failed").find("no longer reads"), std::string::npos);
}

// The quiet logs of trouble while jobs run pace themselves by the time that
// really passes; only refused enqueues count on the store's clock.
TEST_F(ClaimTest, QuietLogsCountOnTheSystemsTime) {
  auto q = Open(MaxWaiting(1));
  ASSERT_FALSE(q.Enqueue(ctx_, "v"));
  ASSERT_FALSE(MustClaim(q).Fail(ctx_, Error::New("boom")));
  ASSERT_FALSE(q.Enqueue(ctx_, "w"));
  ASSERT_TRUE(q.Enqueue(ctx_, "x"));  // past MaxWaiting
  EXPECT_EQ(log_->Count(kQuietFailed), 1u);
  EXPECT_EQ(log_->Count(kQuietLimits), 1u);

  clock_.Advance(QuietLog::kQuiet + 1min);
  ASSERT_FALSE(MustClaim(q).Fail(ctx_, Error::New("boom")));
  ASSERT_FALSE(q.Enqueue(ctx_, "y"));
  ASSERT_TRUE(q.Enqueue(ctx_, "z"));
  EXPECT_EQ(log_->Count(kQuietFailed), 1u);
  EXPECT_EQ(log_->Count(kQuietLimits), 2u);
}

TEST_F(ClaimTest, AckLeavesOrMovesToTheNextRun) {
  auto q = Open(KeepDone(1h));
  ASSERT_FALSE(q.Enqueue(ctx_, std::string(1000, 'v'), Key("k")));
  auto job = MustClaim(q);
  ASSERT_FALSE(job.Ack(ctx_));
  for (auto t : {"_quernhold_jobs", "_quernhold_jobs_leases", "_quernhold_jobs_spilled"}) EXPECT_EQ(Count(t), 0) << t;
  EXPECT_EQ(Int("select until from _quernhold_jobs_done where key = 'k'"), kStart + 3'600'000);
  Error again = job.Ack(ctx_);
  EXPECT_TRUE(Is(again, ErrStateChanged));
  EXPECT_EQ(again.Text(), "state changed: jobs: the job was settled already");

  // Enqueued again while it ran: it waits at that time.
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("a")));
  auto a = MustClaim(q);
  ASSERT_FALSE(a.Retry(ctx_, Errorf("x"), After(0s)));
  a = MustClaim(q);
  ASSERT_FALSE(Exec("update _quernhold_jobs set again = ?1", {kStart + 60'000}));
  ASSERT_FALSE(a.Ack(ctx_));
  EXPECT_EQ(Int("select next from _quernhold_jobs"), kStart + 60'000);
  EXPECT_EQ(Int("select attempt from _quernhold_jobs"), 0);
  EXPECT_EQ(Int("select error is null from _quernhold_jobs"), 1);
}

TEST_F(ClaimTest, RepeatMovesToTheNextMarkAfterNow) {
  auto q = Open();
  // Due on the hour mark after the start.
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("r"), Every(1h)));
  const std::int64_t first = Int("select next from _quernhold_jobs");
  clock_.Set(Time::UnixMilli(first + 3'600'000 + 600'000));  // ten minutes past the next mark
  auto job = MustClaim(q);
  ASSERT_FALSE(job.Keep(ctx_, "s", "1"));
  ASSERT_FALSE(job.Ack(ctx_));
  EXPECT_EQ(Int("select next from _quernhold_jobs"), first + 2 * 3'600'000);
  EXPECT_EQ(Count("_quernhold_jobs_steps"), 0);
}

TEST_F(ClaimTest, RetryBacksOffThenFailsForGood) {
  auto q = Open(MaxAttempts(3), Backoff(1s, 1h), Lease(1min));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  for (std::int64_t n = 1; n <= 2; ++n) {
    auto job = MustClaim(q);
    ASSERT_EQ(job.Attempt, n);
    ASSERT_FALSE(job.Retry(ctx_, Errorf("boom %d", n)));
    const std::int64_t wait = Int("select next from _quernhold_jobs") - NowMs();
    EXPECT_GE(wait, 900 * (1 << (n - 1)));
    EXPECT_LE(wait, 1100 * (1 << (n - 1)));
    EXPECT_EQ(Int("select attempt from _quernhold_jobs"), n);
    clock_.Advance(3s);
  }
  auto job = MustClaim(q);
  ASSERT_FALSE(job.Retry(ctx_, Errorf("last")));
  EXPECT_EQ(Count("_quernhold_jobs"), 0);
  EXPECT_EQ(Int("select attempt from _quernhold_jobs_failed"), 3);
  EXPECT_EQ(Text("select error from _quernhold_jobs_failed"), "last");
}

TEST_F(ClaimTest, RetryTimingSnoozeAndFailTexts) {
  auto q = Open();
  ASSERT_FALSE(q.Enqueue(ctx_, "v"));
  auto job = MustClaim(q);
  ASSERT_FALSE(job.Retry(ctx_, Errorf("e"), At(Time::UnixMilli(kStart + 50'000)), After(0s)));
  EXPECT_EQ(Int("select next from _quernhold_jobs"), kStart);
  job = MustClaim(q);
  EXPECT_TRUE(Is(job.Snooze(ctx_), ErrInvalidRequest));
  ASSERT_FALSE(job.Snooze(ctx_, After(1min)));
  EXPECT_EQ(Int("select next from _quernhold_jobs"), kStart + 60'000);
  EXPECT_EQ(Int("select attempt from _quernhold_jobs"), 1);
  EXPECT_EQ(Text("select error from _quernhold_jobs"), "e");
  EXPECT_TRUE(Is(job.Ack(ctx_), ErrStateChanged));

  const struct {
    Error cause;
    std::string text;
  } cases[] = {
      {Error(), "failed without an error"},
      {Error::New(std::string(10'000, 'x')), std::string(4096, 'x') + "\u2026"},
      {Error::New(std::string(4095, 'x') + "\u00e9"), std::string(4095, 'x') + "?\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Describe(c.cause), c.text);
  clock_.Advance(1min);
  job = MustClaim(q);
  ASSERT_FALSE(job.Fail(ctx_, cases[1].cause));
  EXPECT_EQ(Text("select error from _quernhold_jobs_failed"), cases[1].text);
}

// An extension moves the lease's end to a whole millisecond past now; one
// shorter than a millisecond would end the lease at once, and a second claim
// at the same instant would take the job its holder runs.
TEST_F(ClaimTest, ExtensionsUnderAMillisecondAreRefused) {
  auto q = Open(Lease(1s));
  ASSERT_FALSE(q.Enqueue(ctx_, "v"));
  auto job = MustClaim(q);
  clock_.Advance(999ms);
  const std::int64_t until = Int("select until from _quernhold_jobs_leases");
  struct Case {
    Duration span;
    const char* text;
  };
  const Case cases[] = {
      {500us, "invalid request: jobs: Extend(500\u00b5s)"},
      {999'999ns, "invalid request: jobs: Extend(999.999\u00b5s)"},
      {1ns, "invalid request: jobs: Extend(1ns)"},
      {0s, "invalid request: jobs: Extend(0s)"},
      {-1ms, "invalid request: jobs: Extend(-1ms)"},
  };
  for (const Case& c : cases) {
    Error err = job.Extend(ctx_, c.span);
    EXPECT_TRUE(Is(err, ErrInvalidRequest)) << err.Text();
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(Int("select until from _quernhold_jobs_leases"), until);
  }
  clock_.Advance(1ms);
  // One millisecond holds the job for that millisecond.
  ASSERT_FALSE(job.Extend(ctx_, 1ms));
  EXPECT_EQ(Int("select until from _quernhold_jobs_leases"), NowMs() + 1);
  EXPECT_TRUE(NoneDue(q));
  clock_.Advance(1ms);
  EXPECT_EQ(MustClaim(q).Attempt, 2);
}

TEST_F(ClaimTest, LostLeasesAndExtensions) {
  auto q = Open(Lease(1s));
  ASSERT_FALSE(q.Enqueue(ctx_, "v"));
  auto job = MustClaim(q);
  clock_.Advance(2s);
  // Ended but not taken: extending keeps it.
  ASSERT_FALSE(job.Extend(ctx_, 10s));
  EXPECT_EQ(Int("select until from _quernhold_jobs_leases"), NowMs() + 10'000);
  EXPECT_TRUE(Is(job.Extend(ctx_, 0s), ErrInvalidRequest));
  EXPECT_TRUE(NoneDue(q));
  clock_.Advance(11s);
  auto again = MustClaim(q);
  EXPECT_EQ(again.Attempt, 2);
  Error lost = job.Ack(ctx_);
  EXPECT_TRUE(Is(lost, ErrStateChanged)) << lost.Text();
  EXPECT_NE(As<JobError>(lost), nullptr);
  EXPECT_EQ(Int("select attempt from _quernhold_jobs_leases"), 2);
  ASSERT_FALSE(again.Ack(ctx_));

  EXPECT_TRUE(Is(Job<std::string>().Ack(ctx_), ErrInvalidRequest));
  // An outcome outside 1 to 6 writes nothing.
  ASSERT_FALSE(q.Enqueue(ctx_, "v"));
  auto odd = MustClaim(q);
  Error err = detail::SettleNow(ctx_, {odd.lease(), 9, {}, {}});
  EXPECT_EQ(err.Text(), "jobs: queue \"q\": jobs: an outcome of 9");
  EXPECT_EQ(Count("_quernhold_jobs_leases"), 1);
}

// Attempts come back (a snooze leaves the job's attempt where it was), so a
// lease is known by a token of its own: once it ended and another claim took
// the job, nothing its holder presents holds, and the new lease stays.
TEST_F(ClaimTest, ALeaseTakenOverAfterItEndedNeverSettlesAgain) {
  auto q = Open(Lease(1min));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  auto a = MustClaim(q);
  EXPECT_EQ(a.Attempt, 1);
  clock_.Advance(2min);
  auto b = MustClaim(q);
  EXPECT_EQ(b.Attempt, 2);
  ASSERT_FALSE(b.Snooze(ctx_, At(a.At)));
  auto c = MustClaim(q);
  EXPECT_EQ(c.Attempt, 1);
  const std::int64_t until = Int("select until from _quernhold_jobs_leases");

  for (Error lost : {a.Keep(ctx_, "s", "1"), a.Extend(ctx_, 1h), a.Ack(ctx_)}) {
    EXPECT_TRUE(Is(lost, ErrStateChanged)) << lost.Text();
  }
  EXPECT_EQ(Int("select until from _quernhold_jobs_leases"), until);
  EXPECT_EQ(Count("_quernhold_jobs_steps"), 0);
  ASSERT_FALSE(c.Ack(ctx_));
  EXPECT_EQ(Count("_quernhold_jobs"), 0);
}

// An enqueue that finds a lease ended moves the job earlier and leaves the
// lease row for the next claim: the lease holds the job no more, and an
// extension must not bring it back (the next claim would find the job
// leased to nobody until the extension ended).
TEST_F(ClaimTest, ALeaseWhoseJobAnEnqueueMovedCannotBeExtended) {
  auto q = Open(Lease(1min));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  auto a = MustClaim(q);
  clock_.Advance(2min);
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k"), At(Time::UnixMilli(kStart - 1000))));
  const std::int64_t until = Int("select until from _quernhold_jobs_leases");
  Error lost = a.Extend(ctx_, 1min);
  EXPECT_TRUE(Is(lost, ErrStateChanged)) << lost.Text();
  EXPECT_EQ(Int("select until from _quernhold_jobs_leases"), until);
  auto b = MustClaim(q);
  EXPECT_EQ(b.Attempt, 2);
  EXPECT_TRUE(Is(a.Ack(ctx_), ErrStateChanged));
  ASSERT_FALSE(b.Ack(ctx_));
  EXPECT_EQ(Count("_quernhold_jobs"), 0);
}

// Lease tokens count again from 1 when the store opens again, which gives
// back every lease it finds: a lease of the earlier open meets only a closed
// store, never the later open's lease with its token.
TEST_F(ClaimTest, ALeaseOfAnEarlierOpenCannotActOnALaterOne) {
  auto q = Open(Lease(1min));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  auto a = MustClaim(q);
  Reopen();
  auto later = Open(Lease(1min));
  auto b = MustClaim(later);
  EXPECT_EQ(b.Attempt, 2);
  EXPECT_TRUE(Is(a.Ack(ctx_), ErrStoreClosed));
  EXPECT_TRUE(Is(a.Keep(ctx_, "s", "1"), ErrStoreClosed));
  EXPECT_EQ(Count("_quernhold_jobs_leases"), 1);
  ASSERT_FALSE(b.Ack(ctx_));
  EXPECT_EQ(Count("_quernhold_jobs"), 0);
}

// Inside the store's transaction, a job whose value no longer reads fails in
// that transaction (told to the quiet log once it commits), and the claim
// goes on to the next due job.
TEST_F(ClaimTest, InsideATxAValueThatNoLongerReadsFailsThere) {
  auto raw = Open();
  ASSERT_FALSE(raw.Enqueue(ctx_, "not a number"));
  ASSERT_FALSE(raw.Enqueue(ctx_, "7"));
  auto typed = Open<std::int64_t>();
  std::optional<Job<std::int64_t>> got;
  auto claim = [&](bool commit) {
    return jobs_->Tx(ctx_, [&](Tx& tx) -> Error {
      auto j = typed.WithTx(tx).Claim(ctx_);
      if (!j) return j.error();
      if (*j) got = **j;
      return commit ? Error() : Error::New("changed my mind");
    });
  };
  ASSERT_EQ(claim(false).Text(), "changed my mind");
  EXPECT_EQ(Count("_quernhold_jobs_failed"), 0);
  EXPECT_EQ(Count("_quernhold_jobs"), 2);
  EXPECT_EQ(log_->Count(kQuietFailed), 0u);

  got.reset();
  ASSERT_FALSE(claim(true));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, 7);
  EXPECT_EQ(Count("_quernhold_jobs_failed"), 1);
  EXPECT_NE(Text("select error from _quernhold_jobs_failed").find("no longer reads"), std::string::npos);
  EXPECT_EQ(log_->Count(kQuietFailed), 1u);
  ASSERT_FALSE(got->Ack(ctx_));
}

TEST(BackoffTest, Bounds) {
  const struct {
    std::int64_t attempt;
    std::int64_t low, high;
  } cases[] = {{1, 900, 1100}, {2, 1800, 2200}, {9, 230'400, 281'600}, {40, 3'240'000, 3'960'000}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      const std::int64_t ms = detail::BackoffMillis(c.attempt, std::chrono::seconds(1), std::chrono::hours(1));
      EXPECT_GE(ms, c.low) << c.attempt;
      EXPECT_LE(ms, c.high) << c.attempt;
    }
  }
  EXPECT_EQ(detail::BackoffMillis(100, std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max() / 2 + 1),
                                  std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max())) > 0,
            true);
}

}  // namespace
}  // namespace quernhold::jobs

namespace quernhold::jobs {
namespace {

// Threads enqueue while others claim and acknowledge: every job is handed
// out once and the queue ends empty.
TEST_F(ClaimTest, ConcurrentEnqueueClaimAckRunsEachJobOnce) {
  auto q = Open(Lease(1h));
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::atomic<int> acked{0};
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(q.Enqueue(ctx_, Sprintf("%d-%d", w, i)));
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (acked.load() < kWriters * kEach) {
        auto j = q.Claim(ctx_);
        ASSERT_TRUE(j) << j.error().Text();
        if (!*j) {
          std::this_thread::yield();
          continue;
        }
        {
          std::lock_guard lock(mu);
          EXPECT_TRUE(seen.insert((*j)->Value).second) << (*j)->Value;
        }
        EXPECT_FALSE((*j)->Ack(ctx_));
        acked.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(Count("_quernhold_jobs"), 0);
}

}  // namespace
}  // namespace quernhold::jobs
