// Queues: names, options and their refusals, one state per open name, and a
// name's kind kept by the file.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/settings.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;
using QueueTest = testing::JobsFixture;

// The table covers each rule of ValidQueueName: one-character names of either class, 64 bytes and
// 65 just past the limit, empty, an upper-case letter, a leading "_" or "-", a dot and a space.
// "é" fails because its UTF-8 bytes lie outside a-z.
TEST(QueueNameTest, Table) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},   {"0", true},    {"a-b_c", true}, {std::string(64, 'z'), true}, {"", false},
      {"A", false},  {"_a", false},  {"-a", false},   {"a.b", false},               {std::string(65, 'z'), false},
      {"é", false},  {"a b", false},
  };
  // The name is streamed on failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(detail::ValidQueueName(c.name), c.ok) << c.name;
}

// Each option is collected alone, so each row checks one refusal and its exact text. A zero, a
// negative and a 999µs lease are all refused, and the message shows the duration in its own units.
TEST(QueueOptionsTest, Refusals) {
  const struct {
    QueueOption opt;
    std::string text;
  } cases[] = {
      {Lease(0s), "invalid request: jobs: a lease of 0s"},
      {Lease(-1500ms), "invalid request: jobs: a lease of -1.5s"},
      {Lease(999us), "invalid request: jobs: a lease of 999\u00b5s"},
      {MaxAttempts(0), "invalid request: jobs: MaxAttempts(0)"},
      {Backoff(2s, 1s), "invalid request: jobs: Backoff(2s, 1s)"},
      {Backoff(0s, 1s), "invalid request: jobs: Backoff(0s, 1s)"},
      {MaxWaiting(0), "invalid request: jobs: MaxWaiting(0)"},
      {MaxRunning(-1), "invalid request: jobs: MaxRunning(-1)"},
      {KeepFailed(0s), "invalid request: jobs: KeepFailed(0s)"},
      {KeepDone(0s), "invalid request: jobs: KeepDone(0s)"},
  };
  for (const auto& c : cases) {
    // std::span(&c.opt, 1) passes the single option as a one-element span.
    auto p = detail::Collect::Queue(std::span(&c.opt, 1));
    ASSERT_FALSE(p) << c.text;
    EXPECT_TRUE(Is(p.error(), ErrInvalidRequest));
    EXPECT_EQ(p.error().Text(), c.text);
  }
}

