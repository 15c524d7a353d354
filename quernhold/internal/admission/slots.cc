/*
 * Moves and releases a Slot's ownership through one atomic exchange, and takes slots from the
 * semaphore.
 */
#include "quernhold/internal/admission/slots.h"

namespace quernhold::internal::admission {

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_.store(other.owner_.exchange(nullptr), std::memory_order_release);
  }
  return *this;
}

void Slot::Release() noexcept {
  if (Slots* s = owner_.exchange(nullptr, std::memory_order_acq_rel)) s->sem_.Release();
}

Result<Slot> Slots::Take(const Context& ctx) {
  if (Error err = sem_.Acquire(ctx)) return Fail(std::move(err));
  // A context ended by the time a slot is acquired gives it back, so a failed Take holds nothing.
  if (ctx.Done()) {
    sem_.Release();
    return Fail(ctx.Err());
  }
  return Slot(this);
}

}  // namespace quernhold::internal::admission
