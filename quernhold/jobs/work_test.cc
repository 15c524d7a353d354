// The work loop: handlers on claimed jobs and what their outcomes write,
// the jobs a loop holds, leases kept alive, settlements batched, and how a
// loop ends (its context, a closing store, UntilIdle, a handler that does
// not stop).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/base/sync.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/quiet_log.h"
#include "quernhold/jobs/value_codec.h"
#include "quernhold/jobs/work.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;
using testing::kStart;
using Handler = FunctionRef<Error(const Context&, const Job<std::string>&)>;

class WorkTest : public testing::JobsFixture {
 protected:
  WorkTest() { real_clock_ = true; }

  template <class T = std::string>
  Queue<T> Open(std::string_view name, auto... opts) {
    auto q = OpenQueue<T>(ctx_, *jobs_, name, opts...);
    EXPECT_TRUE(q) << q.error().Text();
    return *q;
  }
  // Waits (up to 30 s) until pred holds.
  static bool Eventually(const std::function<bool()>& pred) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  static std::int64_t RealNowMs() { return SystemClock()().UnixMilli(); }
  std::int64_t Leases() { return Int("select count(*) from _quernhold_jobs_leases"); }
  std::optional<Entry<std::string>> Get(const Queue<std::string>& q, std::string_view key) {
    auto e = q.Get(ctx_, key);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : std::nullopt;
  }
};

// A Work call on a thread of its own, with a context the test ends.
class Background {
 public:
  template <class Start>
  explicit Background(Start start) {
    auto [ctx, cancel] = WithCancel(Context());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    thread_ = std::thread([this, start] { err_ = start(ctx_); });
  }
  ~Background() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Cancel() { cancel_(); }
  Error Wait() {
    thread_.join();
    return err_;
  }

 private:
  Context ctx_;
  Canceler cancel_;
  std::thread thread_;
  Error err_;
};

TEST_F(WorkTest, HandlersOutcomesAreWritten) {
  auto q = Open("q");
  for (const char* key : {"ok", "err", "self", "fail"}) ASSERT_FALSE(q.Enqueue(ctx_, key, Key(key)));
  std::mutex mu;
  std::map<std::string, int> runs;
  const std::int64_t before = RealNowMs();
  Error err = q.Work(
      ctx_,
      [&](const Context& ctx, const Job<std::string>& job) -> Error {
        {
          std::lock_guard lock(mu);
          ++runs[job.Key];
        }
        EXPECT_EQ(job.Attempt, 1) << job.Key;
        if (job.Value == "err") return Error::New("broken");
        if (job.Value == "self") {
          EXPECT_FALSE(job.Ack(ctx));
          return Error::New("ignored: the job was settled");
        }
        if (job.Value == "fail") {
          EXPECT_FALSE(job.Fail(ctx, Error::New("bad")));
        }
        return {};
      },
      Workers(3), UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(runs, (std::map<std::string, int>{{"err", 1}, {"fail", 1}, {"ok", 1}, {"self", 1}}));
  EXPECT_FALSE(Get(q, "ok"));
  EXPECT_FALSE(Get(q, "self"));
  auto failed = Get(q, "fail");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, State::Failed);
  EXPECT_EQ(failed->Err, "bad");
  auto retried = Get(q, "err");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->State, State::Waiting);
  EXPECT_EQ(retried->Attempt, 1);
  EXPECT_EQ(retried->Err, "broken");
  const std::int64_t next = Int("select next from _quernhold_jobs where key = 'err'");
  EXPECT_GE(next, before + 900);
  EXPECT_LE(next, RealNowMs() + 1100);
  EXPECT_EQ(Leases(), 0);
}

