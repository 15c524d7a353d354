// One public call of an engine, admitted once for its whole run.
//
//   engine::Call call(life);
//   if (Error err = call.Enter(ctx)) return err;      // the gate, once
//   auto now = call.Now();                            // the store's clock
//   auto mem = call.Reserve(ctx, n);                  // the memory budget
//
// Each of Enter, Now and Reserve admits the call on its first use, so an
// engine may keep its checks in the order its messages need; later uses
// enter nothing and only report ctx's end. The call leaves the gate when it
// goes out of scope. Code inside the engine's own Tx or View is admitted
// already and makes no Call.
#pragma once

#include <cstdint>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/budget.h"
#include "quernhold/internal/engine/lifecycle.h"

namespace quernhold::internal::engine {

class Call {
 public:
  explicit Call(Lifecycle& life) noexcept : life_(&life) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (entered_) life_->gate().Leave();
  }

  // Admits the call: ctx's error when it has ended, the engine's closed
  // error once it closes. Once admitted, only ctx's end is reported.
  Error Enter(const Context& ctx) noexcept {
    if (entered_) return ctx.Done() ? ctx.Err() : Error();
    Error err = life_->gate().Enter(ctx, life_->closed_error());
    entered_ = err.ok();
    return err;
  }
  // The store's clock. Reading it needs no context: a call not yet admitted
  // is admitted here whatever becomes of the caller's.
  Result<Time> Now() {
    if (Error err = Enter(Context::Background())) return Fail(err);
    return life_->runtime().Now();
  }
  // n bytes of the store's memory budget, waiting in arrival order.
  Result<Reservation> Reserve(const Context& ctx, std::int64_t n) {
    if (Error err = Enter(ctx)) return Fail(err);
    return life_->runtime().Reserve(ctx, n);
  }
  // n bytes of the budget without waiting.
  Result<Reservation> ReserveNow(std::int64_t n) {
    if (Error err = Enter(Context::Background())) return Fail(err);
    return life_->runtime().ReserveNow(n);
  }

  bool entered() const noexcept { return entered_; }
  Lifecycle& life() const noexcept { return *life_; }

 private:
  Lifecycle* life_;
  bool entered_ = false;
};

}  // namespace quernhold::internal::engine
