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

  // Takes the idle slot returned last; null when none is idle.
  Slot* TryTake() noexcept;
  // Takes a slot, yielding `yields` times and then parking while none is
  // idle; ctx's error when it ends first (then nothing is taken).
  Result<Slot*> Take(const Context& ctx, int yields);
  // Puts a taken slot back on top and wakes a parked waiter, if any.
  void Give(Slot* s) noexcept;

  // Takes every idle slot, the last returned first; holders may give theirs
  // back meanwhile (they stay out of the answer). Give them back with Give,
  // in the reverse order to keep the stack's order.
  std::vector<Slot*> TakeIdle() noexcept;

 private:
  class Taker;
  static constexpr std::uint64_t kIndex = 0xffffffffu;

  bool Arm(WakeNode& node);
  void Disarm(WakeNode& node);

  std::vector<Slot> slots_;
  // The stack's head: (changes << 32) | (index + 1 of the top slot, 0: empty).
  // The change count makes a head seen before a pop and a push again differ.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::int64_t> parked_{0};  // waiters linked or arming
  std::mutex mu_;                                    // guards waiters_
  WakeList waiters_;
};

}  // namespace quernhold::internal::sqlite
