// Work that must run when a scope is left, whichever way it is left (Go's
// defer): giving a slot back, releasing a claim.
//
//   if (Error err = slot.Acquire(ctx)) return err;
//   ScopeExit give_back([&] { slot.Release(); });
//
// The function runs once, when the guard goes, unless Release() gave the duty
// up first. It must not throw. Neither copyable nor movable: a guard belongs
// to its scope.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

namespace quernhold {

template <std::invocable F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void Release() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace quernhold
