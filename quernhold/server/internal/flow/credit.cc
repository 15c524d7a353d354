/*
 * Tracks outstanding (received, not yet returned) and consumed bytes in two atomics. Consume swaps
 * the consumed count to 0 once it reaches half the window and subtracts it from outstanding.
 */
#include "quernhold/server/internal/flow/flow.h"

namespace quernhold::server::internal::flow {

bool Credit::Receive(std::int64_t n) noexcept {
  const std::int64_t now = outstanding_.fetch_add(n, std::memory_order_acq_rel) + n;
  if (now > window_) {
    outstanding_.fetch_sub(n, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

std::int64_t Credit::Consume(std::int64_t n) noexcept {
  std::int64_t total = consumed_.fetch_add(n, std::memory_order_acq_rel) + n;
  for (;;) {
    // total <= 0 covers a window of 0 or 1, whose half is 0, when nothing has been consumed.
    if (total < window_ / 2 || total <= 0) return 0;
    if (consumed_.compare_exchange_weak(total, 0, std::memory_order_acq_rel)) {
      outstanding_.fetch_sub(total, std::memory_order_acq_rel);
      return total;
    }
    // total now holds the value another consumer left.
  }
}

}  // namespace quernhold::server::internal::flow
