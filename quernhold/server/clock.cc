/*
 * A settable clock for the server. The time is one atomic count of Unix nanoseconds, shared by
 * every copy and by each function AsClock returns, so a Move is seen by all of them. Move only
 * goes forward.
 */
#include "quernhold/server/clock.h"

#include "quernhold/base/format.h"
#include "quernhold/store_errors.h"

namespace quernhold::server {

// A time that Unix nanoseconds can't hold starts the clock at 0.
Clock::Clock(Time t) : unix_nano_(std::make_shared<std::atomic<std::int64_t>>(t.UnixNanoChecked().value_or(0))) {}

Time Clock::Now() const noexcept { return Time::UnixNano(unix_nano_->load(std::memory_order_acquire)); }

quernhold::Clock Clock::AsClock() const {
  return [state = unix_nano_] { return Time::UnixNano(state->load(std::memory_order_acquire)); };
}

Error Clock::Move(Time t) {
  const std::optional<std::int64_t> n = t.UnixNanoChecked();
  if (!n)
    return Errorf("%w: server: a clock set to %s, past what nanoseconds since 1970 hold", ErrInvalidRequest,
                  t.RFC3339Nano());
  std::int64_t c = unix_nano_->load(std::memory_order_acquire);
  for (;;) {
    if (c > *n)
      return Errorf("%w: server: a clock moves forward, and %s is before %s", ErrInvalidRequest, t.RFC3339Nano(),
                    Time::UnixNano(c).RFC3339Nano());
    // On failure, compare_exchange_weak reloads c, so a racing Move is checked again; an equal
    // time succeeds.
    if (unix_nano_->compare_exchange_weak(c, *n, std::memory_order_acq_rel)) return {};
  }
}

}  // namespace quernhold::server
