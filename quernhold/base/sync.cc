#include "quernhold/base/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace quernhold {

// ---- Signal -----------------------------------------------------------------

Signal::~Signal() { std::lock_guard g(mu_); }

// Everything, the flag's notification included, happens under the lock, which
// the destructor takes: so Fire is over before the signal can go.
bool Signal::Fire() noexcept {
  std::lock_guard g(mu_);
  if (fired_.load(std::memory_order_relaxed)) return false;
  fired_.store(true, std::memory_order_release);
  fired_.notify_all();
  waiters_.WakeAll();
  return true;
}

void Signal::Wait() const noexcept {
  while (!fired_.load(std::memory_order_acquire)) fired_.wait(false, std::memory_order_acquire);
}

Error Signal::Wait(const Context& ctx) {
  if (Fired()) return {};
  const WaitResult r = WaitAny({this}, ctx);
  return r.ready() ? Error{} : ctx.Err();
}

bool Signal::WaitUntil(SteadyTime until) { return WaitAny({this}, Context::Background(), until).ready(); }

bool Signal::Arm(WakeNode& node) {
  std::lock_guard g(mu_);
  if (fired_.load(std::memory_order_relaxed)) return true;
  waiters_.Add(node);
  return false;
}

void Signal::Disarm(WakeNode& node) {
  std::lock_guard g(mu_);
  waiters_.Remove(node);
}

// ---- Broadcast --------------------------------------------------------------

Broadcast::Broadcast() : current_(std::make_shared<Signal>()) {}

std::shared_ptr<Signal> Broadcast::Watch() const {
  std::lock_guard g(mu_);
  return current_;
}

void Broadcast::Fire() {
  std::shared_ptr<Signal> old;
  {
    std::lock_guard g(mu_);
    old = std::exchange(current_, std::make_shared<Signal>());
  }
  old->Fire();
}

// ---- Trigger ----------------------------------------------------------------

bool Trigger::Poke() noexcept {
  std::lock_guard g(mu_);
  if (set_) return false;
  set_ = true;
  waiters_.WakeAll();
  return true;
}

bool Trigger::Take() {
  std::lock_guard g(mu_);
  return std::exchange(set_, false);
}

Error Trigger::Wait(const Context& ctx) {
  const WaitResult r = WaitAny({this}, ctx);
  return r.ready() ? Error{} : ctx.Err();
}

bool Trigger::Arm(WakeNode& node) {
  std::lock_guard g(mu_);
  if (set_) return true;
  waiters_.Add(node);
  return false;
}

void Trigger::Disarm(WakeNode& node) {
  std::lock_guard g(mu_);
  waiters_.Remove(node);
}

// ---- Semaphore --------------------------------------------------------------

Error Semaphore::Acquire(const Context& ctx) {
  if (TryAcquire()) return {};
  if (ctx.Done()) return ctx.Err();
  const WaitResult r = WaitAny({this}, ctx);
  return r.ready() ? Error{} : ctx.Err();
}

bool Semaphore::TryAcquire() noexcept {
  std::lock_guard g(mu_);
  if (count_ <= 0) return false;
  count_--;
  return true;
}

// One slot wakes one waiter, the one waiting longest. A woken waiter that
// leaves without taking passes the wake on (Disarm), so none is lost.
void Semaphore::Release() noexcept {
  std::lock_guard g(mu_);
  count_++;
  waiters_.WakeOne();
}

std::int64_t Semaphore::Available() const noexcept {
  std::lock_guard g(mu_);
  return count_;
}

bool Semaphore::Arm(WakeNode& node) {
  std::lock_guard g(mu_);
  if (count_ > 0) return true;
  waiters_.Add(node);
  return false;
}

void Semaphore::Disarm(WakeNode& node) {
  std::lock_guard g(mu_);
  if (!waiters_.Remove(node) && count_ > 0) waiters_.WakeOne();
}

// ---- WaitGroup --------------------------------------------------------------

void WaitGroup::Add(std::int64_t n) noexcept {
  std::lock_guard g(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Done() noexcept { Add(-1); }

void WaitGroup::Wait() noexcept {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return count_ == 0; });
}

Error WaitGroup::Wait(const Context& ctx) {
  // The context's end is forwarded to the condition variable.
  auto cb = ctx.AfterEnd([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return count_ == 0 || ctx.Done(); });
  return count_ == 0 ? Error{} : ctx.Err();
}

std::int64_t WaitGroup::Count() const noexcept {
  std::lock_guard g(mu_);
  return count_;
}

// ---- WaitAny ----------------------------------------------------------------

