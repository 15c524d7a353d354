// Contexts: the end of a call's life, passed down every call.
//
// A Context says whether the caller still wants the answer. It ends when it
// is cancelled (with an optional cause) or its deadline passes, and every
// context derived from it ends with it. Done() is one atomic load, cheap
// enough for SQLite's progress handler. Contexts also carry values by key.
//
// WithoutCancel keeps the values but never ends (background work, point
// reads that must finish); DeadlineOnly keeps the values and the deadline but
// not the cancellation. All deadlines share one timer thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/wake.h"

namespace quernhold {

inline const Error ErrCanceled = Sentinel(Error::New("context canceled"));
inline const Error ErrDeadlineExceeded = Sentinel(Error::New("context deadline exceeded"));

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The key of a context value of type T: compare by address, so declare each
// key once (a namespace-scope `inline const ContextKey<T> kFoo;`).
template <class T>
struct ContextKey {};

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

class ContextCallback;

class Context {
 public:
  // The background context: never ends, holds no values.
  Context() noexcept = default;
  static Context Background() noexcept { return {}; }

  bool Done() const noexcept;
  // ErrCanceled or ErrDeadlineExceeded once ended, success before.
  Error Err() const;
  // The cause given when it was cancelled, else Err().
  Error Cause() const;
  std::optional<SteadyTime> Deadline() const noexcept;

  template <class T>
  const T* Value(const ContextKey<T>& key) const noexcept {
    return static_cast<const T*>(FindValue(&key));
  }

  // Calls fn once when the context ends: on the ending thread, or at once on
  // this thread when it has ended already. A context that can never end never
  // calls it. Dropping the returned handle first unregisters fn.
  [[nodiscard]] ContextCallback AfterEnd(std::function<void()> fn) const;

  // Blocks until the context ends; WaitUntil gives up at `until` and returns
  // whether it ended.
  void Wait() const;
  bool WaitUntil(SteadyTime until) const;

  // Links a wake node that is woken when the context ends; true instead (and
  // not linked) when it has ended already. A context that never ends links
  // nothing and returns false. Unlink with Disarm before the node goes; a
  // node woken already needs no Disarm.
  bool Arm(WakeNode& node) const;
  void Disarm(WakeNode& node) const;
  // Whether this context can end at all.
  bool CanEnd() const noexcept { return cancel_ != nullptr; }

 private:
  friend class Canceler;
  friend Context WithValueImpl(const Context&, const void*, std::shared_ptr<const void>);
  friend std::pair<Context, class Canceler> NewCancelContext(const Context&, std::optional<SteadyTime>, Error);
  friend Context WithoutCancel(const Context&);
  friend Context DeadlineOnly(const Context&);

  const void* FindValue(const void* key) const noexcept;

  std::shared_ptr<detail::CancelState> cancel_;    // null: never ends
  std::shared_ptr<const detail::ValueNode> values_;
};

// Ends its context when called, or when destroyed without having been called:
// `auto [ctx, cancel] = WithCancel(parent);` releases everything at scope end.
class Canceler {
 public:
  Canceler() noexcept = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& other) noexcept;
  ~Canceler();

  // Ends the context with ErrCanceled, and with cause as its Cause when given.
  void operator()(Error cause = {}) const;
  // Gives up the duty to cancel at destruction (the context lives on until
  // its parent ends or its deadline passes).
  void Release() noexcept { state_.reset(); }

 private:
  friend std::pair<Context, Canceler> NewCancelContext(const Context&, std::optional<SteadyTime>, Error);
  explicit Canceler(std::shared_ptr<detail::CancelState> s) noexcept : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// The registration of an AfterEnd function; destroying it unregisters.
class ContextCallback {
 public:
  ContextCallback() noexcept;
  ContextCallback(ContextCallback&&) noexcept;
  ContextCallback& operator=(ContextCallback&&) noexcept;
  ~ContextCallback();
  // Unregisters; true when fn had not run (and now never will).
  bool Stop();

 private:
  friend class Context;
  struct Node;
  std::shared_ptr<detail::CancelState> state_;
  std::unique_ptr<Node> node_;
};

// t + d, held at the ends of the steady clock's range instead of wrapping:
// every deadline computed from now plus a duration goes through it, so that
// a timeout of Duration::max() is a deadline that never passes.
SteadyTime SaturatingAdd(SteadyTime t, Duration d) noexcept;

std::pair<Context, Canceler> WithCancel(const Context& parent);
// The deadline's cause, when given, is what Cause() reports when it passes.
std::pair<Context, Canceler> WithDeadline(const Context& parent, SteadyTime deadline, Error cause = {});
std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout, Error cause = {});
// Keeps the parent's values; never ends.
Context WithoutCancel(const Context& parent);
// Keeps the parent's values and deadline; does not end when the parent is
// cancelled.
Context DeadlineOnly(const Context& parent);

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace quernhold
