/*
 * Tests the background machinery in two parts: the quiet window of FailureLog, driven directly
 * with chosen times, and the loops started by Store::EveryEngine on real stores. SteppedJob lets a
 * test see each run start and hold it until it is let go, so that early-run requests, overlap
 * between runs and shutdown can be checked. The loop tests end with Close, which ends the store's
 * background context and lets any held run return.
 */
#include "quernhold/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/store.h"

namespace quernhold {
namespace {

using internal::testutil::MustOpen;
using internal::testutil::TempDir;
using std::chrono::minutes;
using std::chrono::seconds;

const Context kBg;
// A fixed start time, so that the quiet-window checks use exact offsets.
const Time kT0 = Time::UnixMilli(internal::testutil::kStart);

TEST(FailureLog, QuietWindowNewTextsAndRecovery) {
  auto capture = std::make_shared<CaptureLogHandler>();
  FailureLog log(Logger(capture).With(LogAttr("engine", "kv")), "kv expiry");
  const Error boom = Error::New("boom");
  auto failed = [&] { return capture->FindAll("background work failed"); };

  log.Record(kT0, boom);
  ASSERT_EQ(failed().size(), 1u);
  EXPECT_EQ(failed()[0].level, LogLevel::Warn);
  EXPECT_EQ(failed()[0].Text("engine"), "kv");
  EXPECT_EQ(failed()[0].Text("work"), "kv expiry");
  EXPECT_EQ(failed()[0].Text("error"), "boom");
  EXPECT_EQ(failed()[0].Text("failures"), "1");

  // Both records fall inside the 10 minutes after the first log: they raise the count to 2 and
  // then 3 but log nothing.
  log.Record(kT0.Add(minutes(1)), boom);
  log.Record(kT0.Add(minutes(9) + seconds(59)), boom);
  EXPECT_EQ(failed().size(), 1u) << "the same text stays quiet for 10 minutes";

  // At exactly 10 minutes the elapsed time is no longer below the quiet window, so the failure
  // logs, with a count of 4.
  log.Record(kT0.Add(minutes(10)), boom);
  ASSERT_EQ(failed().size(), 2u);
  EXPECT_EQ(failed()[1].Text("failures"), "4") << "the count includes the silent failures";

  // A cancellation is not a failure: not counted, nothing logged, the run of
  // failures goes on.
  log.Record(kT0.Add(minutes(11)), Errorf("job: %w", ErrCanceled));
  EXPECT_EQ(log.failures(), 4);

  // A different text logs at once, even inside the window, and the run of failures goes on to 5.
  log.Record(kT0.Add(minutes(11)), Error::New("other"));
  ASSERT_EQ(failed().size(), 3u) << "a new text is logged at once";
  EXPECT_EQ(failed()[2].Text("error"), "other");
  EXPECT_EQ(failed()[2].Text("failures"), "5");

  // An empty Error is a success: one recovery line carrying the count, and the count goes back to
  // 0.
  log.Record(kT0.Add(minutes(12)), {});
  auto recovered = capture->FindAll("background work recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].level, LogLevel::Info);
  EXPECT_EQ(recovered[0].Text("failures"), "5");
  EXPECT_EQ(log.failures(), 0);

  // A success while failures is already 0 logs nothing.
  log.Record(kT0.Add(minutes(12)), {});
  EXPECT_EQ(capture->Count("background work recovered"), 1u) << "recovery is reported once";

  // The recovery cleared the remembered text, so "other" logs at once and the count starts again
  // at 1.
  log.Record(kT0.Add(minutes(13)), Error::New("other"));
  ASSERT_EQ(failed().size(), 4u) << "the recovery forgot the last text";
  EXPECT_EQ(failed()[3].Text("failures"), "1");
}

// An error whose text is empty follows the same rule: logged at once the
// first time, then quiet for 10 minutes.
TEST(FailureLog, EmptyTextIsQuietedLikeAnyOther) {
  auto capture = std::make_shared<CaptureLogHandler>();
  FailureLog log(Logger(capture), "kv expiry");
  const Error blank = Error::New("");
  log.Record(kT0, blank);
  // Five minutes on is inside the window, ten minutes on is not; all three records count as
  // failures.
  log.Record(kT0.Add(minutes(5)), blank);
  EXPECT_EQ(capture->Count("background work failed"), 1u);
  log.Record(kT0.Add(minutes(10)), blank);
  EXPECT_EQ(capture->Count("background work failed"), 2u);
  EXPECT_EQ(log.failures(), 3);
}

// A job whose runs the test steps through: each run reports that it started
// and may wait to be let go.
struct SteppedJob {
  std::mutex mu;
  std::vector<Error> results;  // the error of run i; success past the end
  std::atomic<int> runs{0};
  // The number of runs in progress; a second run entering while one is inside sets overlapped.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Released once per run, so the test can wait for each run to begin.
  Semaphore started{0};
  Semaphore let_go{0};
  // When set, every run blocks on let_go until it is released or the context it was given ends.
  bool hold = false;

  Job AsJob() {
    return [this](const Context& ctx) -> Error {
      // fetch_add returns the value before the add, so a nonzero value means another run was
      // already inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      const int i = runs.fetch_add(1);
      started.Release();
      // The job is given the store's background context, so the wait ends at Close even if let_go
      // is never released.
      if (hold) (void)let_go.Acquire(ctx);
      inside.fetch_sub(1);
      std::lock_guard lock(mu);
      // A run past the end of results succeeds.
      return static_cast<std::size_t>(i) < results.size() ? results[i] : Error();
    };
  }
};

TEST(EveryEngine, EarlyRunsCoalesce) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  SteppedJob job;
  job.hold = true;
  // With an interval of one hour, the early calls alone make runs within the test.
  auto early = store->EveryEngine("kv", "kv expiry", std::chrono::hours(1), job.AsJob());
  // These requests come before the first run starts, so they can coalesce into one run.
  for (int i = 0; i < 5; ++i) early();
  ASSERT_TRUE(job.started.Acquire(kBg).ok());
  // While the run lasts, any number of requests make one more run.
  for (int i = 0; i < 5; ++i) early();
  // Finishing the first run lets the remembered request make exactly one more run.
  job.let_go.Release();
  ASSERT_TRUE(job.started.Acquire(kBg).ok());
  job.let_go.Release();
  job.let_go.Release();  // lets a possible third run (from the first five) through
  ASSERT_TRUE(store->Close(kBg).ok());
  EXPECT_GE(job.runs.load(), 2);
  EXPECT_LE(job.runs.load(), 3) << "five requests while waiting make at most two runs, plus one for a busy run";
  EXPECT_FALSE(job.overlapped.load());
  early();  // harmless after the store has closed
  // The function returned by EveryEngine holds only a weak pointer to the loop's trigger, so once
  // the loop is gone a call finds nothing and does nothing.
  store.reset();
  early();  // and after it has gone
}

TEST(EveryEngine, TicksRunTheJobWithoutOverlap) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  SteppedJob job;
  // A 1 ms interval, so the ticks drive the runs; the early calls mixed in must not start a second
  // run beside one already in progress.
  auto early = store->EveryEngine("kv", "kv renewals", std::chrono::milliseconds(1), job.AsJob());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(job.started.Acquire(kBg).ok());
    if (i % 3 == 0) early();
  }
  ASSERT_TRUE(store->Close(kBg).ok());
  EXPECT_GE(job.runs.load(), 10);
  EXPECT_FALSE(job.overlapped.load());
}

