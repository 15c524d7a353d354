#include "quernhold/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace quernhold {
namespace {

using namespace std::chrono_literals;

std::jthread Later(std::function<void()> fn) {
  return std::jthread([fn = std::move(fn)] {
    std::this_thread::sleep_for(20ms);
    fn();
  });
}

TEST(Sync, SignalFiresOnceAndStaysFired) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  auto t = Later([&] { EXPECT_TRUE(s.Fire()); });
  s.Wait();
  EXPECT_TRUE(s.Fired());
  EXPECT_FALSE(s.Fire());
  EXPECT_FALSE(s.Wait(Context{}));
  EXPECT_TRUE(s.WaitUntil(SteadyClock::now()));
}

// A waiter that saw the signal fire may destroy it at once, while Fire is
// still waking the rest of its list on another thread.
TEST(Sync, SignalMayGoAsSoonAsAWaiterSawItFire) {
  struct SlowNode : WakeNode {
    std::atomic<bool>* go;
  };
  for (int round = 0; round < 200; round++) {
    auto* s = new Signal;
    std::atomic<bool> waiter_returned{false};
    SlowNode node;
    node.go = &waiter_returned;
    node.wake = [](WakeNode* n) {
      // Still inside Fire when the waiter is gone.
      while (!static_cast<SlowNode*>(n)->go->load()) std::this_thread::yield();
    };
    ASSERT_FALSE(s->Arm(node));
    std::jthread firer([s] { s->Fire(); });
    s->Wait();
    waiter_returned = true;
    delete s;  // must wait out Fire rather than free what it uses
  }
}

TEST(Sync, SignalWaitEndsWithTheContext) {
  Signal s;
  auto [ctx, cancel] = WithCancel(Context{});
  auto t = Later([&] { cancel(); });
  EXPECT_TRUE(Is(s.Wait(ctx), ErrCanceled));
  EXPECT_FALSE(s.WaitUntil(SteadyClock::now() + 5ms));
}

TEST(Sync, BroadcastReplacesItsSignal) {
  Broadcast b;
  auto first = b.Watch();
  b.Fire();
  EXPECT_TRUE(first->Fired());
  auto second = b.Watch();
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->Fired());
  auto t = Later([&] { b.Fire(); });
  second->Wait();
}

TEST(Sync, TriggerHoldsOnePokeAndDropsTheRest) {
  Trigger t;
  EXPECT_TRUE(t.Poke());
  EXPECT_FALSE(t.Poke());
  EXPECT_TRUE(t.Take());
  EXPECT_FALSE(t.Take());
  auto th = Later([&] { t.Poke(); });
  EXPECT_FALSE(t.Wait(Context{}));
  EXPECT_FALSE(t.Take());
}

TEST(Sync, SemaphoreWaitsForASlotOrTheContext) {
  Semaphore sem(1);
  ASSERT_FALSE(sem.Acquire(Context{}));
  EXPECT_FALSE(sem.TryAcquire());
  {
    auto [ctx, cancel] = WithTimeout(Context{}, 20ms);
    EXPECT_TRUE(Is(sem.Acquire(ctx), ErrDeadlineExceeded));
  }
  EXPECT_EQ(sem.Available(), 0);
  auto t = Later([&] { sem.Release(); });
  EXPECT_FALSE(sem.Acquire(Context{}));
  EXPECT_EQ(sem.Available(), 0);
}

TEST(Sync, SemaphoreLosesNoWakeWhenWaitersGiveUp) {
  // Each release wakes one waiter; a woken waiter that leaves without taking
  // (its context ended) must pass the wake on, or the others sleep forever.
  Semaphore sem(2);
  std::atomic<int> acquired{0};
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < 200; k++) {
        if ((k + t) % 3 == 0) {
          auto [ctx, cancel] = WithTimeout(Context{}, std::chrono::microseconds(50));
          if (!sem.Acquire(ctx)) {
            acquired++;
            sem.Release();
          }
        } else {
          ASSERT_FALSE(sem.Acquire(Context{}));
          acquired++;
          std::this_thread::yield();
          sem.Release();
        }
      }
    });
  }
  ts.clear();
  EXPECT_EQ(sem.Available(), 2);
  EXPECT_GE(acquired.load(), 8 * 133);
}

