#include "quernhold/budget.h"

#include <algorithm>

#include "quernhold/store_errors.h"
#include "quernhold/base/sync.h"

namespace quernhold {

// A caller waiting for its bytes; it lives on the waiting thread's stack and
// is linked in the queue while it waits.
struct MemoryBudget::Waiter {
  std::int64_t bytes = 0;
  Signal granted;  // fired, under the budget's mutex, once the bytes are booked
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
};

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::move(other.budget_);
    bytes_.store(other.bytes_.exchange(0, std::memory_order_acq_rel), std::memory_order_release);
  }
  return *this;
}

void Reservation::Shrink(std::int64_t n) noexcept {
  if (!budget_) return;
  if (n < 0) n = 0;
  std::int64_t held = bytes_.load(std::memory_order_acquire);
  while (held > n && !bytes_.compare_exchange_weak(held, n, std::memory_order_acq_rel)) {
  }
  if (held > n) budget_->GiveBack(held - n);
}

std::shared_ptr<MemoryBudget> MemoryBudget::Make(std::int64_t capacity) {
  return std::make_shared<MemoryBudget>(capacity);
}

std::int64_t MemoryBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

MemoryUsage MemoryBudget::Usage() const {
  const std::int64_t used = state_.load(std::memory_order_acquire) & ~kQueued;
  // The peak is raised just after the bytes are added: never show it below
  // the bytes in use.
  return {used, std::max(peak_.load(std::memory_order_acquire), used), capacity_};
}

Error MemoryBudget::CheckSize(std::int64_t n) const {
  if (n <= 0 || n > capacity_) return MakeLimitError("store memory", n, capacity_);
  return {};
}

void MemoryBudget::NotePeak(std::int64_t used) noexcept {
  std::int64_t peak = peak_.load(std::memory_order_relaxed);
  while (used > peak && !peak_.compare_exchange_weak(peak, used, std::memory_order_acq_rel)) {
  }
}

bool MemoryBudget::TryAdd(std::int64_t n, bool past_queue) noexcept {
  std::int64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (!past_queue && (s & kQueued) != 0) return false;
    const std::int64_t used = s & ~kQueued;
    if (capacity_ - used < n) return false;
    if (state_.compare_exchange_weak(s, s + n, std::memory_order_acq_rel, std::memory_order_acquire)) {
      NotePeak(used + n);
      return true;
    }
  }
}

Result<Reservation> MemoryBudget::Reserve(const Context& ctx, std::int64_t n) {
  if (Error err = CheckSize(n)) return Fail(std::move(err));
  if (ctx.Done()) return Fail(ctx.Err());
  if (TryAdd(n, false)) return Reservation(shared_from_this(), n);
  Waiter w;
  {
    std::lock_guard lock(mu_);
    if (ctx.Done()) return Fail(ctx.Err());
    // Under mu_ the flag changes only here: either the bytes are taken
    // with the queue empty, or the flag goes up on the word the check saw,
    // so a give-back after the check finds it and grants.
    std::int64_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      const std::int64_t used = s & ~kQueued;
      if (head_ == nullptr && capacity_ - used >= n) {
        if (state_.compare_exchange_weak(s, s + n, std::memory_order_acq_rel, std::memory_order_acquire)) {
          NotePeak(used + n);
          return Reservation(shared_from_this(), n);
        }
        continue;
      }
      if ((s & kQueued) != 0 ||
          state_.compare_exchange_weak(s, s | kQueued, std::memory_order_acq_rel, std::memory_order_acquire))
        break;
    }
    w.bytes = n;
    w.prev = tail_;
    if (tail_) tail_->next = &w;
    else head_ = &w;
    tail_ = &w;
    w.linked = true;
    ++waiting_;
  }
  (void)w.granted.Wait(ctx);
  // The grant is booked and fired under mu_, so taking mu_ here also makes
  // sure the granting thread is done with w before w goes away.
  std::lock_guard lock(mu_);
  if (!ctx.Done()) return Reservation(shared_from_this(), n);
  // Abandoned: a grant that came anyway goes back; the head may have changed.
  if (w.granted.Fired()) state_.fetch_sub(w.bytes, std::memory_order_acq_rel);
  else Unlink(w);
  GrantLocked();
  return Fail(ctx.Err());
}

Result<Reservation> MemoryBudget::ReserveNow(std::int64_t n) {
  if (Error err = CheckSize(n)) return Fail(std::move(err));
  if (!TryAdd(n, true)) {
    const std::int64_t used = state_.load(std::memory_order_acquire) & ~kQueued;
    return Fail(MakeLimitError("store memory, now", used + n, capacity_));
  }
  return Reservation(shared_from_this(), n);
}

void MemoryBudget::GiveBack(std::int64_t k) noexcept {
  // Only a queue has anyone to grant to.
  if ((state_.fetch_sub(k, std::memory_order_acq_rel) & kQueued) == 0) return;
  std::lock_guard lock(mu_);
  GrantLocked();
}

void MemoryBudget::Unlink(Waiter& w) noexcept {
  if (!w.linked) return;
  if (w.prev) w.prev->next = w.next;
  else head_ = w.next;
  if (w.next) w.next->prev = w.prev;
  else tail_ = w.prev;
  w.prev = w.next = nullptr;
  w.linked = false;
  --waiting_;
  if (head_ == nullptr) state_.fetch_and(~kQueued, std::memory_order_acq_rel);
}

void MemoryBudget::GrantLocked() noexcept {
  while (head_ != nullptr) {
    Waiter* w = head_;
    // Waiters are granted past the flag they raised.
    if (!TryAdd(w->bytes, true)) return;
    Unlink(*w);
    w->granted.Fire();
  }
}

}  // namespace quernhold
