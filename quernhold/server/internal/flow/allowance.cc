/*
 * Keeps a byte count under a mutex that takes draw down and grants refill. A take is all or
 * nothing. Waiters sleep on a shared Signal that each grant fires and replaces. End fires the
 * signal without replacing it, so any later wait wakes at once and sees the end.
 */
#include <limits>
#include <utility>

#include "quernhold/server/internal/flow/flow.h"

namespace quernhold::server::internal::flow {

Allowance::Allowance(std::int64_t bytes) : bytes_(bytes), changed_(std::make_shared<Signal>()) {}

Error Allowance::TakeUntil(const Context& ctx, std::int64_t n, Signal* done) {
  for (;;) {
    if (done && done->Fired()) return ErrSenderEnded;
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard g(mu_);
      if (ended_) return ended_;
      if (bytes_ >= n) {
        bytes_ -= n;
        return {};
      }
      // Copied under the lock, so a grant that lands after unlocking fires this very signal and
      // the wake-up is not missed.
      changed = changed_;
    }
    const WaitResult r = done ? WaitAny({changed.get(), done}, ctx) : WaitAny({changed.get()}, ctx);
    if (r.index == WaitResult::kContextEnded) return ctx.Err();
    // Index 1 is done, the second signal; index 0 means the allowance changed, so loop and check
    // again.
    if (r.index == 1) return ErrSenderEnded;
  }
}

bool Allowance::TryTake(std::int64_t n) {
  std::lock_guard g(mu_);
  if (ended_ || bytes_ < n) return false;
  bytes_ -= n;
  return true;
}

void Allowance::Grant(std::int64_t n) {
  std::shared_ptr<Signal> old;
  {
    std::lock_guard g(mu_);
    if (ended_) return;
    // A peer granting without end must not wrap the count.
    if (__builtin_add_overflow(bytes_, n, &bytes_)) bytes_ = std::numeric_limits<std::int64_t>::max();
    old = std::exchange(changed_, std::make_shared<Signal>());
  }
  // Fired outside the lock: waiters on the old signal wake and retry, while later ones wait on the
  // fresh signal.
  old->Fire();
}

void Allowance::End(Error err) {
  std::shared_ptr<Signal> changed;
  {
    std::lock_guard g(mu_);
    if (ended_) return;
    ended_ = err ? std::move(err) : ErrSenderEnded;
    changed = changed_;
  }
  changed->Fire();
}

Error Allowance::Ended() {
  std::lock_guard g(mu_);
  return ended_;
}

}  // namespace quernhold::server::internal::flow
