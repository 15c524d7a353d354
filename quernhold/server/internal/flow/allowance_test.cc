/*
 * Checks that Allowance takes are all or nothing, that its end goes before held bytes, and the
 * three ways a waiting take stops. Then checks Credit's window charging and half-window hand-back,
 * including under concurrent consumers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quernhold/server/internal/flow/flow.h"

namespace quernhold::server::internal::flow {
namespace {

using namespace std::chrono_literals;

TEST(FlowAllowance, TakesWhatItHoldsAndRefusesOnceEnded) {
  Allowance a(100);
  // Takes of 0, 60 and 40 all succeed (an empty Error is false), leaving 0 of 100.
  EXPECT_FALSE(a.Take(Context{}, 0));
  EXPECT_FALSE(a.Take(Context{}, 60));
  EXPECT_FALSE(a.Take(Context{}, 40));

  // An ended context does not stop a take the allowance can satisfy.
  auto [ended, cancel] = WithCancel(Context{});
  cancel();
  a.Grant(10);
  // The grant of 10 covers this take, so the ended context is never looked at. The next take of 1
  // finds 0 bytes, waits, and sees the context ended.
  EXPECT_FALSE(a.Take(ended, 10));
  EXPECT_TRUE(Is(a.Take(ended, 1), ErrCanceled));

  a.Grant(50);
  const Error why = Error::New("stream lost");
  a.End(why);
  // The second End is ignored, and the grant after the end adds nothing.
  a.End(Error::New("second"));
  a.Grant(1000);
  // The end goes before the bytes still held, even for a take of nothing.
  EXPECT_TRUE(a.Take(Context{}, 0).SameAs(why));
  EXPECT_TRUE(a.Take(Context{}, 1).SameAs(why));

  Allowance b(0);
  b.End();
  EXPECT_TRUE(b.Take(Context{}, 0).SameAs(ErrSenderEnded));
}

// A take is never split: it waits for all its bytes, which grants bring.
TEST(FlowAllowance, ATakeWaitsForItsWholeCountAcrossGrants) {
  Allowance a(10);
  std::atomic<bool> done{false};
  std::jthread taker([&] {
    // Needs 100 but holds 10, then 60 after the first grant, and reaches 100 only with the grant
    // of 40.
    EXPECT_FALSE(a.Take(Context{}, 100));
    done = true;
  });
  a.Grant(50);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done.load()) << "took 100 of 60 bytes";
  a.Grant(40);
  taker.join();
  EXPECT_TRUE(done.load());
}

TEST(FlowAllowance, AWaitingTakeEndsWithTheContextTheEndOrTheDoneSignal) {
  {
    Allowance a(0);
    auto [ctx, cancel] = WithCancel(Context{});
    std::jthread later([&] {
      std::this_thread::sleep_for(20ms);
      cancel(Error::New("a cause"));
    });
    EXPECT_TRUE(a.Take(ctx, 1).SameAs(ErrCanceled)) << "the context's error, not its cause";
  }
  {
    Allowance a(0);
    const Error lost = Error::New("lost");
    std::jthread later([&] {
      std::this_thread::sleep_for(20ms);
      a.End(lost);
    });
    EXPECT_TRUE(a.Take(Context{}, 1).SameAs(lost));
  }
  {
    Allowance a(0);
    Signal done;
    std::jthread later([&] {
      std::this_thread::sleep_for(20ms);
      done.Fire();
    });
    // done fires while the take waits on 0 bytes, so the answer is ErrSenderEnded although the
    // allowance never ended.
    EXPECT_TRUE(a.TakeUntil(Context{}, 1, &done).SameAs(ErrSenderEnded));
  }
}

TEST(FlowCredit, ReceiveChargesUpToTheWindowExactly) {
  Credit c(1000);
  EXPECT_TRUE(c.Receive(600));
  EXPECT_TRUE(c.Receive(400));
  EXPECT_FALSE(c.Receive(1));
  EXPECT_EQ(c.Consume(1000), 1000);
  EXPECT_TRUE(c.Receive(1000)) << "a refused Receive changed the count";
}

TEST(FlowCredit, ConsumeHandsBackTheWholeCountOnceHalfAWindowIsConsumed) {
  constexpr std::int64_t kWindow = 8 << 20;
  Credit c(kWindow);
  ASSERT_TRUE(c.Receive(kWindow));
  // Half the window is 4,194,304. 4,194,000 falls short; adding 400 crosses it and hands back all
  // 4,194,400. Outstanding drops to 4,194,208, so receiving 4,194,400 fills the window exactly.
  EXPECT_EQ(c.Consume(4'194'000), 0);
  EXPECT_EQ(c.Consume(400), 4'194'400);
  EXPECT_EQ(c.Consume(100), 0) << "counting starts again from 0";
  EXPECT_TRUE(c.Receive(4'194'400));
  EXPECT_FALSE(c.Receive(1));
}

TEST(FlowCredit, EveryConsumedByteIsHandedBackOnceAcrossThreads) {
  constexpr std::int64_t kWindow = 1 << 16;
  constexpr int kThreads = 8, kEach = 20'000;
  Credit c(kWindow);
  std::atomic<std::int64_t> back{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) back += c.Consume(3);
    });
  // Clearing the vector joins every thread before the counts are read.
  threads.clear();
  const std::int64_t total = std::int64_t{kThreads} * kEach * 3;
  // What is left below half a window comes back with the next consume.
  const std::int64_t rest = c.Consume(kWindow);
  // Consuming a whole window forces a hand-back of everything left, so together with the earlier
  // returns it covers all bytes consumed plus kWindow.
  EXPECT_EQ(back.load() + rest, total + kWindow);
}

}  // namespace
}  // namespace quernhold::server::internal::flow
