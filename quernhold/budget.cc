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
  std::lock_guard lock(mu_);
  return {used_, peak_, capacity_};
}

Error MemoryBudget::CheckSize(std::int64_t n) const {
  if (n <= 0 || n > capacity_) return MakeLimitError("store memory", n, capacity_);
  return {};
}

Result<Reservation> MemoryBudget::Reserve(const Context& ctx, std::int64_t n) {
  if (Error err = CheckSize(n)) return Fail(std::move(err));
  Waiter w;
  {
    std::lock_guard lock(mu_);
    if (ctx.Done()) return Fail(ctx.Err());
    if (head_ == nullptr && capacity_ - used_ >= n) {
      used_ += n;
      peak_ = std::max(peak_, used_);
      return Reservation(shared_from_this(), n);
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
  if (w.granted.Fired()) used_ -= w.bytes;
  else Unlink(w);
  GrantLocked();
  return Fail(ctx.Err());
}

Result<Reservation> MemoryBudget::ReserveNow(std::int64_t n) {
  if (Error err = CheckSize(n)) return Fail(std::move(err));
  std::lock_guard lock(mu_);
  if (capacity_ - used_ < n) return Fail(MakeLimitError("store memory, now", used_ + n, capacity_));
  used_ += n;
  peak_ = std::max(peak_, used_);
  return Reservation(shared_from_this(), n);
}

void MemoryBudget::GiveBack(std::int64_t k) noexcept {
  std::lock_guard lock(mu_);
  used_ -= k;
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
}

void MemoryBudget::GrantLocked() noexcept {
  while (head_ != nullptr && capacity_ - used_ >= head_->bytes) {
    Waiter* w = head_;
    Unlink(*w);
    used_ += w->bytes;
    peak_ = std::max(peak_, used_);
    w->granted.Fire();
  }
}

}  // namespace quernhold
