#include "quernhold/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

namespace quernhold {

// ---- wake lists -------------------------------------------------------------

void WakeList::Add(WakeNode& n) noexcept {
  n.prev = nullptr;
  n.next = head_;
  if (head_) head_->prev = &n;
  else tail_ = &n;
  head_ = &n;
  n.linked = true;
}

bool WakeList::Remove(WakeNode& n) noexcept {
  if (!n.linked) return false;
  if (n.prev) n.prev->next = n.next;
  else head_ = n.next;
  if (n.next) n.next->prev = n.prev;
  else tail_ = n.prev;
  n.prev = n.next = nullptr;
  n.linked = false;
  return true;
}

WakeNode* WakeList::TakeAll() noexcept {
  WakeNode* first = head_;
  for (WakeNode* n = first; n; n = n->next) n->linked = false;
  head_ = tail_ = nullptr;
  return first;
}

WakeNode* WakeList::TakeOldest() noexcept {
  WakeNode* n = tail_;
  if (n) Remove(*n);
  return n;
}

bool WakeList::WakeOne() noexcept {
  WakeNode* n = tail_;
  if (!n) return false;
  Remove(*n);
  n->wake(n);
  return true;
}

void WakeList::WakeAll() noexcept {
  WakeNode* n = TakeAll();
  while (n) {
    WakeNode* next = n->next;  // read first: waking may free n
    n->prev = n->next = nullptr;
    n->wake(n);
    n = next;
  }
}

namespace detail {

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key;
  std::shared_ptr<const void> value;
};

struct CancelState;

// The node by which a child context hangs on its parent.
struct ChildLink : WakeNode {
  CancelState* child = nullptr;
};

struct CancelState {
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable fired_cv;
  bool firing = false;
  std::thread::id firing_thread;
  // Written once, before done is set; read without the lock after.
  Error err;
  Error cause;
  std::optional<SteadyTime> deadline;
  Error deadline_cause;  // the Cause() reported when the deadline passes
  WakeList waiters;
  std::shared_ptr<CancelState> parent;
  ChildLink link;
  std::uint64_t timer_id = 0;

  CancelState() { link.child = this; }
  ~CancelState();