TEST(QueueOptionsTest, DefaultsOrderAndTheLastBadOneWins) {
  // With no options, Collect::Queue gives the defaults. max_running 0 and keep_done 0s are
  // defaults here, though MaxRunning(0) and KeepDone(0s) given explicitly are refused.
  auto d = detail::Collect::Queue({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->lease, 30s);
  EXPECT_EQ(d->max_attempts, 10);
  EXPECT_EQ(d->first, 1s);
  EXPECT_EQ(d->longest, 1h);
  EXPECT_EQ(d->max_waiting, 10'000'000);
  EXPECT_EQ(d->max_running, 0);
  EXPECT_EQ(d->keep_failed, 604'800s);
  EXPECT_EQ(d->keep_done, 0s);

  // Options apply in order, so the later MaxAttempts(5) replaces 3.
  const QueueOption later[] = {MaxAttempts(3), MaxAttempts(5), Lease(1min)};
  auto p = detail::Collect::Queue(later);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->max_attempts, 5);
  EXPECT_EQ(p->lease, 1min);

  // A good option clears nothing; a later bad one replaces the earlier error.
  const QueueOption bad[] = {MaxAttempts(0), MaxAttempts(4), MaxWaiting(0), Lease(1s)};
  // MaxAttempts(0) fails first and MaxAttempts(4) does not clear that error. MaxWaiting(0)
  // replaces it, and the valid Lease(1s) leaves it in place.
  auto b = detail::Collect::Queue(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "invalid request: jobs: MaxWaiting(0)");
}

TEST(QueueOptionsTest, CallOptions) {
  // Key sets keyed and After sets timed. The negative -5s is kept as given.
  const EnqueueOption keyed[] = {Key("k"), After(-5s)};
  auto e = detail::Collect::Enqueue(keyed);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->keyed && e->timed);
  EXPECT_EQ(e->after, -5s);  // a negative span is accepted

  const Time t = Time::UnixMilli(5000);
  // Given after After, At wins: at holds t and after is back to 0s.
  const EnqueueOption at[] = {After(1s), At(t)};
  auto a = detail::Collect::Enqueue(at);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at, t);
  EXPECT_EQ(a->after, 0s);

  // 0 and 1025 bytes lie just outside the accepted 1 to 1024; 1024 itself is accepted below.
  for (std::size_t n : {std::size_t{0}, std::size_t{1025}}) {
    const EnqueueOption k[] = {Key(std::string(n, 'k'))};
    auto r = detail::Collect::Enqueue(k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), Sprintf("invalid request: jobs: a key of %d bytes, not 1 to 1024", static_cast<std::int64_t>(n)));
  }
  const EnqueueOption max_key[] = {Key(std::string(1024, 'k'))};
  EXPECT_TRUE(detail::Collect::Enqueue(max_key));
  // An enqueue given Every(10ms) is refused as an invalid request.
  const EnqueueOption bad_repeat[] = {Every(10ms)};
  EXPECT_TRUE(Is(detail::Collect::Enqueue(bad_repeat).error(), ErrInvalidRequest));

  // For Settle the later After(3s) clears the earlier At, the reverse of the enqueue case above.
  const SettleOption settle[] = {At(t), After(3s)};
  auto s = detail::Collect::Settle(settle);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->at.IsZero());
  EXPECT_EQ(s->after, 3s);

  const ClaimOption claim[] = {Lease(-1s)};
  EXPECT_EQ(detail::Collect::Claim(claim).error().Text(), "invalid request: jobs: a lease of -1s");

  // Work defaults to one worker, a 60s timeout and no UntilIdle.
  auto w = detail::Collect::Work({});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->workers, 1);
  EXPECT_EQ(w->timeout, 60s);
  EXPECT_FALSE(w->until_idle);
  const WorkOption work[] = {Workers(4), UntilIdle};
  EXPECT_TRUE(detail::Collect::Work(work)->until_idle);
  const WorkOption no_workers[] = {Workers(0)};
  EXPECT_EQ(detail::Collect::Work(no_workers).error().Text(), "invalid request: jobs: Workers(0)");
  const WorkOption no_time[] = {Timeout(0s)};
  EXPECT_EQ(detail::Collect::Work(no_time).error().Text(), "invalid request: jobs: Timeout(0s)");
}

// Two opens of one name with no options share one QueueState and make one row of kind queue.
TEST_F(QueueTest, OneStatePerNameAndMismatchesRefused) {
  auto a = OpenQueue<std::string>(ctx_, *jobs_, "orders");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = OpenQueue<std::string>(ctx_, *jobs_, "orders");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->state(), b->state());
  EXPECT_EQ(a->Name(), "orders");
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_queues where name = 'orders' and kind = 'queue'"), 1);

  // Another policy under an open name is refused as an invalid request, and the error carries no
  // JobError.
  auto other = OpenQueue<std::string>(ctx_, *jobs_, "orders", MaxAttempts(3));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrInvalidRequest));
  EXPECT_EQ(other.error().Text(), "invalid request: jobs: queue \"orders\" is open as a queue with other options");
  EXPECT_EQ(As<JobError>(other.error()), nullptr);
  // A schedule open of the open queue's name hits the open-state check first, so it gets the
  // "other options" text rather than a kind mismatch.
  auto schedule = OpenSchedule(ctx_, *jobs_, "orders", Every(1h));
  ASSERT_FALSE(schedule);
  EXPECT_EQ(schedule.error().Text(), "invalid request: jobs: queue \"orders\" is open as a queue with other options");

  // The same eight settings given explicitly are equal settings.
  auto same = OpenQueue<int>(ctx_, *jobs_, "orders", MaxAttempts(10), Lease(30s), KeepFailed(168h));
  // The value type differs (int, not std::string), but only kind and policy are compared, so the
  // open succeeds.
  EXPECT_TRUE(same);

  // Upper case is refused by the name check.
  auto bad_name = OpenQueue<std::string>(ctx_, *jobs_, "Orders");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().Text(), "invalid request: jobs: queue name \"Orders\"");
  auto bad_option = OpenQueue<std::string>(ctx_, *jobs_, "fresh", MaxRunning(0));
  ASSERT_FALSE(bad_option);
  EXPECT_EQ(bad_option.error().Text(), "invalid request: jobs: MaxRunning(0)");
  // The refused option left no row for "fresh".
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_queues where name = 'fresh'"), 0);
}

