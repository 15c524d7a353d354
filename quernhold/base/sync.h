// Signals and waits: what threads use to tell each other that something
// happened, and to wait for the first of several things, a context's end or
// a deadline.
//
//   Signal     one-shot: fires once, stays fired.
//   Broadcast  fire-and-replace: each Fire ends the current Signal and starts
//              a new one; a watcher takes the current one, then waits on it.
//   Trigger    a one-place flag: Poke sets it (a second Poke is dropped),
//              a wait takes it.
//   Semaphore  counting slots, taken with a context.
//   WaitGroup  waits for a count of running things to drop to zero.
//   WaitAny    the first ready of several of the above, a context, a deadline.
//   RWLock     a reader-writer lock in which writers win: a waiting writer
//              holds new readers back, and a reader's try-lock fails.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "quernhold/base/context.h"

namespace quernhold {

// Something WaitAny can watch.
class Waitable {
 public:
  // Links node to be woken when this may have become ready; returns true
  // instead (node not linked) when it is ready now.
  virtual bool Arm(WakeNode& node) = 0;
  virtual void Disarm(WakeNode& node) = 0;
  // Whether it is ready; a trigger is taken (cleared) by a true answer.
  virtual bool Take() = 0;

 protected:
  ~Waitable() = default;
};

class Signal final : public Waitable {
 public:
  Signal() = default;
  // Waits out a Fire still running: a waiter that saw the signal fired (by
  // the flag alone, without the lock) may destroy it at once.
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires; later calls do nothing. Returns whether this call fired it.
  bool Fire() noexcept;
  bool Fired() const noexcept { return fired_.load(std::memory_order_acquire); }

  void Wait() const noexcept;
  // Success once fired; the context's error if it ends first.
  Error Wait(const Context& ctx);
  // Whether it fired by `until`.
  bool WaitUntil(SteadyTime until);

  bool Arm(WakeNode& node) override;
  void Disarm(WakeNode& node) override;
  bool Take() override { return Fired(); }

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  WakeList waiters_;
};

class Broadcast {
 public:
  Broadcast();
  // The signal the next Fire ends.
  std::shared_ptr<Signal> Watch() const;
  void Fire();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Signal> current_;
};

class Trigger final : public Waitable {
 public:
  // Sets the flag; false when it was set already (this poke is dropped).
  bool Poke() noexcept;
  // Takes the flag when set.
  bool Take() override;
  // Waits for the flag and takes it; the context's error if it ends first.
  Error Wait(const Context& ctx);

  bool Arm(WakeNode& node) override;
  void Disarm(WakeNode& node) override;

 private:
  std::mutex mu_;
  bool set_ = false;
  WakeList waiters_;
};

class Semaphore final : public Waitable {
 public:
  explicit Semaphore(std::int64_t count) : count_(count) {}
  // Takes one slot, waiting while none is free; the context's error if it
  // ends first (then nothing is taken).
  Error Acquire(const Context& ctx);
  bool TryAcquire() noexcept;
  void Release() noexcept;
  std::int64_t Available() const noexcept;

  bool Arm(WakeNode& node) override;
  void Disarm(WakeNode& node) override;
  bool Take() override { return TryAcquire(); }

 private:
  mutable std::mutex mu_;
  std::int64_t count_;
  WakeList waiters_;
};

class WaitGroup {
 public:
  void Add(std::int64_t n = 1) noexcept;
  void Done() noexcept;
  void Wait() noexcept;
  // Success once the count is zero; the context's error if it ends first.
  Error Wait(const Context& ctx);
  std::int64_t Count() const noexcept;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

// WaitAny's answer: the index of the source that was ready, or why none was.
struct WaitResult {
  static constexpr int kContextEnded = -1;
  static constexpr int kTimedOut = -2;
  int index;
  bool ready() const noexcept { return index >= 0; }
};

// Waits for the first of the sources to be ready (taking it), for ctx to end,
// or for `until` to pass; sources are checked in order, so the earliest ready
// one wins. At most 8 sources.
WaitResult WaitAny(std::initializer_list<Waitable*> sources, const Context& ctx,
                   std::optional<SteadyTime> until = std::nullopt);

class RWLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  void lock_shared();
  void unlock_shared();
  // Fails while a writer holds the lock or waits for it.
  bool try_lock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_, writers_cv_;
  std::int64_t readers_ = 0;
  std::int64_t writers_waiting_ = 0;
  bool writer_ = false;
};

}  // namespace quernhold