// Workers 3 hold up to 6 jobs, or 3 under a MaxRunning; cancelling the
// context gives back the jobs that did not start and the ones whose
// handlers stopped with the cancellation, and acknowledges a handler that
// returned no error after it: no attempt of theirs counts.
TEST_F(WorkTest, JobsHeldAndTheEndOfTheContext) {
  struct Case {
    const char* queue;
    std::optional<std::int64_t> max_running;
    std::int64_t held;
  };
  for (const Case& c : {Case{"plain", std::nullopt, 6}, Case{"limited", 5, 3}}) {
    SCOPED_TRACE(c.queue);
    auto q = c.max_running ? Open(c.queue, MaxRunning(*c.max_running)) : Open(c.queue);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(q.Enqueue(ctx_, std::to_string(i), Key(std::to_string(i))));
    std::atomic<int> started{0};
    std::mutex mu;
    std::vector<std::string> ran;
    Background work([&](const Context& ctx) {
      return q.Work(
          ctx,
          [&](const Context& job_ctx, const Job<std::string>& job) -> Error {
            {
              std::lock_guard lock(mu);
              ran.push_back(job.Key);
            }
            ++started;
            job_ctx.Wait();
            // The first job's handler finishes its work; the others stop.
            return job.Key == "0" ? Error() : job_ctx.Err();
          },
          Workers(3));
    });
    ASSERT_TRUE(Eventually([&] { return started == 3 && Leases() == c.held; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Leases(), c.held);
    EXPECT_EQ(started, 3);
    work.Cancel();
    Error err = work.Wait();
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
    EXPECT_EQ(Leases(), 0);
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_FALSE(Get(q, "0"));
    for (int i = 1; i < 10; ++i) {
      auto e = Get(q, std::to_string(i));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->State, State::Waiting);
      EXPECT_EQ(e->Attempt, 0);
    }
    EXPECT_EQ(Int("select count(*) from _quernhold_jobs as j join _quernhold_jobs_queues as q on q.id = j.queue "
                  "where q.name = ?1 and j.attempt = 0",
                  {c.queue}),
              9);
  }
}

TEST_F(WorkTest, LeasesOfRunningJobsAreExtendedAtHalfTheirLength) {
  auto q = Open("q", Lease(1s));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  std::atomic<bool> running{false};
  // The handler runs until the test has looked, however slowly it looks.
  Signal looked;
  Background work([&](const Context& ctx) {
    return q.Work(
        ctx,
        [&](const Context& job_ctx, const Job<std::string>&) -> Error {
          running = true;
          (void)looked.Wait(job_ctx);
          return job_ctx.Err();
        },
        UntilIdle);
  });
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  const std::int64_t first = Int("select until from _quernhold_jobs_leases");
  // Nobody else may take the job while its handler runs, well past its first lease.
  for (int i = 0; i < 20; ++i) {
    auto other = q.Claim(ctx_);
    ASSERT_TRUE(other) << other.error().Text();
    EXPECT_FALSE(*other);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(Int("select coalesce(max(until), 0) from _quernhold_jobs_leases"), first + 900);
  looked.Fire();
  ASSERT_FALSE(work.Wait());
  EXPECT_FALSE(Get(q, "k"));
  EXPECT_EQ(log_->Count(kQuietLost), 0u);
}

// A handler past Timeout has its context end; its error retries the job.
TEST_F(WorkTest, TimeoutEndsTheHandlersContext) {
  auto q = Open("q");
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  Error err = q.Work(
      ctx_,
      [](const Context& ctx, const Job<std::string>&) -> Error {
        ctx.Wait();
        return ctx.Err();
      },
      Timeout(50ms), UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  auto e = Get(q, "k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Attempt, 1);
  EXPECT_EQ(e->Err, "context deadline exceeded");
}

// The longest Timeout is a deadline that never passes, not one that wraps
// round into the past.
TEST_F(WorkTest, TheLongestTimeoutNeverEndsTheHandlersContext) {
  auto q = Open("q");
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  bool ended = true;
  std::optional<SteadyTime> deadline;
  Error err = q.Work(
      ctx_,
      [&](const Context& ctx, const Job<std::string>&) -> Error {
        ended = ctx.Done();
        deadline = ctx.Deadline();
        return {};
      },
      Timeout(Duration::max()), UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(ended);
  EXPECT_EQ(deadline, SteadyTime::max());
  EXPECT_FALSE(Get(q, "k"));
}

TEST_F(WorkTest, UntilIdleReturnsWhenNothingIsDue) {
  auto empty = Open("empty");
  auto later = Open("later");
  ASSERT_FALSE(later.Enqueue(ctx_, "v", After(1h)));
  int calls = 0;
  auto count = [&](const Context&, const Job<std::string>&) -> Error {
    ++calls;
    return {};
  };
  EXPECT_FALSE(empty.Work(ctx_, count, UntilIdle));
  EXPECT_FALSE(later.Work(ctx_, count, UntilIdle));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs"), 1);
}

TEST_F(WorkTest, ClosingTheStoreEndsWorkAfterItsFinalWrite) {
  auto q = Open("q");
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  std::atomic<bool> running{false};
  Background work([&](const Context& ctx) {
    return q.Work(ctx, [&](const Context& job_ctx, const Job<std::string>&) -> Error {
      running = true;
      job_ctx.Wait();
      return job_ctx.Err();
    });
  });
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  ASSERT_FALSE(jobs_->Close(ctx_));
  Error err = work.Wait();
  EXPECT_TRUE(Is(err, ErrStoreClosed)) << err.Text();
  Reopen();
  // Given back by the final write: opening again found no lease to count.
  auto again = Open("q");
  auto e = Get(again, "k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->State, State::Waiting);
  EXPECT_EQ(e->Attempt, 0);
}

TEST_F(WorkTest, ClaimsFitTheMemoryBudget) {
  Reopen({}, 3000);
  auto small = Open("q");
  ASSERT_FALSE(small.Enqueue(ctx_, "v"));
  Error err = small.Work(ctx_, [](const Context&, const Job<std::string>&) { return Error(); }, UntilIdle);
  EXPECT_TRUE(Is(err, ErrResourceLimit)) << err.Text();
  EXPECT_EQ(err.Text(), "resource limit: jobs: a claim needs 3072 bytes of store memory");

  Reopen({}, 30'720);
  auto q = Open("q");
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(q.Enqueue(ctx_, "v"));
  std::atomic<int> done{0};
  err = q.Work(
      ctx_,
      [&](const Context&, const Job<std::string>&) {
        ++done;
        return Error();
      },
      Workers(8), UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(done, 26);  // the job of the first store too
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs"), 0);
}

// What goes wrong before or around a handler: a handler that throws, a
// value that no longer reads, bad options, a loop inside a transaction.
TEST_F(WorkTest, FailuresAroundTheHandler) {
  auto q = Open("q");
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("throws")));
  Error err = q.Work(
      ctx_, [](const Context&, const Job<std::string>&) -> Error { throw std::runtime_error("boom"); }, UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  auto e = Get(q, "throws");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Attempt, 1);
  EXPECT_EQ(e->Err.rfind("the handler panicked: boom\n", 0), 0u) << e->Err;
  auto line = log_->Find(kQuietPanics);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Text("last"), "boom");

  auto numbers = Open<std::int64_t>("numbers");
  auto texts = Open("numbers");
  ASSERT_FALSE(texts.Enqueue(ctx_, "not a number", Key("x")));
  int calls = 0;
  err = numbers.Work(
      ctx_,
      [&](const Context&, const Job<std::int64_t>&) {
        ++calls;
        return Error();
      },
      UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 0);
  auto failed = Get(texts, "x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, State::Failed);
  EXPECT_NE(failed->Err.find("the value no longer reads into the queue's type"), std::string::npos) << failed->Err;

  auto none = [](const Context&, const Job<std::string>&) { return Error(); };
  err = q.Work(ctx_, none, Workers(0));
  EXPECT_TRUE(Is(err, ErrInvalidRequest));
  EXPECT_TRUE(As<JobError>(err)) << err.Text();
  Error in_tx;
  ASSERT_FALSE(jobs_->Tx(ctx_, [&](Tx& tx) -> Error {
    in_tx = q.WithTx(tx).Work(ctx_, none, UntilIdle);
    return {};
  }));
  EXPECT_EQ(in_tx.Text(), "jobs: queue \"q\": invalid request: jobs: Work inside a transaction");
  ASSERT_FALSE(jobs_->Tx(ctx_, [&](Tx&) -> Error {
    in_tx = q.Work(ctx_, none, UntilIdle);
    return {};
  }));
  EXPECT_TRUE(Is(in_tx, ErrInvalidRequest)) << in_tx.Text();
}

TEST_F(WorkTest, CancelStopsTheHandlerAndTheLoopWritesNothingForIt) {
  auto q = Open("q");
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  std::atomic<bool> running{false};
  Error cause;
  Background work([&](const Context& ctx) {
    return q.Work(
        ctx,
        [&](const Context& job_ctx, const Job<std::string>&) -> Error {
          running = true;
          job_ctx.Wait();
          cause = job_ctx.Cause();
          return job_ctx.Err();
        },
        UntilIdle);
  });
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  auto cancelled = q.Cancel(ctx_, "k");
  ASSERT_TRUE(cancelled && *cancelled);
  ASSERT_FALSE(work.Wait());
  EXPECT_EQ(cause.Text(), "jobs: the job was cancelled while it ran");
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs"), 0);
  EXPECT_EQ(log_->Count(kQuietLost), 0u);
  EXPECT_EQ(state().queues.at("q")->watch.held(), 0u);
}

// A handler that ignores the end of its context keeps Work (and the
// store's Close) waiting: the others' settlements are written meanwhile,
// and a warning names the job at intervals.
TEST_F(WorkTest, AHandlerThatDoesNotStopIsNamedWhileWorkWaits) {
  detail::SetStuckWarningEvery(50ms);
  auto q = Open("q");
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("stubborn")));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("polite")));
  std::atomic<int> running{0};
  Signal release;
  Background work([&](const Context& ctx) {
    return q.Work(
        ctx,
        [&](const Context& job_ctx, const Job<std::string>& job) -> Error {
          ++running;
          if (job.Key == "stubborn") {
            release.Wait();
            return {};
          }
          job_ctx.Wait();
          return {};
        },
        Workers(2));
  });
  ASSERT_TRUE(Eventually([&] { return running == 2; }));
  work.Cancel();
  const char* warning = "a Work loop waits for handlers that go on after their context ended";
  ASSERT_TRUE(Eventually([&] { return log_->Count(warning) >= 2; }));
  EXPECT_FALSE(Get(q, "polite"));  // written while the other runs on
  auto line = log_->Find(warning);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, LogLevel::Warn);
  const std::string named = line->Text("jobs").value_or("");
  EXPECT_NE(named.find("key \"stubborn\""), std::string::npos) << named;
  EXPECT_EQ(named.find("polite"), std::string::npos) << named;
  EXPECT_EQ(line->Text("queue"), "q");
  release.Fire();
  EXPECT_TRUE(Is(work.Wait(), ErrCanceled));
  EXPECT_FALSE(Get(q, "stubborn"));
  detail::SetStuckWarningEvery(10s);
}

// Settlements and claims share writes: far fewer commits than jobs.
TEST_F(WorkTest, SettlementsAndClaimsShareWrites) {
  std::atomic<std::int64_t> commits{0};
  testing::FileDatabase db(dir_.Join("host.db"), [&](sqlite3* conn) -> Error {
    if (sqlite3_db_readonly(conn, "main") == 0) {
      sqlite3_commit_hook(
          conn,
          [](void* n) -> int {
            static_cast<std::atomic<std::int64_t>*>(n)->fetch_add(1);
            return 0;
          },
          &commits);
    }
    return {};
  });
  Reopen({.In = &db});
  auto q = Open("q");
  ASSERT_FALSE(jobs_->Tx(ctx_, [&](Tx& tx) -> Error {
    for (int i = 0; i < 400; ++i)
      if (Error err = q.WithTx(tx).Enqueue(ctx_, "v")) return err;
    return {};
  }));
  const std::int64_t before = commits.load();
  std::atomic<int> ran{0};
  Error err = q.Work(
      ctx_,
      [&](const Context&, const Job<std::string>&) {
        ++ran;
        return Error();
      },
      Workers(16), UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ran, 400);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs"), 0);
  const std::int64_t writes = commits.load() - before;
  EXPECT_LE(writes, 100) << writes << " commits for 400 jobs";
  CloseAll();
}

// Leases that end while their handlers run, on the store's settable clock.
class WorkLeaseTest : public WorkTest {
 protected:
  WorkLeaseTest() { real_clock_ = false; }
};

// A handler's lease ends unseen, another claim takes the job, snoozes it and
// a third claim takes it again with the attempt the handler's lease carries.
// The loop's acknowledgement is lost, and the third claim's lease stays: no
// second worker runs the job.
TEST_F(WorkLeaseTest, ASettlementOfALeaseTakenOverIsLostAndTheNewLeaseStays) {
  auto q = Open("q", Lease(1min));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  std::atomic<int> calls{0};
  std::optional<Job<std::string>> third;
  Error err = q.Work(
      ctx_,
      [&](const Context&, const Job<std::string>& job) -> Error {
        if (calls++ > 0) return {};
        clock_.Advance(2min);
        auto taken = q.Claim(ctx_);
        if (!taken || !*taken) return Error::New("the ended lease was not taken");
        if (Error e = (*taken)->Snooze(ctx_, After(0s))) return e;
        auto again = q.Claim(ctx_);
        if (!again || !*again) return Error::New("the snoozed job was not taken");
        EXPECT_EQ((*again)->Attempt, job.Attempt);
        third = **again;
        return {};
      },
      UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log_->Count(kQuietLost), 1u);
  auto line = log_->Find(kQuietLost);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Text("queue"), "q");
  EXPECT_EQ(Leases(), 1);
  ASSERT_TRUE(third);
  ASSERT_FALSE(third->Ack(ctx_));
  EXPECT_FALSE(Get(q, "k"));
}

// A settlement found lost writes nothing of itself, in a write that carries
// others: here an enqueue moved the job whose lease had ended, and the
// attempt that lease counted still counts at the next claim.
TEST_F(WorkLeaseTest, ALostSettlementWritesNothing) {
  auto q = Open("q", Lease(1min));
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  std::vector<std::int64_t> attempts;
  Error err = q.Work(
      ctx_,
      [&](const Context&, const Job<std::string>& job) -> Error {
        attempts.push_back(job.Attempt);
        if (attempts.size() > 1) return {};
        clock_.Advance(2min);
        return q.Enqueue(ctx_, "v", Key("k"), At(Time::UnixMilli(kStart - 1000)));
      },
      UntilIdle);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(log_->Count(kQuietLost), 1u);
  EXPECT_FALSE(Get(q, "k"));
}

}  // namespace
}  // namespace quernhold::jobs
