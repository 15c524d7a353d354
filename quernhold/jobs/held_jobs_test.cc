// The registry of jobs held in this process: leases and their flags, the
// records that a newer lease replaces, cancelling a running handler, watched
// keys and how their jobs ended, and published progress.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue_state.h"

namespace quernhold::jobs {
namespace {

using detail::Lease;
using detail::Watching;

std::shared_ptr<Lease> MakeLease(std::int64_t id, std::int64_t attempt, std::int64_t until, std::string key = "k",
                                 std::int64_t next = 100, std::shared_ptr<detail::QueueState> q = nullptr,
                                 std::shared_ptr<detail::StoreState> s = nullptr) {
  Lease::Fixed f;
  f.next = next;
  f.id = id;
  f.attempt = attempt;
  f.at = next;
  f.key = std::move(key);
  return std::make_shared<Lease>(q, s, f, until);
}

TEST(LeaseTest, FlagsOnlyGoUpAndLastRun) {
  auto l = MakeLease(1, 1, 500);
  EXPECT_EQ(l->State(), (std::pair{false, false}));
  l->MarkSettled();
  EXPECT_EQ(l->State(), (std::pair{true, false}));
  l->MarkLost();
  EXPECT_EQ(l->State(), (std::pair{true, true}));
  EXPECT_FALSE(l->WasCancelled());
  l->MarkCancelled();
  EXPECT_TRUE(l->WasCancelled());
  l->MarkSettled();
  EXPECT_EQ(l->State(), (std::pair{true, true}));

  EXPECT_FALSE(l->LastRun(1000));
  l->Begin(900);
  EXPECT_EQ(l->LastRun(1000), (std::pair<std::int64_t, std::int64_t>{900, 100}));
  EXPECT_EQ(l->LastRun(800), (std::pair<std::int64_t, std::int64_t>{900, 0}));  // never below 0
}

TEST(WatchingTest, HeldStartedSettledAndANewerLease) {
  Watching w;
  auto old_lease = MakeLease(7, 1, 1000);
  auto signal = w.Changes();
  w.Holding(old_lease);
  EXPECT_FALSE(signal->Fired());          // holding fires nothing
  EXPECT_FALSE(w.View(7, 1));             // held but not started: not running
  ASSERT_TRUE(w.Started(old_lease, nullptr, 50));
  EXPECT_TRUE(signal->Fired());
  EXPECT_EQ(old_lease->LastRun(60)->first, 50);
  auto v = w.View(7, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->until, 1000);
  EXPECT_EQ(v->progress, nullptr);

  // The lease lapsed and another claim took the job.
  auto new_lease = MakeLease(7, 2, 3000);
  ASSERT_TRUE(w.Started(new_lease, nullptr, 2000));
  w.Settled(old_lease, State::Done, "");
  EXPECT_EQ(w.held(), 1u);
  EXPECT_FALSE(w.View(7, 1));
  EXPECT_TRUE(w.View(7, 2));
  w.Report(old_lease, "{\"stale\":true}");
  EXPECT_EQ(w.View(7, 2)->progress, nullptr);
  w.Report(new_lease, "{\"p\":1}");
  EXPECT_EQ(*w.View(7, 2)->progress, "{\"p\":1}");
  w.Settled(new_lease, State::Done, "");
  EXPECT_EQ(w.held(), 0u);
}

TEST(WatchingTest, RunningBeforeCountsLiveStartedJobsAhead) {
  Watching w;
  auto ahead = MakeLease(1, 1, 1000, "a", 10);
  auto same_time = MakeLease(2, 1, 1000, "b", 20);
  auto behind = MakeLease(9, 1, 1000, "c", 30);
  auto lapsed = MakeLease(3, 1, 100, "d", 5);
  auto unstarted = MakeLease(4, 1, 1000, "e", 5);
  for (const auto& l : {ahead, same_time, behind, lapsed}) ASSERT_TRUE(w.Started(l, nullptr, 1));
  w.Holding(unstarted);
  EXPECT_EQ(w.RunningBefore(20, 5, 500), 2);  // ahead, and same_time by id
  EXPECT_EQ(w.RunningBefore(20, 2, 500), 1);
  EXPECT_EQ(w.RunningBefore(100, 1, 50), 4);  // lapsed counts while its lease lives
  w.Forget({1, 2, 9, 3});
  EXPECT_EQ(w.RunningBefore(100, 1, 50), 0);
}

TEST(WatchingTest, CancelStopsTheHandlerAndWatchersSeeIt) {
  Watching w;
  auto release = w.Watch("k");
  auto release_again = w.Watch("k");
  auto l = MakeLease(5, 1, 1000, "k");
  Error cause;
  ASSERT_TRUE(w.Started(l, [&](Error c) { cause = c; }, 1));
  w.Cancelled(5, "k");
  EXPECT_TRUE(l->WasCancelled());
  EXPECT_EQ(cause.Text(), "jobs: the job was cancelled while it ran");
  auto ended = w.EndOf(5);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, State::Cancelled);
  EXPECT_EQ(ended->key, "k");
  // A cancelled lease does not start again.
  EXPECT_FALSE(w.Started(l, nullptr, 2));

