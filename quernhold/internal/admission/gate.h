// The admission gate of an engine: every public call enters and leaves it, so
// that closing the engine refuses new calls and can wait for the admitted
// ones. Entering and leaving are one atomic addition each, with no lock and
// no allocation.
#pragma once

#include <atomic>
#include <cstdint>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/sync.h"

namespace quernhold::internal::admission {

class Gate {
 public:
  // What Close returns: the signal that fires once the gate is closed and no
  // admitted call remains, and whether this call was the one that closed it.
  struct Closed {
    Signal* drained;
    bool first;
  };

  Gate() noexcept = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Admits one call: success, ctx's error when it has ended, or `closed`
  // (the engine's own closed error) once the gate is closed. After success
  // the caller calls Leave exactly once.
  Error Enter(const Context& ctx, const Error& closed) noexcept {
    if (ctx.Done()) return ctx.Err();
    const std::int64_t now = state_.fetch_add(1, std::memory_order_acquire) + 1;
    if ((now & kClosed) == 0) return {};
    Leave();
    return closed;
  }

  // Ends one admitted call.
  void Leave() noexcept {
    if (state_.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClosed) drained_.Fire();
  }

  // Closes the gate; later Enter calls are refused. The drained signal lives
  // as long as the gate.
  Closed Close() noexcept;

  bool closed() const noexcept { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }
  // Calls admitted and not yet left.
  std::int64_t in_flight() const noexcept { return state_.load(std::memory_order_acquire) & ~kClosed; }

 private:
  static constexpr std::int64_t kClosed = std::int64_t{1} << 62;

  std::atomic<std::int64_t> state_{0};
  Signal drained_;  // fires once: whichever of Close, Leave or a refused Enter drains the gate
};

// Admits one call for a scope: `GateGuard g(gate); if (Error e = g.Enter(ctx,
// ErrClosed)) return e;` leaves on destruction when it entered.
class GateGuard {
 public:
  explicit GateGuard(Gate& gate) noexcept : gate_(&gate) {}
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  ~GateGuard() {
    if (entered_) gate_->Leave();
  }
  Error Enter(const Context& ctx, const Error& closed) noexcept {
    Error err = gate_->Enter(ctx, closed);
    entered_ = err.ok();
    return err;
  }

 private:
  Gate* gate_;
  bool entered_ = false;
};

}  // namespace quernhold::internal::admission
