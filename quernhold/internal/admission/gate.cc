/*
 * Closes the gate by setting the closed bit above the in-flight count in one atomic step.
 */
#include "quernhold/internal/admission/gate.h"

namespace quernhold::internal::admission {

Gate::Closed Gate::Close() noexcept {
  std::int64_t prev = state_.load(std::memory_order_acquire);
  while ((prev & kClosed) == 0 &&
         !state_.compare_exchange_weak(prev, prev | kClosed, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
  }
  const bool first = (prev & kClosed) == 0;
  // With prev zero no call is in flight, so no Leave will ever fire drained.
  if (first && prev == 0) drained_.Fire();
  return {&drained_, first};
}

}  // namespace quernhold::internal::admission
