/*
 * Tests the memory budget from outside. Single-threaded cases trace Reserve, ReserveNow, Shrink,
 * Release and moves through exact byte counts. Threaded cases start each Reserve on its own thread
 * through AsyncReserve, and WaitForWaiters fixes the order in which those threads join the queue.
 * Two stress runs check that a large waiter is not starved and that every byte returns to the
 * budget whatever the interleaving.
 */
#include "quernhold/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "quernhold/store_errors.h"
#include "quernhold/base/sync.h"

namespace quernhold {
namespace {

// Spins until exactly n callers are queued. Starting a thread does not mean it is waiting yet, so
// this is what orders one waiter behind another.
void WaitForWaiters(const MemoryBudget& b, std::int64_t n) {
  while (b.Waiting() != n) std::this_thread::yield();
}

// A Reserve running on its own thread.
struct AsyncReserve {
  // The thread writes result and then fires done; Get joins before reading, so result is set by
  // then.
  AsyncReserve(std::shared_ptr<MemoryBudget> b, std::int64_t n, Context ctx = {}) {
    thread = std::thread([this, b, n, ctx] {
      result.emplace(b->Reserve(ctx, n));
      done.Fire();
    });
  }
  ~AsyncReserve() {
    if (thread.joinable()) thread.join();
  }
  Result<Reservation>& Get() {
    thread.join();
    return *result;
  }
  std::thread thread;
  std::optional<Result<Reservation>> result;
  Signal done;
};

// 60 of 100 are held. B wants 50 and waits with 40 free; C wants 10, which would fit, yet queues
// behind B. ReserveNow adds 10, making 70. Releasing A's 60 leaves 10; B takes 50 (60), then C
// takes 10 (70).
TEST(Budget, StrictArrivalOrder) {
  auto b = MemoryBudget::Make(100);
  auto a = b->Reserve(Context::Background(), 60);
  ASSERT_TRUE(a);
  AsyncReserve wb(b, 50);
  WaitForWaiters(*b, 1);
  AsyncReserve wc(b, 10);
  WaitForWaiters(*b, 2);
  EXPECT_FALSE(wc.done.Fired()) << "C waits behind B although 40 bytes are free";

  auto now = b->ReserveNow(10);
  ASSERT_TRUE(now) << "ReserveNow ignores the queue";
  EXPECT_EQ(b->Usage().used, 70);

  a->Release();
  auto& rb = wb.Get();
  auto& rc = wc.Get();
  ASSERT_TRUE(rb && rc);
  EXPECT_EQ(rb->bytes(), 50);
  EXPECT_EQ(rc->bytes(), 10);
  EXPECT_EQ(b->Usage().used, 70);  // B 50 + C 10 + now 10
  EXPECT_EQ(b->Usage().peak, 70);
  EXPECT_EQ(b->Waiting(), 0);
}

// B waits at the head and C waits behind it. Cancelling B unlinks it and grants C, whose 10 fit in
// the 40 free: 60 + 10 = 70.
TEST(Budget, CancelledWaiterLeavesAndTheNextIsGranted) {
  auto b = MemoryBudget::Make(100);
  auto a = b->Reserve(Context::Background(), 60);
  ASSERT_TRUE(a);
  auto [ctx, cancel] = WithCancel(Context::Background());
  AsyncReserve wb(b, 50, ctx);
  WaitForWaiters(*b, 1);
  AsyncReserve wc(b, 10);
  WaitForWaiters(*b, 2);
  cancel();
  auto& rb = wb.Get();
  ASSERT_FALSE(rb);
  EXPECT_TRUE(Is(rb.error(), ErrCanceled));
  auto& rc = wc.Get();
  ASSERT_TRUE(rc) << "C is granted once B leaves the head of the queue";
  EXPECT_EQ(b->Usage().used, 70);
  // An ended context fails at once, even when the bytes are free.
  a->Release();
  // The context was already cancelled, and Reserve checks it before trying the bytes.
  auto late = b->Reserve(ctx, 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrCanceled));
  EXPECT_EQ(b->Usage().used, 10);
}

TEST(Budget, SizeOutsideTheBudgetIsALimitError) {
  auto b = MemoryBudget::Make(100);
  // 0 and -5 are not above zero and 101 is past the capacity. Both calls reject each one with
  // Wanted n and Bound 100, and none is queued.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{101}}) {
    std::vector<Result<Reservation>> results;
    results.push_back(b->Reserve(Context::Background(), n));
    results.push_back(b->ReserveNow(n));
    for (auto& r : results) {
      ASSERT_FALSE(r) << n;
      EXPECT_TRUE(Is(r.error(), ErrResourceLimit));
      const LimitError* le = As<LimitError>(r.error());
      ASSERT_NE(le, nullptr);
      EXPECT_EQ(le->Name, "store memory");
      EXPECT_EQ(le->Wanted, n);
      EXPECT_EQ(le->Bound, 100);
    }
  }
  EXPECT_EQ(b->Reserve(Context::Background(), 101).error().Text(),
            "resource limit: store memory: 101 past 100");
  EXPECT_EQ(b->Waiting(), 0);
}

