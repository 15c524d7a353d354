// Slots: a counting semaphore that bounds how many writes, uploads, reads or
// appends of an engine run at once. A taken slot is a move-only handle that
// gives the slot back on Release or on destruction, whichever comes first.
#pragma once

#include <atomic>
#include <cstdint>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/sync.h"

namespace quernhold::internal::admission {

class Slots;

// One taken slot. It must not outlive its Slots.
class Slot {
 public:
  Slot() noexcept = default;
  Slot(Slot&& other) noexcept : owner_(other.owner_.exchange(nullptr)) {}
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { Release(); }

  // Gives the slot back the first time; later calls do nothing. Safe to call
  // from several threads.
  void Release() noexcept;
  bool held() const noexcept { return owner_.load(std::memory_order_acquire) != nullptr; }

 private:
  friend class Slots;
  explicit Slot(Slots* owner) noexcept : owner_(owner) {}
  std::atomic<Slots*> owner_{nullptr};
};

class Slots {
 public:
  // n slots (at least 1).
  explicit Slots(std::int64_t n) : sem_(n < 1 ? 1 : n), capacity_(n < 1 ? 1 : n) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Takes one slot, waiting while none is free. The context's error when it
  // ends first, or at the moment a slot was taken (then none is held).
  Result<Slot> Take(const Context& ctx);

  std::int64_t capacity() const noexcept { return capacity_; }
  std::int64_t available() const noexcept { return sem_.Available(); }

 private:
  friend class Slot;
  Semaphore sem_;
  std::int64_t capacity_;
};

}  // namespace quernhold::internal::admission
