// The wake-up plumbing under contexts and signals: sources keep an intrusive
// list of WakeNodes (owned by the waiters, usually on their stacks) and call
// each node's wake function when something happens. Waking allocates nothing.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quernhold {

struct WakeNode {
  WakeNode* prev = nullptr;
  WakeNode* next = nullptr;
  void (*wake)(WakeNode*) = nullptr;
  bool linked = false;
};

// A list of wake nodes; the owner guards it with its own mutex.
class WakeList {
 public:
  void Add(WakeNode& n) noexcept;
  // Unlinks n; false when it was not linked (woken already, or never added).
  bool Remove(WakeNode& n) noexcept;
  // Unlinks every node and returns the first; follow `next` to walk them.
  WakeNode* TakeAll() noexcept;
  // Wakes and unlinks every node.
  void WakeAll() noexcept;
  // Unlinks the node linked longest ago and returns it; null when none is.
  WakeNode* TakeOldest() noexcept;
  // Wakes and unlinks the node linked longest ago; false when none is linked.
  bool WakeOne() noexcept;
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  WakeNode* head_ = nullptr;  // the newest node
  WakeNode* tail_ = nullptr;  // the oldest node
};

// A waiting thread's node: woken sets a flag and notifies a condition
// variable, which the waiter sleeps on.
struct Waker : WakeNode {
  Waker() noexcept { wake = &WakeIt; }
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  // Notifies under the lock: once the waiter sees `woken` it may return and
  // destroy this node, so nothing may touch it after the unlock.
  static void WakeIt(WakeNode* n) noexcept {
    auto* w = static_cast<Waker*>(n);
    std::lock_guard g(w->mu);
    w->woken = true;
    w->cv.notify_all();
  }
};

}  // namespace quernhold