TEST(Budget, ReserveNowShortfall) {
  auto b = MemoryBudget::Make(1024);
  auto held = b->ReserveNow(900);
  ASSERT_TRUE(held);
  // The error reports the bytes in use plus those asked for: 900 + 200 = 1100 past 1024.
  auto r = b->ReserveNow(200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "resource limit: store memory, now: 1100 past 1024");
  EXPECT_TRUE(Is(r.error(), ErrResourceLimit));
  EXPECT_EQ(b->Usage().used, 900);
}

TEST(Budget, ShrinkReleaseAndPeak) {
  auto b = MemoryBudget::Make(100);
  auto r = b->Reserve(Context::Background(), 60);
  ASSERT_TRUE(r);
  // Trace: 60 shrinks to 40. Shrinking to 80 is above what is held and changes nothing. -3 counts
  // as 0, so all go back. The peak stays 60.
  r->Shrink(40);
  EXPECT_EQ(b->Usage().used, 40);
  r->Shrink(80);
  EXPECT_EQ(b->Usage().used, 40) << "a reservation never grows";
  r->Shrink(-3);
  EXPECT_EQ(r->bytes(), 0) << "a negative size counts as 0";
  EXPECT_EQ(b->Usage().used, 0);
  r->Release();
  EXPECT_EQ(b->Usage().used, 0);
  EXPECT_EQ(b->Usage().peak, 60);
  EXPECT_EQ(b->Usage().capacity, 100);
}

TEST(Budget, DestroyedOrMovedReservationGivesBackOnce) {
  auto b = MemoryBudget::Make(100);
  {
    auto r = b->Reserve(Context::Background(), 30);
    ASSERT_TRUE(r);
    Reservation moved = std::move(*r);
    EXPECT_EQ(r->bytes(), 0);
    EXPECT_EQ(b->Usage().used, 30);
    // The move assignment first gives back the 20 that other held: 30 + 20 = 50, then 30.
    Reservation other = std::move(b->ReserveNow(20).value());
    other = std::move(moved);  // other's 20 go back, it now holds 30
    EXPECT_EQ(b->Usage().used, 30);
  }
  EXPECT_EQ(b->Usage().used, 0);
}

TEST(Budget, InertReservation) {
  Reservation r;
  EXPECT_FALSE(r.budgeted());
  r.Shrink(10);
  r.Release();
  EXPECT_EQ(r.bytes(), 0);
}

// Small reservations that always fit keep coming and going on other
// threads; a large one that must wait for all of them is still served: once
// it waits, nobody passes it, so the bytes drain to it.
TEST(Budget, WaiterIsNotPassedByReservationsThatFit) {
  // Four threads keep taking and dropping 10 bytes, while the main thread wants all 100. Once it
  // queues, their fast path fails, so they queue behind it and the bytes drain to it.
  auto b = MemoryBudget::Make(100);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto r = b->Reserve(Context::Background(), 10);
        ASSERT_TRUE(r);
      }
    });
  }
  // The timeout turns starvation into a failed Reserve instead of a hung test.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto all = b->Reserve(ctx, 100);
  stop = true;
  ASSERT_TRUE(all) << "the waiter for the whole budget was starved";
  EXPECT_EQ(b->Usage().used, 100);
  all->Release();
  // The workers are joined only after Release, since they may be queued behind the 100 bytes just
  // given back.
  for (auto& t : threads) t.join();
  EXPECT_EQ(b->Usage().used, 0);
  EXPECT_EQ(b->Waiting(), 0);
  EXPECT_LE(b->Usage().peak, 100);
}

// Waiters cancelled at random while bytes come and go: whatever the
// interleaving of grants and cancellations, every byte comes back.
TEST(Budget, StressGrantsAndCancellations) {
  // Eight threads run 300 rounds each, asking for 1 to 40 of 64 bytes. About a third of the rounds
  // cancel from another thread at the same time, and half of the granted reservations shrink
  // before they go out of scope.
  auto b = MemoryBudget::Make(64);
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        const std::int64_t n = 1 + rng() % 40;
        auto [ctx, cancel] = WithCancel(Context::Background());
        std::optional<std::thread> canceller;
        if (rng() % 3 == 0) canceller.emplace([&cancel = cancel] { cancel(); });
        auto r = b->Reserve(ctx, n);
        if (canceller) canceller->join();
        if (r) {
          granted.fetch_add(1);
          if (rng() % 2) r->Shrink(n / 2);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(granted.load(), 0);
  // Every reservation has been destroyed, so nothing may still be held or queued.
  EXPECT_EQ(b->Usage().used, 0);
  EXPECT_EQ(b->Waiting(), 0);
  EXPECT_LE(b->Usage().peak, 64);
}

}  // namespace
}  // namespace quernhold