TEST_F(QueueTest, TheFileKeepsANamesKind) {
  ASSERT_TRUE(OpenQueue<std::string>(ctx_, *jobs_, "nightly"));
  const std::int64_t id = Int("select id from _quernhold_jobs_queues where name = 'nightly'");
  // Reopen leaves no state open, so the schedule open reaches the file's row and fails on its
  // stored kind.
  Reopen();
  auto s = OpenSchedule(ctx_, *jobs_, "nightly", Every(24h));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrInvalidRequest));
  EXPECT_EQ(s.error().Text(), "invalid request: jobs: \"nightly\" is a queue, opened as a schedule");
  // Another policy after a reopen is a first open again, and keeps the row.
  auto q = OpenQueue<std::string>(ctx_, *jobs_, "nightly", MaxAttempts(2));
  ASSERT_TRUE(q) << q.error().Text();
  // The id is unchanged: the insert did nothing and the existing row was read back.
  EXPECT_EQ(Int("select id from _quernhold_jobs_queues where name = 'nightly'"), id);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_queues"), 1);
}

// A reader's look makes and keeps nothing: a name never opened is refused
// and no row is made; a queue the store has open is shared whatever its
// options; one only in the file is read with the default options, and the
// application's later open still sets its own.
TEST_F(QueueTest, ALookAtAQueueMakesAndKeepsNothing) {
  // A look at a name never registered fails and inserts nothing.
  auto none = LookAtQueue<JSONText>(ctx_, *jobs_, "nobody");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrInvalidRequest));
  EXPECT_EQ(none.error().Text(), "invalid request: jobs: no queue \"nobody\" in this store");
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_queues"), 0);

  auto app = OpenQueue<JSONText>(ctx_, *jobs_, "orders", MaxAttempts(3));
  ASSERT_TRUE(app) << app.error().Text();
  ASSERT_FALSE(app->Enqueue(ctx_, JSONText{"1"}, Key("a")));
  // The look shares the application's state even though that state has MaxAttempts(3) and the look
  // gave no options.
  auto shared = LookAtQueue<JSONText>(ctx_, *jobs_, "orders");
  ASSERT_TRUE(shared) << shared.error().Text();
  EXPECT_EQ(shared->state(), app->state());
  ASSERT_TRUE(OpenSchedule(ctx_, *jobs_, "nightly", Every(24h)));
  auto schedule = LookAtQueue<JSONText>(ctx_, *jobs_, "nightly");
  ASSERT_FALSE(schedule);
  EXPECT_EQ(schedule.error().Text(), "invalid request: jobs: \"nightly\" is a schedule, opened as a queue");

  Reopen();
  // After Reopen no state is open, so the look builds an unkept one from the file's row and still
  // reads the job enqueued earlier.
  auto look = LookAtQueue<JSONText>(ctx_, *jobs_, "orders");
  ASSERT_TRUE(look) << look.error().Text();
  auto job = look->Get(ctx_, "a");
  ASSERT_TRUE(job) << job.error().Text();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->Value.Text, "1");
  auto later = OpenQueue<JSONText>(ctx_, *jobs_, "orders", MaxAttempts(5));
  ASSERT_TRUE(later) << later.error().Text();
  // The later open with MaxAttempts(5) succeeds with a state of its own, because the look's state
  // was never kept.
  EXPECT_NE(later->state(), look->state());
}

// Eight threads, four per name, race to open. Holding the opened lock across registration must
// give each name one state and one row.
TEST_F(QueueTest, ConcurrentOpensOfOneNameMakeOneState) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<detail::QueueState>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // i % 2 splits the threads between the two names, four each.
      auto q = OpenQueue<std::string>(ctx_, *jobs_, i % 2 ? "even" : "odd");
      ASSERT_TRUE(q);
      got[i] = q->state();
    });
  for (auto& t : threads) t.join();
  // Each got[i] is compared with got[0] or got[1], the first index of the same parity, which
  // opened the same name.
  for (int i = 2; i < kThreads; ++i) EXPECT_EQ(got[i], got[i % 2]);
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_queues"), 2);
}

}  // namespace
}  // namespace quernhold::jobs
