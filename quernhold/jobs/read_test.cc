// Get and Scan: states, the count ahead, pages and their bounds; Watch
// following a job from waiting to its end.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;
using testing::kStart;

// Helpers that record a test failure on error but carry on. Each test opens the queue "q" with the
// fixture's context and job store.
class ReadTest : public testing::JobsFixture {
 protected:
  Queue<std::string> Open(auto... opts) {
    auto q = OpenQueue<std::string>(ctx_, *jobs_, "q", opts...);
    EXPECT_TRUE(q) << q.error().Text();
    return *q;
  }
  // Gives no entry both when the key has no job and on an error, the error being recorded. So
  // EXPECT_FALSE(Get(...)) checks that a key is absent.
  std::optional<Entry<std::string>> Get(const Queue<std::string>& q, std::string_view key) {
    auto e = q.Get(ctx_, key);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : std::nullopt;
  }
  // Keys in page order; an unkeyed job appears as the empty string.
  std::vector<std::string> Keys(const Page<std::string>& p) {
    std::vector<std::string> out;
    for (const auto& e : p.Entries) out.push_back(e.Key);
    return out;
  }
};

// Follows keys through missing, waiting, running, done, expired done and failed.
TEST_F(ReadTest, GetInEveryState) {
  // Done jobs stay readable for an hour; the later two-hour advance passes that.
  auto q = Open(KeepDone(1h));
  EXPECT_FALSE(Get(q, "never"));
  ASSERT_FALSE(q.Enqueue(ctx_, "a", Key("a")));
  ASSERT_FALSE(q.Enqueue(ctx_, "b", Key("b")));
  auto b = Get(q, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->State, State::Waiting);
  // "a" waits ahead of "b", so one job is counted.
  EXPECT_EQ(b->Ahead, 1);
  EXPECT_EQ(b->Value, "b");

  // Claims "a", the older waiting job, which leaves "b" with nothing waiting ahead.
  auto job = q.Claim(ctx_);
  ASSERT_TRUE(job && *job);
  (*job)->Progress(std::int64_t{42});
  auto a = Get(q, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State, State::Running);
  // Integer progress reads back as its decimal text.
  EXPECT_EQ(a->Progress, "42");
  EXPECT_EQ(a->Attempt, 1);
  EXPECT_EQ(Get(q, "b")->Ahead, 0);  // a running job ahead is not counted

  ASSERT_FALSE((*job)->Ack(ctx_));
  auto done = Get(q, "a");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, State::Done);
  // A done entry reads back with an empty Value; a failed one keeps its value, as checked below.
  EXPECT_EQ(done->Value, "");
  clock_.Advance(2h);
  EXPECT_FALSE(Get(q, "a"));

  // "b" is now the only waiting job, so this claims it.
  auto f = q.Claim(ctx_);
  ASSERT_TRUE(f && *f);
  ASSERT_FALSE((*f)->Fail(ctx_, Errorf("bad")));
  auto failed = Get(q, "b");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, State::Failed);
  EXPECT_EQ(failed->Err, "bad");
  EXPECT_EQ(failed->Value, "b");
}

// Puts 20,000 raw rows ahead of a new job and expects the count capped at 10,000.
TEST_F(ReadTest, AheadStopsAtTenThousand) {
  auto q = Open();
  // Generates ids 1 to 20,000 for this queue with next and at set to kStart - 1, so every row
  // sorts ahead of the job enqueued after.
  ASSERT_FALSE(Exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) insert into "
                    "_quernhold_jobs (queue, next, id, at, attempt, value) select ?1, ?2, i, ?2, 0, x'' from n",
                    {q.state()->id, kStart - 1}));
  ASSERT_FALSE(q.Enqueue(ctx_, "last", Key("last")));
  EXPECT_EQ(Get(q, "last")->Ahead, 10'000);
}

// Keys sort bytewise as a, a/1, ab, "a\xff", b, so byte 0xff falls between "ab" and "b". The
// unkeyed job appears in neither scan.
TEST_F(ReadTest, ScanPagesPrefixesAndBounds) {
  auto q = Open();
  const std::vector<std::string> keys{"a", "a/1", "ab", "b", std::string("a\xff", 2)};
  for (const std::string& k : keys) ASSERT_FALSE(q.Enqueue(ctx_, k, Key(k)));
  ASSERT_FALSE(q.Enqueue(ctx_, "unkeyed"));
  auto p = q.Scan(ctx_, {.Prefix = "a"});
  ASSERT_TRUE(p);
  EXPECT_EQ(Keys(*p), (std::vector<std::string>{"a", "a/1", "ab", std::string("a\xff", 2)}));
  auto ff = q.Scan(ctx_, {.Prefix = std::string("a\xff", 2)});
  ASSERT_TRUE(ff);
  EXPECT_EQ(Keys(*ff), (std::vector<std::string>{std::string("a\xff", 2)}));

  auto first = q.Scan(ctx_, {.Limit = 2});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->More);
  EXPECT_EQ(first->Next.After, "a/1");
  // Next carries the limit of 2, so this page holds ab and "a\xff", and b is left for a third
  // page.
  auto rest = q.Scan(ctx_, first->Next);
  ASSERT_TRUE(rest);
  EXPECT_EQ(Keys(*rest), (std::vector<std::string>{"ab", std::string("a\xff", 2)}));

  // Rejected queries: a limit above 1000, a negative limit, a Done scan, and a Failed scan with
  // After "12".
  const Query bad[] = {{.Limit = 1001}, {.Limit = -1}, {.State = State::Done}, {.State = State::Failed, .After = "12"}};
  for (const auto& b : bad) {
    auto r = q.Scan(ctx_, b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidRequest)) << r.error().Text();
  }
}