  void Cancel(const Error& e, const Error& c);
  // True (not linked) when ended already.
  bool Arm(WakeNode& n) {
    std::lock_guard g(mu);
    if (done.load(std::memory_order_relaxed)) return true;
    waiters.Add(n);
    return false;
  }
  // True when n was linked (so will not be woken now).
  bool Disarm(WakeNode& n) {
    std::unique_lock g(mu);
    if (waiters.Remove(n)) return true;
    // Being woken by another thread right now: wait until that is over, so
    // the owner may free n once this returns.
    if (firing && firing_thread != std::this_thread::get_id()) fired_cv.wait(g, [&] { return !firing; });
    return false;
  }
};

// One thread that ends contexts whose deadline passes.
class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: contexts may end during static destruction.
    static TimerService* service = new TimerService;
    return *service;
  }

  std::uint64_t Add(SteadyTime when, std::weak_ptr<CancelState> s) {
    std::lock_guard g(mu_);
    const std::uint64_t id = ++next_id_;
    timers_.emplace(Key{when, id}, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // Only a deadline before the thread's own wake-up needs it woken: a
    // timer removed since still wakes it once, at its time, and the many
    // short-lived deadlines set one after another cost no wake each.
    if (when < waiting_until_) cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime when, std::uint64_t id) {
    std::lock_guard g(mu_);
    timers_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<SteadyTime, std::uint64_t>;

  void Run() {
    std::unique_lock g(mu_);
    for (;;) {
      if (timers_.empty()) {
        waiting_until_ = SteadyTime::max();
        cv_.wait(g);
        waiting_until_ = SteadyTime::min();
        continue;
      }
      const SteadyTime next = timers_.begin()->first.first;
      if (SteadyClock::now() < next) {
        waiting_until_ = next;
        cv_.wait_until(g, next);
        waiting_until_ = SteadyTime::min();
        continue;
      }
      std::weak_ptr<CancelState> w = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      g.unlock();
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded, s->deadline_cause);
      g.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> timers_;
  std::uint64_t next_id_ = 0;
  bool started_ = false;
  // When the thread wakes by itself; min() while it runs, for it looks at
  // the timers again before it waits.
  SteadyTime waiting_until_ = SteadyTime::min();
};

CancelState::~CancelState() {
  if (parent) parent->Disarm(link);
  if (timer_id) TimerService::Get().Remove(*deadline, timer_id);
}

void CancelState::Cancel(const Error& e, const Error& c) {
  {
    std::lock_guard g(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = e;
    cause = c ? c : e;
    done.store(true, std::memory_order_release);
    firing = true;
    firing_thread = std::this_thread::get_id();
  }
  // One node at a time, each taken under the lock: a wake function may drop
  // the last hold on another waiter (a child context), whose Disarm on this
  // thread then unlinks its node before it is reached, instead of leaving a
  // freed node in a list taken whole.
  for (;;) {
    WakeNode* n;
    {
      std::lock_guard g(mu);
      n = waiters.TakeOldest();
      if (!n) {
        firing = false;
        break;
      }
    }
    n->wake(n);
  }
  fired_cv.notify_all();
}

}  // namespace detail

using detail::CancelState;

namespace {

void CancelChild(WakeNode* n) {
  CancelState* child = static_cast<detail::ChildLink*>(n)->child;
  const CancelState* parent = child->parent.get();
  child->Cancel(parent->err, parent->cause);
}

// Hangs a new state below the parent's, or ends it at once when the parent
// has ended.
void Attach(const std::shared_ptr<CancelState>& s, const std::shared_ptr<CancelState>& parent) {
  if (!parent) return;
  s->parent = parent;
  s->link.wake = &CancelChild;
  if (parent->Arm(s->link)) s->Cancel(parent->err, parent->cause);
}

void StartTimer(const std::shared_ptr<CancelState>& s, SteadyTime when, Error cause) {
  s->deadline = when;
  s->deadline_cause = std::move(cause);
  if (SteadyClock::now() >= when) {
    s->Cancel(ErrDeadlineExceeded, s->deadline_cause);
    return;
  }
  if (when == SteadyTime::max()) return;  // never passes: no timer
  s->timer_id = detail::TimerService::Get().Add(when, s);
}

}  // namespace

bool Context::Done() const noexcept { return cancel_ && cancel_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!Done()) return {};
  return cancel_->err;
}

Error Context::Cause() const {
  if (!Done()) return {};
  return cancel_->cause;
}

std::optional<SteadyTime> Context::Deadline() const noexcept {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

const void* Context::FindValue(const void* key) const noexcept {
  for (const detail::ValueNode* n = values_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

struct ContextCallback::Node : WakeNode {
  std::function<void()> fn;
};

ContextCallback Context::AfterEnd(std::function<void()> fn) const {
  ContextCallback cb;
  if (!cancel_) return cb;
  auto node = std::make_unique<ContextCallback::Node>();
  node->fn = std::move(fn);
  node->wake = [](WakeNode* n) { static_cast<ContextCallback::Node*>(n)->fn(); };
  if (cancel_->Arm(*node)) {
    node->fn();
    return cb;
  }
  cb.state_ = cancel_;
  cb.node_ = std::move(node);
  return cb;
}

void Context::Wait() const {
  if (!cancel_) {
    // Never ends: a wait on it is a wait forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock g(m);
    cv.wait(g, [] { return false; });
  }
  Waker w;
  if (cancel_->Arm(w)) return;
  std::unique_lock g(w.mu);
  w.cv.wait(g, [&] { return w.woken; });
}

bool Context::WaitUntil(SteadyTime until) const {
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  Waker w;
  if (cancel_->Arm(w)) return true;
  {
    std::unique_lock g(w.mu);
    w.cv.wait_until(g, until, [&] { return w.woken; });
  }
  cancel_->Disarm(w);
  return Done();
}

bool Context::Arm(WakeNode& node) const { return cancel_ ? cancel_->Arm(node) : false; }

void Context::Disarm(WakeNode& node) const {
  if (cancel_) cancel_->Disarm(node);
}

Canceler& Canceler::operator=(Canceler&& other) noexcept {
  if (this != &other) {
    if (state_) state_->Cancel(ErrCanceled, {});
    state_ = std::move(other.state_);
  }
  return *this;
}

Canceler::~Canceler() {
  if (state_) state_->Cancel(ErrCanceled, {});
}

void Canceler::operator()(Error cause) const {
  if (state_) state_->Cancel(ErrCanceled, cause);
}

ContextCallback::ContextCallback() noexcept = default;
ContextCallback::ContextCallback(ContextCallback&&) noexcept = default;

ContextCallback& ContextCallback::operator=(ContextCallback&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}

ContextCallback::~ContextCallback() { Stop(); }

bool ContextCallback::Stop() {
  if (!node_) return false;
  const bool stopped = state_->Disarm(*node_);
  node_.reset();
  state_.reset();
  return stopped;
}

std::pair<Context, Canceler> NewCancelContext(const Context& parent, std::optional<SteadyTime> deadline,
                                              Error cause) {
  auto s = std::make_shared<CancelState>();
  Attach(s, parent.cancel_);
  const auto parent_deadline = parent.Deadline();
  if (deadline && (!parent_deadline || *deadline < *parent_deadline)) {
    if (s->done.load(std::memory_order_acquire)) s->deadline = deadline;
    else StartTimer(s, *deadline, std::move(cause));
  } else {
    s->deadline = parent_deadline;
  }
  Context ctx;
  ctx.cancel_ = s;
  ctx.values_ = parent.values_;
  return {ctx, Canceler(s)};
}

SteadyTime SaturatingAdd(SteadyTime t, Duration d) noexcept {
  static_assert(std::is_same_v<SteadyClock::duration, Duration>);
  Duration::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum))
    return d > Duration::zero() ? SteadyTime::max() : SteadyTime::min();
  return SteadyTime(Duration(sum));
}

std::pair<Context, Canceler> WithCancel(const Context& parent) { return NewCancelContext(parent, std::nullopt, {}); }

std::pair<Context, Canceler> WithDeadline(const Context& parent, SteadyTime deadline, Error cause) {
  return NewCancelContext(parent, deadline, std::move(cause));
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout, Error cause) {
  return NewCancelContext(parent, SaturatingAdd(SteadyClock::now(), timeout), std::move(cause));
}

Context WithoutCancel(const Context& parent) {
  Context ctx;
  ctx.values_ = parent.values_;
  return ctx;
}

Context DeadlineOnly(const Context& parent) {
  Context ctx;
  ctx.values_ = parent.values_;
  const auto deadline = parent.Deadline();
  if (!deadline) return ctx;
  auto s = std::make_shared<CancelState>();
  StartTimer(s, *deadline, {});
  ctx.cancel_ = s;
  return ctx;
}

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  Context ctx = parent;
  ctx.values_ = std::make_shared<const detail::ValueNode>(detail::ValueNode{parent.values_, key, std::move(value)});
  return ctx;
}

}  // namespace quernhold