// A job that keeps asking for runs of its own cannot hold the shutdown.
TEST(EveryEngine, SelfRequestingJobStopsAtClose) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  std::function<void()> early;
  Semaphore ran{0};
  // The job requests another run from inside every run; the loop checks the background context at
  // the top of every turn, so Close still ends it.
  early = store->EveryEngine("kv", "busy", std::chrono::hours(1), [&](const Context&) -> Error {
    early();
    ran.Release();
    return {};
  });
  early();
  ASSERT_TRUE(ran.Acquire(kBg).ok());
  // A second run shows that the request made from inside a run was acted on.
  ASSERT_TRUE(ran.Acquire(kBg).ok());
  EXPECT_TRUE(store->Close(kBg).ok());
}

TEST(EveryEngine, ManualStoreAndBadIntervalsStartNothing) {
  TempDir tmp;
  auto capture = std::make_shared<CaptureLogHandler>();
  {
    auto manual = MustOpen(tmp.Join("manual"), {.Logger = Logger(capture), .Manual = true});
    SteppedJob job;
    // On a manual store EveryEngine returns a do-nothing function before the interval is checked,
    // so the zero interval raises no warning here.
    auto early = manual->EveryEngine("kv", "kv expiry", std::chrono::seconds(0), job.AsJob());
    early();
    ASSERT_TRUE(manual->Close(kBg).ok());
    EXPECT_EQ(job.runs.load(), 0);
    EXPECT_EQ(capture->Count("background work refused: interval must be positive"), 0u);
  }
  auto store = MustOpen(tmp.Join("auto"), {.Logger = Logger(capture)});
  SteppedJob job;
  // On a normal store a non-positive interval is refused with a warning, and the interval is
  // written in duration form as 0s.
  auto early = store->EveryEngine("kv", "kv expiry", std::chrono::seconds(0), job.AsJob());
  early();
  auto refused = capture->Find("background work refused: interval must be positive");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, LogLevel::Warn);
  EXPECT_EQ(refused->Text("engine"), "kv");
  EXPECT_EQ(refused->Text("work"), "kv expiry");
  EXPECT_EQ(refused->Text("interval"), "0s");
  ASSERT_TRUE(store->Close(kBg).ok());
  EXPECT_EQ(job.runs.load(), 0);
  // A closed store starts nothing either.
  store->EveryEngine("kv", "late", std::chrono::seconds(1), job.AsJob())();
  EXPECT_EQ(job.runs.load(), 0);
}