TEST(Sync, SemaphoreWakeTakenByAnotherSourceIsPassedOn) {
  // A waits on a signal and the semaphore, B on the semaphore alone. The
  // release may wake A, which then leaves through the signal: B must still
  // get the slot. (A still looking at its sources when both become ready may
  // take the slot instead; B then gets the next one, and the round shows
  // nothing.)
  int passed_on = 0;
  for (int round = 0; round < 50; round++) {
    Semaphore sem(0);
    Signal sig;
    std::atomic<bool> a_waiting{false};
    std::atomic<int> a_index{WaitResult::kTimedOut};
    std::jthread a([&] {
      a_waiting = true;
      a_index = WaitAny({&sig, &sem}, Context{}).index;
    });
    while (!a_waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::jthread b([&] {
      auto [ctx, cancel] = WithTimeout(Context{}, std::chrono::seconds(10));
      EXPECT_FALSE(sem.Acquire(ctx));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sig.Fire();
    sem.Release();
    a.join();
    if (a_index == 1) {
      sem.Release();
    } else {
      EXPECT_EQ(a_index.load(), 0);
      passed_on++;
    }
  }
  EXPECT_GT(passed_on, 0);
}

TEST(Sync, WaitGroupWaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::jthread> ts;
  wg.Add(3);
  for (int i = 0; i < 3; i++) ts.emplace_back([&] {
    std::this_thread::sleep_for(5ms);
    done++;
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
  wg.Add();
  auto [ctx, cancel] = WithTimeout(Context{}, 10ms);
  EXPECT_TRUE(Is(wg.Wait(ctx), ErrDeadlineExceeded));
  wg.Done();
  EXPECT_FALSE(wg.Wait(Context{}));
}

TEST(Sync, WaitAnyReturnsEachSource) {
  Signal sig;
  Trigger trig;
  Semaphore sem(0);
  {
    auto t = Later([&] { trig.Poke(); });
    EXPECT_EQ(WaitAny({&sig, &trig, &sem}, Context{}).index, 1);
  }
  {
    auto t = Later([&] { sem.Release(); });
    EXPECT_EQ(WaitAny({&sig, &trig, &sem}, Context{}).index, 2);
  }
  {
    auto t = Later([&] { sig.Fire(); });
    EXPECT_EQ(WaitAny({&sig, &trig, &sem}, Context{}).index, 0);
  }
  Signal never;
  {
    auto [ctx, cancel] = WithCancel(Context{});
    auto t = Later([&] { cancel(); });
    EXPECT_EQ(WaitAny({&never}, ctx).index, WaitResult::kContextEnded);
  }
  EXPECT_EQ(WaitAny({&never}, Context{}, SteadyClock::now() + 10ms).index, WaitResult::kTimedOut);
  // Ready sources win in order, and the trigger is taken by the wait.
  trig.Poke();
  EXPECT_EQ(WaitAny({&sig, &trig}, Context{}).index, 0);
  EXPECT_EQ(WaitAny({&trig}, Context{}).index, 0);
  EXPECT_FALSE(trig.Take());
}

TEST(Sync, WaitAnyUnderContention) {
  Trigger trig;
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::jthread poker([&] {
    while (!stop) {
      trig.Poke();
      std::this_thread::yield();
    }
  });
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; i++) waiters.emplace_back([&] {
    for (int k = 0; k < 200; k++)
      if (WaitAny({&trig}, Context{}).ready()) taken++;
  });
  waiters.clear();
  stop = true;
  EXPECT_EQ(taken.load(), 600);
}

TEST(Sync, RWLockWritersWin) {
  RWLock lock;
  lock.lock_shared();
  std::atomic<bool> writer_in{false};
  std::jthread writer([&] {
    std::unique_lock g(lock);
    writer_in = true;
  });
  // Wait until the writer waits: then a reader's try-lock fails.
  while (lock.try_lock_shared()) {
    lock.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(writer_in);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in);
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace quernhold