// Three jobs fail a second apart and are listed newest first; the cursor continues from y to x.
TEST_F(ReadTest, ScanFailedNewestFirstAndRunningHeldHere) {
  auto q = Open();
  // Claims follow enqueue order, so the failures come as x, y, then the unkeyed job.
  for (std::string k : {"x", "y"}) ASSERT_FALSE(q.Enqueue(ctx_, k, Key(k)));
  ASSERT_FALSE(q.Enqueue(ctx_, "z"));
  for (int i = 0; i < 3; ++i) {
    auto j = q.Claim(ctx_);
    ASSERT_TRUE(j && *j);
    ASSERT_FALSE((*j)->Fail(ctx_, Errorf("f")));
    clock_.Advance(1s);
  }
  auto p = q.Scan(ctx_, {.State = State::Failed, .Limit = 2});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Entries.size(), 2u);
  EXPECT_EQ(p->Entries[0].Key, "");  // the unkeyed job failed last
  EXPECT_EQ(p->Entries[1].Key, "y");
  EXPECT_TRUE(p->More);
  auto next = q.Scan(ctx_, p->Next);
  ASSERT_TRUE(next);
  EXPECT_EQ(Keys(*next), std::vector<std::string>{"x"});

  // Running: only jobs held here; others still move the cursor.
  ASSERT_FALSE(q.Enqueue(ctx_, "h", Key("h")));
  // "h" is claimed here; "o" gets a lease row written directly, as if another holder had it. The
  // Running scan lists only "h", but its cursor still moves past "o".
  ASSERT_FALSE(q.Enqueue(ctx_, "o", Key("o")));
  auto held = q.Claim(ctx_);
  ASSERT_TRUE(held && *held);
  // The lease ends a minute from now, so it is still live during the scan.
  ASSERT_FALSE(Exec("insert into _quernhold_jobs_leases (id, queue, next, attempt, until) select id, queue, next, 1, "
                    "?1 from _quernhold_jobs where key = 'o'",
                    {NowMs() + 60'000}));
  auto running = q.Scan(ctx_, {.State = State::Running});
  ASSERT_TRUE(running);
  EXPECT_EQ(Keys(*running), std::vector<std::string>{"h"});
  EXPECT_EQ(running->Next.After, "o");
}

// Fifty 100 KiB values: forty make 4,096,000 bytes, within 4 MiB (4,194,304), and a forty-first
// would make 4,198,400, so the page stops at forty with More set.
TEST_F(ReadTest, PageStopsPastFourMiBOfValues) {
  auto q = Open();
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(q.Enqueue(ctx_, std::string(100 * 1024, 'v'), Key(Sprintf("k%02d", i))));
  auto p = q.Scan(ctx_, {.Limit = 1000});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Entries.size(), 40u);
  EXPECT_TRUE(p->More);
}

TEST_F(ReadTest, WatchFollowsAJobToItsEnd) {
  auto q = Open();
  std::vector<State> seen;
  // Watching a key with no job returns without calling the callback.
  q.Watch(ctx_, "none", [&](const Entry<std::string>& e, const Error&) {
    seen.push_back(e.State);
    return true;
  });
  EXPECT_TRUE(seen.empty());

  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  Error failure;
  // The pauses give the watcher time to see each state before the next change.
  std::thread run([&] {
    std::this_thread::sleep_for(300ms);
    auto j = q.Claim(ctx_);
    if (!j || !*j) return;
    std::this_thread::sleep_for(300ms);
    failure = (*j)->Ack(ctx_);
  });
  q.Watch(ctx_, "k", [&](const Entry<std::string>& e, const Error& err) {
    EXPECT_FALSE(err) << err.Text();
    seen.push_back(e.State);
    return true;
  });
  run.join();
  EXPECT_FALSE(failure);
  EXPECT_EQ(seen, (std::vector<State>{State::Waiting, State::Running, State::Done}));
}

// Cancelling the context ends a watch that has seen only Waiting. Cancelling the job then ends a
// second watch with Cancelled last.
TEST_F(ReadTest, WatchEndsWithTheContextAndSeesCancel) {
  auto q = Open();
  ASSERT_FALSE(q.Enqueue(ctx_, "v", Key("k")));
  // Only this derived context is cancelled, so ctx_ stays usable for the second watch.
  auto [ctx, cancel] = WithCancel(ctx_);
  std::vector<State> seen;
  std::thread stop([&] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  q.Watch(ctx, "k", [&](const Entry<std::string>& e, const Error&) {
    seen.push_back(e.State);
    return true;
  });
  stop.join();
  EXPECT_EQ(seen, std::vector<State>{State::Waiting});

  seen.clear();
  std::thread cancelling([&] {
    std::this_thread::sleep_for(300ms);
    auto gone = q.Cancel(ctx_, "k");
    EXPECT_TRUE(gone && *gone);
  });
  q.Watch(ctx_, "k", [&](const Entry<std::string>& e, const Error&) {
    seen.push_back(e.State);
    return true;
  });
  cancelling.join();
  EXPECT_EQ(seen.back(), State::Cancelled);
}

}  // namespace
}  // namespace quernhold::jobs