namespace {

void FutexWake(std::atomic<std::uint32_t>* word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps until word is non-zero; false once `until` has passed first.
bool FutexWaitUntil(std::atomic<std::uint32_t>& word, std::optional<SteadyTime> until) noexcept {
  while (word.load(std::memory_order_acquire) == 0) {
    timespec ts{};
    if (until) {
      // steady_clock is CLOCK_MONOTONIC, which an absolute bitset wait takes.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
      if (SteadyClock::now() >= *until) return word.load(std::memory_order_acquire) != 0;
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, 0u,
            until ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
  return true;
}

}  // namespace

WaitResult WaitAny(std::initializer_list<Waitable*> sources, const Context& ctx, std::optional<SteadyTime> until) {
  constexpr std::size_t kMax = 8;
  const std::size_t n = sources.size() < kMax ? sources.size() : kMax;
  const auto* src = sources.begin();

  // Fast path: something is ready already.
  for (std::size_t i = 0; i < n; i++)
    if (src[i]->Take()) return {static_cast<int>(i)};
  if (ctx.Done()) return {WaitResult::kContextEnded};

  // One node per source (a node can sit in one list only), all pointing at
  // one futex word. A wake needs no lock: every wake runs under its
  // source's lock or its context's firing, and this function disarms every
  // source before it returns, which waits those out; so the word outlives
  // every wake that can reach it.
  struct Node : WakeNode {
    std::atomic<std::uint32_t>* word;
  };
  std::atomic<std::uint32_t> word{0};
  auto wake = [](WakeNode* wn) {
    std::atomic<std::uint32_t>* w = static_cast<Node*>(wn)->word;
    w->store(1, std::memory_order_release);
    FutexWake(w);
  };
  std::array<Node, kMax + 1> nodes;
  for (auto& node : nodes) {
    node.word = &word;
    node.wake = wake;
  }

  WaitResult result{WaitResult::kTimedOut};
  bool any_ready = false;
  for (std::size_t i = 0; i < n; i++)
    if (src[i]->Arm(nodes[i])) any_ready = true;
  const bool ctx_ready = ctx.Arm(nodes[kMax]);
  // Nodes leave their lists when woken or when found ready while arming;
  // they are linked again only when a round takes nothing, so that a wake
  // this thread can use is not passed on first.
  bool relink = false;
  for (;;) {
    bool done = false;
    for (std::size_t i = 0; i < n && !done; i++)
      if (src[i]->Take()) result = {static_cast<int>(i)}, done = true;
    if (done) break;
    if (ctx_ready || ctx.Done()) {
      result = {WaitResult::kContextEnded};
      break;
    }
    if (relink) {
      relink = false;
      for (std::size_t i = 0; i < n; i++) {
        src[i]->Disarm(nodes[i]);
        if (src[i]->Arm(nodes[i])) any_ready = true;
      }
    }
    if (any_ready) {
      any_ready = false;
      relink = true;
      continue;
    }
    if (!FutexWaitUntil(word, until)) {
      // Last look: a source may have become ready just now.
      for (std::size_t i = 0; i < n && !done; i++)
        if (src[i]->Take()) result = {static_cast<int>(i)}, done = true;
      if (!done) result = {WaitResult::kTimedOut};
      break;
    }
    word.store(0, std::memory_order_relaxed);
    relink = true;
  }
  for (std::size_t i = 0; i < n; i++) src[i]->Disarm(nodes[i]);
  ctx.Disarm(nodes[kMax]);
  return result;
}

// ---- RWLock -----------------------------------------------------------------

void RWLock::lock() {
  std::unique_lock g(mu_);
  writers_waiting_++;
  writers_cv_.wait(g, [&] { return !writer_ && readers_ == 0; });
  writers_waiting_--;
  writer_ = true;
}

void RWLock::unlock() {
  std::lock_guard g(mu_);
  writer_ = false;
  if (writers_waiting_ > 0) writers_cv_.notify_one();
  readers_cv_.notify_all();
}

bool RWLock::try_lock() {
  std::lock_guard g(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RWLock::lock_shared() {
  std::unique_lock g(mu_);
  readers_cv_.wait(g, [&] { return !writer_ && writers_waiting_ == 0; });
  readers_++;
}

void RWLock::unlock_shared() {
  std::lock_guard g(mu_);
  if (--readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

bool RWLock::try_lock_shared() {
  std::lock_guard g(mu_);
  if (writer_ || writers_waiting_ > 0) return false;
  readers_++;
  return true;
}

}  // namespace quernhold
