// ReaderSlots: the lock-free stack of read slots and their connections.
#include "quernhold/internal/sqlite/reader_slots.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quernhold/internal/sqlite/statement_cache.h"

namespace quernhold::internal::sqlite {
namespace {

TEST(ReaderSlots, LastGivenIsTakenFirstAndNoMoreThanN) {
  ReaderSlots slots(3);
  auto* a = slots.TryTake();
  auto* b = slots.TryTake();
  auto* c = slots.TryTake();
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a != b && b != c && a != c);
  EXPECT_EQ(slots.TryTake(), nullptr) << "only three slots";
  slots.Give(b);
  slots.Give(a);
  EXPECT_EQ(slots.TryTake(), a);
  EXPECT_EQ(slots.TryTake(), b);
  slots.Give(c);
  slots.Give(b);
  slots.Give(a);
  // Every idle slot, the last given first; the stack is empty meanwhile.
  auto idle = slots.TakeIdle();
  EXPECT_EQ(idle, (std::vector<ReaderSlots::Slot*>{a, b, c}));
  EXPECT_EQ(slots.TryTake(), nullptr);
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) slots.Give(*it);
  EXPECT_EQ(slots.TryTake(), a);
}

TEST(ReaderSlots, ParkedTakerIsWokenOrLeavesWithItsContext) {
  ReaderSlots slots(1);
  auto* only = slots.TryTake();
  ASSERT_NE(only, nullptr);

  // A taker whose context ends takes nothing and reports the context's error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto gone = slots.Take(ctx, 2);
  canceller.join();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrCanceled));
  EXPECT_EQ(slots.TryTake(), nullptr);

  // A parked taker gets the slot given back.
  std::atomic<ReaderSlots::Slot*> got{nullptr};
  std::thread taker([&] {
    auto s = slots.Take(Context::Background(), 0);
    if (s) got = *s;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  only->conn = std::make_unique<PreparedConn>(4);  // the holder's work, seen by the next holder
  slots.Give(only);
  taker.join();
  ASSERT_EQ(got.load(), only);
  EXPECT_NE(got.load()->conn, nullptr);
  slots.Give(only);
}

// Many threads taking and giving two slots, some parking: never more than
// two holders at once, and every slot comes back.
TEST(ReaderSlots, StressHoldersNeverExceedTheSlots) {
  ReaderSlots slots(2);
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto s = slots.Take(Context::Background(), t % 2 == 0 ? 0 : 4);
        ASSERT_TRUE(s);
        const int now = holders.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (i % 64 == 0) std::this_thread::yield();
        holders.fetch_sub(1);
        slots.Give(*s);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(slots.TakeIdle().size(), 2u);
}

}  // namespace
}  // namespace quernhold::internal::sqlite