  // Ended entries go with the key's last watcher.
  release();
  release();  // once only
  EXPECT_TRUE(w.EndOf(5));
  release_again();
  EXPECT_FALSE(w.EndOf(5));

  // A job that ends while nobody watches its key leaves no entry.
  auto unwatched = MakeLease(6, 1, 1000, "k");
  ASSERT_TRUE(w.Started(unwatched, nullptr, 1));
  w.Settled(unwatched, State::Failed, "boom");
  EXPECT_FALSE(w.EndOf(6));

  auto watch = w.Watch("f");
  auto failing = MakeLease(8, 1, 1000, "f");
  ASSERT_TRUE(w.Started(failing, nullptr, 1));
  w.Settled(failing, State::Failed, "boom");
  EXPECT_EQ(w.EndOf(8)->failure, "boom");
  watch();
}

TEST(WatchingTest, AWaiterWakesForEveryChangeAfterItTookTheSignal) {
  Watching w;
  std::atomic<int> taken = 0, woken = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto s = w.Changes();
      ++taken;
      s->Wait();
      ++woken;
    });
  while (taken < 4) std::this_thread::yield();
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      auto l = MakeLease(100 + i, 1, 1000);
      for (int j = 0; j < 50; ++j) {
        EXPECT_TRUE(w.Started(l, nullptr, j));
        w.Report(l, "{}");
        (void)w.View(100 + i, 1);
        w.Settled(l, State::Done, "");
      }
    });
  for (auto& t : writers) t.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 4);
}

using ProgressTest = testing::JobsFixture;

TEST_F(ProgressTest, PublishedDroppedAndIgnored) {
  auto q = OpenQueue<std::string>(ctx_, *jobs_, "mail");
  ASSERT_TRUE(q);
  auto l = MakeLease(1, 1, NowMs() + 30'000, "k", 100, q->state(), jobs_->state());
  ASSERT_TRUE(q->state()->watch.Started(l, nullptr, NowMs()));

  // A job that no claim returned ignores the call and logs nothing.
  detail::PublishProgress(nullptr, std::string("{}"));
  EXPECT_EQ(log_->Count(kQuietProgress), 0u);

  detail::PublishProgress(l, std::string("{\"done\":1}"));
  EXPECT_EQ(*q->state()->watch.View(1, 1)->progress, "{\"done\":1}");

  detail::PublishProgress(l, std::string(5000, ' '));
  auto line = log_->Find(kQuietProgress);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Text("last"), "5000 bytes of JSON, past 4096");
  EXPECT_EQ(line->Text("queue"), "mail");
  EXPECT_EQ(*q->state()->watch.View(1, 1)->progress, "{\"done\":1}");

  // A handler's Job writes any value as JSON. The quiet log counts on the
  // system's time: the store's clock moving on does not open it again.
  Job<std::string> job(l);
  clock_.Advance(QuietLog::kQuiet);
  job.Progress(std::string(5000, 'x'));
  EXPECT_EQ(log_->Count(kQuietProgress), 1u);
  auto news = OpenQueue<std::string>(ctx_, *jobs_, "news");
  ASSERT_TRUE(news);
  auto other = MakeLease(2, 1, NowMs() + 30'000, "k", 100, news->state(), jobs_->state());
  ASSERT_TRUE(news->state()->watch.Started(other, nullptr, NowMs()));
  Job<std::string>(other).Progress(std::string(5000, 'x'));
  auto lines = log_->FindAll(kQuietProgress);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Text("queue"), "news");
  EXPECT_EQ(lines[1].Text("last"), "5002 bytes of JSON, past 4096");
  job.Progress(std::int64_t{7});
  EXPECT_EQ(*q->state()->watch.View(1, 1)->progress, "7");
  job.Progress(std::numeric_limits<double>::infinity());
  EXPECT_EQ(*q->state()->watch.View(1, 1)->progress, "7");

  detail::PublishProgress(l, Fail(Error::New("json: unsupported value: NaN")));
  detail::PublishProgress(l, std::string(4096, ' '));  // exactly the bound is shown
  EXPECT_EQ(q->state()->watch.View(1, 1)->progress->size(), 4096u);
}

}  // namespace
}  // namespace quernhold::jobs
