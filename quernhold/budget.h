// The store's memory budget: one count of bytes shared by every engine of a
// directory and by the server. Before building a large answer a caller
// reserves the bytes it may take; when the budget is spent, callers wait in
// strict arrival order. A store without a budget hands out inert
// reservations that hold nothing and allocate nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"

namespace quernhold {

class MemoryBudget;

// Bytes held from a budget. Move-only: it gives back what it still holds on
// Release, on Shrink, and on destruction, so a dropped reservation never
// keeps memory for the store's life. Shrink and Release may race on one
// reservation. A default-constructed reservation is the inert one.
class Reservation {
 public:
  Reservation() noexcept = default;
  Reservation(Reservation&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(other.bytes_.exchange(0, std::memory_order_acq_rel)) {}
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { Release(); }

  // Gives back what is held above n bytes (a negative n counts as 0). A
  // reservation never grows.
  void Shrink(std::int64_t n) noexcept;
  // Gives back everything; the same as Shrink(0).
  void Release() noexcept { Shrink(0); }

  // The bytes still held (0 for the inert reservation).
  std::int64_t bytes() const noexcept { return bytes_.load(std::memory_order_acquire); }
  // Whether it belongs to a budget (false for the inert reservation).
  bool budgeted() const noexcept { return budget_ != nullptr; }

 private:
  friend class MemoryBudget;
  Reservation(std::shared_ptr<MemoryBudget> budget, std::int64_t n) noexcept
      : budget_(std::move(budget)), bytes_(n) {}

  std::shared_ptr<MemoryBudget> budget_;  // none: inert
  std::atomic<std::int64_t> bytes_{0};
};

// What the budget has handed out, read at one instant.
struct MemoryUsage {
  std::int64_t used = 0;
  std::int64_t peak = 0;  // the highest `used` ever reached
  std::int64_t capacity = 0;
};

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  // Use Make: reservations keep the budget alive through a shared pointer.
  static std::shared_ptr<MemoryBudget> Make(std::int64_t capacity);

  // Waits in arrival order until n bytes are free. A LimitError "store
  // memory" when n is not above 0 or above the capacity; the context's error
  // when it ends first (then nothing is held).
  Result<Reservation> Reserve(const Context& ctx, std::int64_t n);
  // Takes n bytes now or fails with a LimitError ("store memory, now" when
  // they are not free); never waits and ignores the queue.
  Result<Reservation> ReserveNow(std::int64_t n);

  std::int64_t capacity() const noexcept { return capacity_; }
  MemoryUsage Usage() const;
  // Callers waiting in the queue now.
  std::int64_t Waiting() const;

  struct Waiter;
  explicit MemoryBudget(std::int64_t capacity) noexcept : capacity_(capacity) {}

 private:
  friend class Reservation;
  Error CheckSize(std::int64_t n) const;
  void GiveBack(std::int64_t k) noexcept;
  // Grants waiters from the head of the queue while the head fits (mu_ held).
  void GrantLocked() noexcept;
  void Unlink(Waiter& w) noexcept;

  // Adds n to the bytes in use when they fit and, unless `past_queue`, no
  // caller waits; false otherwise.
  bool TryAdd(std::int64_t n, bool past_queue) noexcept;
  void NotePeak(std::int64_t used) noexcept;

  // The bytes in use, with kQueued set while the queue is not empty. A
  // reservation that fits while nobody waits, and every give-back that
  // leaves no waiter to grant, is one atomic step on this word; the mutex
  // is taken only to queue, to grant and to leave the queue. The flag is
  // set and cleared under the mutex; the fast path fails while it is set,
  // so nobody passes a waiter.
  static constexpr std::int64_t kQueued = std::int64_t{1} << 62;
  alignas(64) std::atomic<std::int64_t> state_{0};
  std::atomic<std::int64_t> peak_{0};  // the highest bytes in use ever reached
  mutable std::mutex mu_;
  const std::int64_t capacity_;
  Waiter* head_ = nullptr;  // the queue of waiters, in arrival order; guarded by mu_
  Waiter* tail_ = nullptr;
  std::int64_t waiting_ = 0;
};

}  // namespace quernhold
