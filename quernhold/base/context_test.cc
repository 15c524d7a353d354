#include "quernhold/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace quernhold {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kTrace;

// Runs fn on another thread after a short pause, so a waiter is asleep first.
std::jthread Later(std::function<void()> fn) {
  return std::jthread([fn = std::move(fn)] {
    std::this_thread::sleep_for(20ms);
    fn();
  });
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitUntil(SteadyClock::now() + 1ms));
}

TEST(Context, CancelEndsTheContextAndItsChildrenAndWakesWaiters) {
  auto [parent, cancel] = WithCancel(Context{});
  auto [child, child_cancel] = WithCancel(parent);
  const Error why = Error::New("shutting down");
  auto t = Later([&] { cancel(why); });
  child.Wait();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(child.Cause().SameAs(why));
  EXPECT_TRUE(parent.Cause().SameAs(why));
  EXPECT_EQ(parent.Err().Text(), "context canceled");
}

TEST(Context, CancelingAChildLeavesTheParent) {
  auto [parent, cancel] = WithCancel(Context{});
  {
    auto [child, child_cancel] = WithCancel(parent);
    child_cancel();
    EXPECT_TRUE(child.Done());
  }
  EXPECT_FALSE(parent.Done());
}

TEST(Context, CancelerCancelsWhenDestroyed) {
  Context kept;
  {
    auto [ctx, cancel] = WithCancel(Context{});
    kept = ctx;
  }
  EXPECT_TRUE(kept.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context{});
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(Context, DeadlinePassesAndWakesWaiterWithItsCause) {
  const Error slow = Error::New("too slow");
  auto [ctx, cancel] = WithTimeout(Context{}, 30ms, slow);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Cause().SameAs(slow));
  auto [late, c2] = WithTimeout(Context{}, -1s);
  EXPECT_TRUE(Is(late.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierDeadlineAndInheritsDeadlineExceeded) {
  auto [parent, c1] = WithTimeout(Context{}, 30ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

// One timer thread sleeps until its earliest deadline: a deadline set after
// a later one, or after one dropped before it passed, still passes on time.
TEST(Context, DeadlinesPassOnTimeWhateverWasSetOrDroppedBefore) {
  auto [far, c1] = WithTimeout(Context{}, 1h);
  std::this_thread::sleep_for(20ms);  // the timer thread asleep until the far one
  {
    auto [dropped, c2] = WithTimeout(Context{}, 40ms);
  }
  auto [later, c3] = WithTimeout(Context{}, 120ms);
  auto [earlier, c4] = WithTimeout(Context{}, 20ms);
  const SteadyTime bound = SteadyClock::now() + 20s;
  EXPECT_TRUE(earlier.WaitUntil(bound));
  EXPECT_TRUE(later.WaitUntil(bound));
  EXPECT_TRUE(Is(later.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(far.Done());
}

// A timeout at the ends of a Duration's range saturates instead of wrapping
// round: the longest never passes, the most negative has passed already.
TEST(Context, TimeoutsAtTheEndsOfTheRangeSaturate) {
  auto [forever, c1] = WithTimeout(Context{}, Duration::max());
  EXPECT_EQ(forever.Deadline(), SteadyTime::max());
  EXPECT_FALSE(forever.WaitUntil(SteadyClock::now() + 20ms));
  auto [child, c2] = WithTimeout(forever, 1h);
  EXPECT_LT(*child.Deadline(), SteadyTime::max());
  auto [past, c3] = WithTimeout(Context{}, Duration::min());
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));

  const SteadyTime now = SteadyClock::now();
  EXPECT_EQ(SaturatingAdd(now, Duration::max()), SteadyTime::max());
  EXPECT_EQ(SaturatingAdd(SteadyTime::max(), 1ns), SteadyTime::max());
  EXPECT_EQ(SaturatingAdd(SteadyTime::min(), Duration::min()), SteadyTime::min());
  EXPECT_EQ(SaturatingAdd(now, 1s), now + 1s);
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = WithTimeout(WithValue(Context{}, kTrace, std::string("t-1")), 1h);
  const Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_NE(detached.Value(kTrace), nullptr);
  EXPECT_EQ(*detached.Value(kTrace), "t-1");
}

TEST(Context, DeadlineOnlyIgnoresCancelButKeepsTheDeadline) {
  // Whether the cancel reached it can only be told before the deadline: a
  // machine too slow to look within the timeout tries again with twice as
  // long.
  for (Duration timeout = 40ms;; timeout *= 2) {
    auto [ctx, cancel] = WithTimeout(WithValue(Context{}, kTrace, std::string("t-2")), timeout);
    const Context bounded = DeadlineOnly(ctx);
    cancel();
    const bool done = bounded.Done();
    if (SteadyClock::now() >= *ctx.Deadline()) continue;
    EXPECT_FALSE(done);
    EXPECT_EQ(bounded.Deadline(), ctx.Deadline());
    EXPECT_EQ(*bounded.Value(kTrace), "t-2");
    bounded.Wait();
    EXPECT_TRUE(Is(bounded.Err(), ErrDeadlineExceeded));
    break;
  }
  EXPECT_FALSE(DeadlineOnly(Context{}).CanEnd());
}

TEST(Context, ValuesShadowByKey) {
  const ContextKey<int> kOther;
  Context c = WithValue(Context{}, kTrace, std::string("a"));
  c = WithValue(c, kOther, 5);
  c = WithValue(c, kTrace, std::string("b"));
  EXPECT_EQ(*c.Value(kTrace), "b");
  EXPECT_EQ(*c.Value(kOther), 5);
  EXPECT_EQ(Context{}.Value(kOther), nullptr);
}

TEST(Context, AfterEndRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context{});
  std::atomic<int> ran{0}, stopped_ran{0};
  auto cb = ctx.AfterEnd([&] { ran++; });
  auto cb2 = ctx.AfterEnd([&] { stopped_ran++; });
  EXPECT_TRUE(cb2.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(stopped_ran.load(), 0);
  EXPECT_FALSE(cb.Stop());
  // Registered after the end: runs at once.
  auto cb3 = ctx.AfterEnd([&] { ran++; });
  EXPECT_EQ(ran.load(), 2);
}

// A wake function may drop the last hold on a child context hung on the same
// parent, whose link then goes before the end reaches it.
TEST(Context, AfterEndMayDropAChildOfTheSameParent) {
  auto [parent, cancel] = WithCancel(Context{});
  std::optional<std::pair<Context, Canceler>> child(WithCancel(parent));
  child->second.Release();  // the Context alone holds the child's state
  auto cb = parent.AfterEnd([&] { child.reset(); });
  cancel();
  EXPECT_FALSE(child.has_value());
  EXPECT_FALSE(cb.Stop());

  // The other order: the child is ended first, then dropped.
  auto [p2, cancel2] = WithCancel(Context{});
  std::optional<Context> c2;
  auto cb2 = p2.AfterEnd([&] { c2.reset(); });
  {
    auto [c, cc] = WithCancel(p2);
    cc.Release();
    c2 = c;
  }
  cancel2();
  EXPECT_FALSE(c2.has_value());
}

TEST(Context, ManyThreadsCancelAndWaitTogether) {
  for (int round = 0; round < 20; round++) {
    auto [ctx, cancel] = WithCancel(Context{});
    std::vector<std::jthread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; i++) {
      waiters.emplace_back([&, c = ctx] {
        auto [child, cc] = WithCancel(c);
        child.Wait();
        woke++;
      });
    }
    std::vector<std::jthread> cancelers;
    for (int i = 0; i < 3; i++) cancelers.emplace_back([&] { cancel(); });
    cancelers.clear();
    waiters.clear();
    EXPECT_EQ(woke.load(), 4);
  }
}

}  // namespace
}  // namespace quernhold