// The failure log of a real loop reads the store's clock.
TEST(EveryEngine, FailuresAreLoggedOnTheStoresClock) {
  TempDir tmp;
  auto capture = std::make_shared<CaptureLogHandler>();
  SettableClock clock(kT0);
  auto store = MustOpen(tmp.path(), {.Logger = Logger(capture), .Clock = clock.AsClock()});
  SteppedJob job;
  const Error boom = Error::New("boom");
  // Three failures with the same text, then a success.
  job.results = {boom, boom, boom, Error()};
  auto early = store->EveryEngine("jobs", "jobs maintenance", std::chrono::hours(1), job.AsJob());
  // Each step requests a run and waits for it to start; the loop runs one job at a time, so the
  // previous run has already been recorded by then.
  auto step = [&] {
    early();
    ASSERT_TRUE(job.started.Acquire(kBg).ok());
  };
  step();                   // logged, failures 1
  step();                   // quiet
  // A run's time is read before its job starts, so this advance moves only the third and fourth
  // runs; the third then lies 10 minutes after the first log and logs again.
  clock.Advance(minutes(10));
  step();                   // logged again, failures 3
  step();                   // recovered
  ASSERT_TRUE(store->Close(kBg).ok());
  auto failed = capture->FindAll("background work failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].Text("failures"), "1");
  EXPECT_EQ(failed[1].Text("failures"), "3");
  EXPECT_EQ(failed[1].Text("engine"), "jobs");
  auto recovered = capture->Find("background work recovered");
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->Text("failures"), "3");
}

}  // namespace
}  // namespace quernhold
