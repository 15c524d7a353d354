/*
 * Exercises Gate and Slots from one or more threads: closing with and without admitted calls,
 * ended contexts, guard scoping, a race between many callers and a closer, and slot waiting,
 * double release, moves and cancellation. Signals and joins order the steps so each expectation
 * sees a settled state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quernhold/internal/admission/gate.h"
#include "quernhold/internal/admission/slots.h"

namespace quernhold::internal::admission {
namespace {

// Passed as Enter's closed error and compared by identity with SameAs, since a refused Enter hands
// back exactly this error.
const Error ErrEngineClosed = Sentinel(Error::New("engine closed"));

TEST(Gate, CloseWithNothingInFlightDrainsAtOnce) {
  Gate gate;
  // Nothing is in flight, so Close fires drained itself; a second Close finds the flag set,
  // reports first false and returns the same signal.
  auto c1 = gate.Close();
  EXPECT_TRUE(c1.first);
  EXPECT_TRUE(c1.drained->Fired());
  auto c2 = gate.Close();
  EXPECT_FALSE(c2.first);
  EXPECT_EQ(c2.drained, c1.drained);
  Error err = gate.Enter(Context::Background(), ErrEngineClosed);
  EXPECT_TRUE(err.SameAs(ErrEngineClosed));
  EXPECT_EQ(gate.in_flight(), 0);
  EXPECT_TRUE(gate.closed());
}

TEST(Gate, DrainsOnlyAfterBothCallsInFlightLeave) {
  Gate gate;
  ASSERT_TRUE(gate.Enter(Context::Background(), ErrEngineClosed).ok());
  ASSERT_TRUE(gate.Enter(Context::Background(), ErrEngineClosed).ok());
  auto closed = gate.Close();
  EXPECT_TRUE(closed.first);
  EXPECT_FALSE(closed.drained->Fired());
  // The refused call lifts the count to three with the closed bit set and takes it back to two,
  // which is not the drained value.
  EXPECT_TRUE(gate.Enter(Context::Background(), ErrEngineClosed).SameAs(ErrEngineClosed));
  EXPECT_FALSE(closed.drained->Fired()) << "a refused Enter does not drain while calls remain";
  gate.Leave();
  EXPECT_FALSE(closed.drained->Fired());
  std::thread last([&] { gate.Leave(); });
  closed.drained->Wait();
  last.join();
  EXPECT_EQ(gate.in_flight(), 0);
}

TEST(Gate, EndedContextIsRefusedBeforeTheGate) {
  Gate gate;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is checked before the state is touched, so its error wins even on an open gate and
  // nothing is counted.
  EXPECT_TRUE(Is(gate.Enter(ctx, ErrEngineClosed), ErrCanceled));
  EXPECT_EQ(gate.in_flight(), 0);
}

TEST(Gate, GuardLeavesOnlyWhenEntered) {
  Gate gate;
  {
    GateGuard g(gate);
    ASSERT_TRUE(g.Enter(Context::Background(), ErrEngineClosed).ok());
    EXPECT_EQ(gate.in_flight(), 1);
  }
  EXPECT_EQ(gate.in_flight(), 0);
  gate.Close();
  {
    GateGuard g(gate);
    // The refused Enter already left inside Gate::Enter; entered_ stays false so the guard's
    // destructor does not leave a second time.
    EXPECT_FALSE(g.Enter(Context::Background(), ErrEngineClosed).ok());
  }
  EXPECT_EQ(gate.in_flight(), 0);
}

// Many threads enter and leave while another closes: drained fires exactly
// when the last admitted call has left, and nothing is admitted afterwards.
TEST(Gate, ConcurrentCallsAndClose) {
  Gate gate;
  std::atomic<int> inside{0};
  std::atomic<bool> admitted_after_drain{false};
  std::vector<std::thread> threads;
  Signal* drained = nullptr;
  // Workers spin on go so that their Enter calls overlap the closer rather than finish before it
  // starts.
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        if (!gate.Enter(Context::Background(), ErrEngineClosed).ok()) continue;
        // inside is nonzero only between admission and Leave, so the closer reading it after
        // drained catches any call still admitted.
        inside.fetch_add(1);
        inside.fetch_sub(1);
        gate.Leave();
      }
    });
  }
  go = true;
  std::thread closer([&] {
    drained = gate.Close().drained;
    drained->Wait();
    if (inside.load() != 0) admitted_after_drain = true;
  });
  for (auto& t : threads) t.join();
  closer.join();
  EXPECT_FALSE(admitted_after_drain.load());
  EXPECT_EQ(gate.in_flight(), 0);
  EXPECT_TRUE(drained->Fired());
}

TEST(Slots, ThirdTakeWaitsForARelease) {
  Slots slots(2);
  auto a = slots.Take(Context::Background());
  auto b = slots.Take(Context::Background());
  ASSERT_TRUE(a && b);
  Signal took;
  std::thread third([&] {
    auto c = slots.Take(Context::Background());
    EXPECT_TRUE(c.has_value());
    took.Fire();
  });
  EXPECT_FALSE(took.WaitUntil(SteadyClock::now() + std::chrono::milliseconds(20)));
  a->Release();
  took.Wait();
  third.join();
  // a's slot went to c and came back when c was destroyed at the end of the thread; b still holds
  // one of the two.
  EXPECT_EQ(slots.available(), 1) << "the third slot went back when its handle was destroyed";
}

TEST(Slots, ReleasingTwiceGivesBackOneSlot) {
  Slots slots(2);
  auto a = slots.Take(Context::Background());
  auto b = slots.Take(Context::Background());
  ASSERT_TRUE(a && b);
  a->Release();
  a->Release();
  EXPECT_EQ(slots.available(), 1);
  Slot moved = std::move(*b);
  EXPECT_FALSE(b->held());
  EXPECT_EQ(slots.available(), 1);
  moved = Slot();
  EXPECT_EQ(slots.available(), 2);
}

TEST(Slots, ContextEndWhileWaiting) {
  Slots slots(1);
  auto a = slots.Take(Context::Background());
  ASSERT_TRUE(a);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancellation may land before Take starts waiting or during the wait; either way Take fails
  // with ErrCanceled.
  std::thread canceller([&cancel = cancel] { cancel(); });
  auto b = slots.Take(ctx);
  canceller.join();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(Is(b.error(), ErrCanceled));
  EXPECT_EQ(slots.available(), 0);
  a->Release();
  EXPECT_EQ(slots.available(), 1);
  // An ended context gets no slot even when one is free.
  EXPECT_FALSE(slots.Take(ctx).has_value());
  EXPECT_EQ(slots.available(), 1);
}

}  // namespace
}  // namespace quernhold::internal::admission
