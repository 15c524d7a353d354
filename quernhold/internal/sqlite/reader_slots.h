// A file's read slots and idle reader connections in one lock-free stack.
//
// There are exactly `Readers` slots; each holds the reader connection made
// for it (none until a holder first needs one). The idle slots form a stack,
// the last returned on top, so the busiest few connections, with warm
// statement and page caches, serve most reads; slots whose connection was
// never made lie beneath the returned ones, so a connection is only made
// when no made one is idle. Taking a slot is one compare-and-swap on the
// stack's head, giving it back another, plus one look at the count of parked
// waiters: no lock on the way of a read. A reader finding the stack empty
// parks (WaitAny) until a slot comes back or its context ends; a slot given
// back wakes the longest parked waiter, and a running thread asking first
// may take it instead (the woken one then parks again).
//
// The idle slots lie on two such stacks by the functions their connection
// has (Functions, conn.h): SQLite's own, where the slots never connected
// lie too, and the bounded ones. A taker asks one stack first, then the
// other, so a connection changes its functions only when none with the
// ones asked for is idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/sync.h"
#include "quernhold/base/wake.h"

namespace quernhold::internal::sqlite {

class PreparedConn;

class ReaderSlots {
 public:
  // One slot and its connection, owned by the slot's holder while taken.
  struct alignas(64) Slot {
    std::unique_ptr<PreparedConn> conn;  // none until first needed
    std::atomic<std::uint32_t> next{0};  // index + 1 of the slot beneath it; 0: none
  };

  explicit ReaderSlots(std::int64_t n);
  ~ReaderSlots();
  ReaderSlots(const ReaderSlots&) = delete;
  ReaderSlots& operator=(const ReaderSlots&) = delete;

  // Takes the idle slot returned last, from the stack of slots whose
  // connection has the bounded functions when `bounded`, else from the
  // other, and from the other stack when that one is empty; null when none
  // is idle.
  Slot* TryTake(bool bounded = false) noexcept;
  // Takes a slot, yielding `yields` times and then parking while none is
  // idle; ctx's error when it ends first (then nothing is taken).
  Result<Slot*> Take(const Context& ctx, int yields, bool bounded = false);
  // Puts a taken slot back on top of its stack and wakes a parked waiter,
  // if any.
  void Give(Slot* s) noexcept;

  // Takes every idle slot, each stack's last returned first; holders may
  // give theirs back meanwhile (they stay out of the answer). Give them back
  // with Give, in the reverse order to keep the stacks' order.
  std::vector<Slot*> TakeIdle() noexcept;

 private:
  class Taker;
  static constexpr std::uint64_t kIndex = 0xffffffffu;

  bool Arm(WakeNode& node);
  void Disarm(WakeNode& node);
  Slot* TryPop(std::atomic<std::uint64_t>& head) noexcept;
  bool AnyIdle() const noexcept;

  std::vector<Slot> slots_;
  // The stacks' heads, [1] the bounded one's: (changes << 32) | (index + 1
  // of the top slot, 0: empty). The change count makes a head seen before a
  // pop and a push again differ.
  struct alignas(64) Head {
    std::atomic<std::uint64_t> head{0};
  };
  Head heads_[2];
  alignas(64) std::atomic<std::int64_t> parked_{0};  // waiters linked or arming
  std::mutex mu_;                                    // guards waiters_
  WakeList waiters_;
};

}  // namespace quernhold::internal::sqlite
