// The work loop: one thread claims the queue's due jobs under leases and
// hands them to worker threads that run the handler; the settlements the
// workers send back, the extensions of running jobs' leases and the next
// claim go into one grouped write per pass.
#include "quernhold/jobs/work.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/sync.h"
#include "quernhold/jobs/alarm.h"
#include "quernhold/jobs/claim.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/settle.h"
#include "quernhold/jobs/settings.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/jobs/value_codec.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {

namespace {

using namespace std::chrono_literals;

// At most this many rows claimed by one write.
constexpr std::int64_t kMostClaimed = 1000;
// The longest sleep between passes.
constexpr Duration kLongestWait = 60s;
// The time limit of the final write.
constexpr Duration kFinalWrite = 10s;
// Past this many workers the count of jobs held is not doubled (no machine
// starts that many threads; the start fails with its own error).
constexpr std::int64_t kMostWorkers = std::int64_t{1} << 40;
// The most jobs a warning about handlers that keep running names.
constexpr std::size_t kNamedStuck = 20;
// The longest a pass waits to gather settlements once one came.
constexpr Duration kMostGather = 2ms;

std::atomic<std::int64_t> g_stuck_every{std::chrono::duration_cast<Duration>(10s).count()};

std::int64_t Millis(Duration d) { return d.count() / 1'000'000; }

// The memory of one claiming write: kClaimWeight bytes for each of its jobs
// until a worker takes the job up.
struct ClaimMemory {
  Reservation reserved;
  std::atomic<std::int64_t> left{0};

  void ReleaseRow() noexcept {
    const std::int64_t n = left.fetch_sub(1, std::memory_order_acq_rel) - 1;
    reserved.Shrink(n * kClaimWeight);
  }
};

// What a worker is given.
struct Handed {
  std::shared_ptr<Lease> lease;
  ClaimedRow row;
  std::shared_ptr<ClaimMemory> memory;
};

// The jobs handed from the loop to the workers, first in first out. Its
// capacity is never reached: every job in it is one the loop holds. A batch
// wakes one worker, and a worker that takes a job while more wait wakes the
// next, so the loop does not pay for every wake-up itself.
class HandQueue {
 public:
  void PushAll(std::vector<Handed>& batch) {
    if (batch.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (Handed& h : batch) items_.push_back(std::move(h));
    }
    batch.clear();
    cv_.notify_one();
  }
  // The next job, waiting for one; none once closed and drained.
  std::optional<Handed> Pop() {
    std::unique_lock lock(mu_);
    ++idle_;
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --idle_;
    if (items_.empty()) return std::nullopt;
    Handed h = std::move(items_.front());
    items_.pop_front();
    const bool more = !items_.empty() && idle_ > 0;
    lock.unlock();
    if (more) cv_.notify_one();
    return h;
  }
  // Every job not yet taken, without waiting.
  std::deque<Handed> TakeAll() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Handed> items_;  // guarded by mu_
  std::int64_t idle_ = 0;     // guarded by mu_: workers waiting for a job
  bool closed_ = false;       // guarded by mu_
};

// The settlements from the workers to the loop, which waits on `ready`:
// it is poked once `want` settlements wait, so that a loop gathering a
// batch is not woken by each of them.
class FinishedQueue {
 public:
  void Push(Settlement s) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(s));
      wake = items_.size() >= want_;
    }
    if (wake) ready.Poke();
  }
  // Pokes `ready` from now on once n settlements wait (at least one).
  void Want(std::size_t n) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      want_ = std::max<std::size_t>(n, 1);
      wake = items_.size() >= want_;
    }
    if (wake) ready.Poke();
  }
  bool Empty() {
    std::lock_guard lock(mu_);
    return items_.empty();
  }
  void TakeAll(std::vector<Settlement>& into) {
    std::lock_guard lock(mu_);
    into.swap(items_);
  }

  Trigger ready;

 private:
  std::mutex mu_;
  std::vector<Settlement> items_;  // guarded by mu_
  std::size_t want_ = 1;           // guarded by mu_
};

// The jobs whose handlers run now, so that a loop waiting for them can say
// which they are: one slot per worker, each behind its own lock, so that
// workers starting and ending jobs do not contend.
class Running {
 public:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<Lease> lease;  // guarded by mu: null while idle
    SteadyTime since;              // guarded by mu
  };

  // A new worker's slot; all are added before Describe is called.
  Slot& Add() { return slots_.emplace_back(); }

  static void Begin(Slot& slot, const std::shared_ptr<Lease>& lease) {
    const SteadyTime now = SteadyClock::now();
    std::lock_guard lock(slot.mu);
    slot.lease = lease;
    slot.since = now;
  }
  static void End(Slot& slot) {
    std::shared_ptr<Lease> ended;
    std::lock_guard lock(slot.mu);
    ended = std::exchange(slot.lease, nullptr);
  }

  // "key \"a\" (id 7) for 12s, ...", at most kNamedStuck of them.
  std::pair<std::size_t, std::string> Describe() {
    std::string out;
    std::size_t count = 0;
    const SteadyTime now = SteadyClock::now();
    for (Slot& slot : slots_) {
      std::lock_guard lock(slot.mu);
      if (!slot.lease) continue;
      if (count++ >= kNamedStuck) continue;
      if (count > 1) out += ", ";
      const auto& f = slot.lease->fixed();
      const auto took = std::chrono::duration_cast<std::chrono::seconds>(now - slot.since);
      if (f.key.empty()) {
        out += Sprintf("id %d for %v", f.id, Duration(took));
      } else {
        out += Sprintf("key %q (id %d) for %v", f.key, f.id, Duration(took));
      }
    }
    if (count > kNamedStuck) out += Sprintf(", and %d more", static_cast<std::int64_t>(count - kNamedStuck));
    return {count, out};
  }

 private:
  std::deque<Slot> slots_;  // grows only before the workers run jobs; slots never move
};

// The text of an exception that escaped a handler, in the manner of a
// value's default form.
std::string PanicValue(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "an exception of an unknown type";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string out = "an exception of type " + std::string(status == 0 && name ? name : type->name());
    std::free(name);
    return out;
  }
}

// A text trace of the calling thread's stack.
std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names ? names[i] : Sprintf("%p", frames[i]);
  }
  std::free(names);
  return out;
}

Settlement Settling(const std::shared_ptr<Lease>& lease, Outcome how, Error cause = {}) {
  return Settlement{lease, static_cast<std::int64_t>(how), std::move(cause), {}};
}

class WorkLoop {
 public:
  WorkLoop(Admission& call, std::shared_ptr<StoreState> store, std::shared_ptr<QueueState> q, RunJob run,
           const WorkSettings& settings)
      : call_(call),
        store_(std::move(store)),
        q_(std::move(q)),
        run_(run),
        settings_(settings),
        hold_(q_->policy.max_running > 0 || settings.workers > kMostWorkers ? settings.workers : 2 * settings.workers),
        lease_ms_(Millis(q_->policy.lease)),
        half_ms_(Millis(q_->policy.lease / 2)) {}

  Error Run(const Context& ctx);

 private:
  // What one write did.
  struct Written {
    std::vector<ClaimedRow> claimed;
    std::shared_ptr<ClaimMemory> memory;
    bool full = false;
    std::int64_t next = 0;
  };

  Error Loop(const Context& ctx);
  void Drain();
  void Record(Settlement s);
  Result<std::int64_t> Now();
  void ExtendDue(std::int64_t now);
  std::optional<std::int64_t> NextExtension() const;
  Error Write(const Context& ctx, std::int64_t now, std::int64_t count, Written& out);
  void Apply(const std::vector<Settled>& results, std::int64_t now);
  void Dispatch(Written& out);
  void Wait(const Context& ctx, std::int64_t now);
  Error FinalWrite(const Context& ctx);
  void GiveBackUnstarted();
  void WaitForWorkers(const Context& ctx);

  void Worker(const Context& workers, Running::Slot& slot);
  Settlement RunOne(const Context& workers, Running::Slot& slot, Handed& h);
  Settlement Unstarted(const Context& workers, const std::shared_ptr<Lease>& lease, Error err);

  Admission& call_;
  const std::shared_ptr<StoreState> store_;
  const std::shared_ptr<QueueState> q_;
  const RunJob run_;
  const WorkSettings settings_;
  const std::int64_t hold_;
  const std::int64_t lease_ms_;
  const std::int64_t half_ms_;

  HandQueue hand_;
  FinishedQueue finished_;
  Running running_;
  WaitGroup workers_left_;

  // The loop thread's own.
  std::unordered_map<const Lease*, std::shared_ptr<Lease>> holding_;
  std::vector<Settlement> pending_;
  std::unordered_set<const Lease*> pending_leases_;
  std::int64_t pending_extensions_ = 0;
  std::vector<Settlement> drained_;  // the settlements one Drain takes
  Duration last_write_{0};           // how long the last pass's write took
};

Error WorkLoop::Run(const Context& ctx) {
  auto [workers, stop_workers] = WithCancel(ctx);
  std::vector<std::thread> threads;
  Error err;
  try {
    threads.reserve(static_cast<std::size_t>(settings_.workers));
    for (std::int64_t i = 0; i < settings_.workers; ++i) {
      workers_left_.Add();
      try {
        threads.emplace_back([this, &w = workers, &slot = running_.Add()] { Worker(w, slot); });
      } catch (...) {
        workers_left_.Done();
        throw;
      }
    }
  } catch (const std::exception& e) {
    err = Errorf("jobs: start the workers of a Work loop: %s", e.what());
  }
  if (!err) err = Loop(ctx);
  stop_workers();
  GiveBackUnstarted();
  hand_.Close();
  WaitForWorkers(ctx);
  for (std::thread& t : threads) t.join();
  Drain();
  Error last = FinalWrite(ctx);
  if (!last) return err;
  return Join({err, last});
}

void WorkLoop::Worker(const Context& workers, Running::Slot& slot) {
  while (auto h = hand_.Pop()) finished_.Push(RunOne(workers, slot, *h));
  workers_left_.Done();
}

Settlement WorkLoop::RunOne(const Context& workers, Running::Slot& slot, Handed& h) {
  const std::shared_ptr<Lease>& lease = h.lease;
  if (h.memory) h.memory->ReleaseRow();
  const Settlement none{lease, 0, {}, {}};
  if (lease->WasCancelled()) return none;
  if (workers.Done()) return Settling(lease, Outcome::GiveBack);
  Reservation value_memory;
  if (h.row.size > 0) {
    auto r = store_->life->runtime().Reserve(workers, h.row.size);
    if (!r) return Unstarted(workers, lease, Is(r.error(), ErrResourceLimit) ? Errorf("jobs: %w", r.error()) : r.error());
    value_memory = std::move(*r);
  }
  auto bytes = ReadClaimedValue(workers, *store_, h.row);
  if (!bytes) return Unstarted(workers, lease, bytes.error());

  std::optional<Context> job;
  std::shared_ptr<Canceler> stop;
  bool began = false;
  auto begin = [&]() -> const Context* {
    // One context both ends at the timeout and is cancelled (with a cause)
    // by a Cancel of the job.
    auto [timed, cancel] = WithTimeout(workers, settings_.timeout);
    stop = std::make_shared<Canceler>(std::move(cancel));
    job = std::move(timed);
    auto now = store_->life->runtime().Now();
    if (!q_->watch.Started(lease, [stop](Error cause) { (*stop)(std::move(cause)); }, now.UnixMilli())) return nullptr;
    began = true;
    Running::Begin(slot, lease);
    return &*job;
  };
  Ran ran;
  try {
    ran = run_(h.row, lease, std::move(*bytes), begin);
  } catch (...) {
    const std::string value = PanicValue(std::current_exception());
    q_->panics.ObserveNow(value);
    ran = {Ran::Step::Called, Error::New(Sprintf("the handler panicked: %s\n%s", value, StackTrace()))};
  }
  if (began) Running::End(slot);
  if (stop) (*stop)();
  switch (ran.step) {
    case Ran::Step::Unread: return Unstarted(workers, lease, std::move(ran.err));
    case Ran::Step::Refused: return none;
    case Ran::Step::Called: break;
  }
  if (lease->State().first) return none;
  if (!ran.err) return Settling(lease, Outcome::Ack);
  if (workers.Done() && Is(ran.err, ErrCanceled)) return Settling(lease, Outcome::GiveBack);
  return Settling(lease, Outcome::Retry, std::move(ran.err));
}

Settlement WorkLoop::Unstarted(const Context& workers, const std::shared_ptr<Lease>& lease, Error err) {
  if (Is(err, ErrValueNoLongerReads)) return Settling(lease, Outcome::Fail, std::move(err));
  if (workers.Done()) return Settling(lease, Outcome::GiveBack);
  return Settling(lease, Outcome::Retry, std::move(err));
}

Result<std::int64_t> WorkLoop::Now() { return store_->Clock(call_); }

void WorkLoop::Record(Settlement s) {
  if (s.how != 0) {
    if (s.how == static_cast<std::int64_t>(Outcome::Extend)) ++pending_extensions_;
    pending_leases_.insert(s.lease.get());
    pending_.push_back(std::move(s));
    return;
  }
  // Nothing to write: the handler settled the job itself, or a Cancel or
  // another claim took it.
  holding_.erase(s.lease.get());
  // A lease lost to an extension leaves its record behind; a newer lease's
  // record stays.
  if (s.lease->State().second && !s.lease->WasCancelled()) q_->watch.Settled(s.lease, jobs::State::Any, {});
}

void WorkLoop::Drain() {
  // A poke for what is taken now would only wake the next wait for nothing.
  (void)finished_.ready.Take();
  finished_.TakeAll(drained_);
  for (Settlement& s : drained_) Record(std::move(s));
  drained_.clear();
}

void WorkLoop::ExtendDue(std::int64_t now) {
  for (const auto& [ptr, lease] : holding_) {
    if (lease->State().first) continue;
    if (lease->until() - now > half_ms_ || pending_leases_.contains(ptr)) continue;
    Settlement s{lease, static_cast<std::int64_t>(Outcome::Extend), {}, {}};
    s.timing.after = q_->policy.lease;
    s.timing.timed = true;
    Record(std::move(s));
  }
}

std::optional<std::int64_t> WorkLoop::NextExtension() const {
  std::optional<std::int64_t> next;
  for (const auto& [ptr, lease] : holding_) {
    if (lease->State().first) continue;
    const std::int64_t at = lease->until() - half_ms_;
    if (!next || at < *next) next = at;
  }
  return next;
}

Error WorkLoop::Loop(const Context& ctx) {
  for (;;) {
    Drain();
    if (store_->closing.Fired()) return store_->closed_error();
    if (ctx.Done()) return ctx.Err();
    auto now = Now();
    if (!now) return now.error();
    ExtendDue(*now);
    const std::int64_t room = hold_ - static_cast<std::int64_t>(holding_.size()) +
                              (static_cast<std::int64_t>(pending_.size()) - pending_extensions_);
    std::optional<AlarmRead> read;
    std::int64_t count = 0;
    if (room > 0) {
      read = q_->alarm.Rung(*now);
      if (read) count = std::min(room, kMostClaimed);
    }
    Written out;
    const SteadyTime began = SteadyClock::now();
    Error err = Write(ctx, *now, count, out);
    last_write_ = SteadyClock::now() - began;
    if (read) {
      if (err || out.full) {
        q_->alarm.Forget(std::move(*read));
      } else {
        q_->alarm.Set(std::move(*read), out.next);
      }
    }
    if (err) return err;
    Dispatch(out);
    if (settings_.until_idle && holding_.empty() && pending_.empty() && !q_->alarm.Due(*now)) return {};
    if (!(count > 0 && out.full)) Wait(ctx, *now);
  }
}

Error WorkLoop::Write(const Context& ctx, std::int64_t now, std::int64_t count, Written& out) {
  if (pending_.empty() && count == 0) return {};
  if (const std::int64_t capacity = store_->life->runtime().MemoryCapacity(); capacity > 0 && count > 0) {
    if (capacity < kClaimWeight)
      return Errorf("%w: jobs: a claim needs %d bytes of store memory", ErrResourceLimit, kClaimWeight);
    count = std::min(count, capacity / kClaimWeight);
  }
  const Claiming c{q_->id, now, now + lease_ms_, count, q_->policy.max_attempts, q_->policy.max_running};
  Reservation memory;
  if (count > 0) {
    auto r = store_->Reserve(call_, ctx, count * kClaimWeight);
    if (!r) return r.error();
    memory = std::move(*r);
  }
  std::vector<Settled> results;
  std::vector<std::int64_t> abandoned;
  Error err = store_->file().UpdateGroupedAs(ctx, {}, 0, [&](sq::Writer& w) -> Error {
    results.clear();
    out.claimed.clear();
    abandoned.clear();
    results.reserve(pending_.size());
    for (const Settlement& s : pending_) {
      auto r = WriteSettlementAlone(ctx, w, s, now);
      if (r) {
        results.push_back(std::move(*r));
      } else if (Is(r.error(), ErrStateChanged)) {
        results.push_back(Settled{.lost = true});
      } else {
        return r.error();
      }
    }
    if (count == 0) return {};
    if (Error e = ClaimRows(ctx, *store_, w, c, out.claimed, abandoned)) return e;
    out.full = static_cast<std::int64_t>(out.claimed.size() + abandoned.size()) == count;
    if (out.full) return {};
    auto next = NextClaim(ctx, w, c);
    if (!next) return next.error();
    out.next = *next;
    return {};
  });
  if (err) return err;
  const auto n = static_cast<std::int64_t>(out.claimed.size());
  memory.Shrink(n * kClaimWeight);
  if (n > 0) {
    out.memory = std::make_shared<ClaimMemory>();
    out.memory->reserved = std::move(memory);
    out.memory->left.store(n, std::memory_order_release);
  }
  Apply(results, now);
  Abandoned(*q_, abandoned);
  return {};
}

void WorkLoop::Apply(const std::vector<Settled>& results, std::int64_t now) {
  bool left = false;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Settlement& s = pending_[i];
    Settled r = results[i];
    // A lease that a Cancel took is not lost.
    if (r.lost && s.lease->WasCancelled()) r.lost = false;
    ApplySettled(r, *q_);
    if (r.until != 0) s.lease->set_until(r.until);
    if (s.how != static_cast<std::int64_t>(Outcome::Extend)) {
      s.lease->MarkSettled();
      holding_.erase(s.lease.get());
      q_->watch.Settled(s.lease, r.ended, r.failed);
      left = true;
    } else if (r.lost) {
      s.lease->MarkLost();
    }
  }
  if (left && q_->policy.max_running > 0) q_->alarm.Lower(now);
  pending_.clear();
  pending_leases_.clear();
  pending_extensions_ = 0;
}

void WorkLoop::Dispatch(Written& out) {
  if (out.claimed.empty()) return;
  std::vector<std::shared_ptr<Lease>> leases;
  leases.reserve(out.claimed.size());
  for (const ClaimedRow& row : out.claimed) {
    auto lease = std::make_shared<Lease>(q_, store_, FixedOf(row), row.until);
    holding_.emplace(lease.get(), lease);
    leases.push_back(std::move(lease));
  }
  q_->watch.Holding(leases);
  std::vector<Handed> batch;
  batch.reserve(out.claimed.size());
  for (std::size_t i = 0; i < leases.size(); ++i)
    batch.push_back(Handed{std::move(leases[i]), std::move(out.claimed[i]), out.memory});
  hand_.PushAll(batch);
}

void WorkLoop::Wait(const Context& ctx, std::int64_t now) {
  auto [changed, span] = q_->alarm.Wait(now);
  const bool room = static_cast<std::int64_t>(holding_.size()) < hold_;
  Duration timer = room ? span : kLongestWait;
  if (auto next = NextExtension()) {
    const Duration until = std::chrono::milliseconds(std::max<std::int64_t>(0, *next - now));
    if (until < timer) timer = until;
  }
  const SteadyTime start = SteadyClock::now();
  const SteadyTime deadline = start + timer;
  auto wait = [&](SteadyTime until) {
    if (room) return WaitAny({&store_->closing, &finished_.ready, changed.get()}, ctx, until);
    return WaitAny({&store_->closing, &finished_.ready}, ctx, until);
  };
  // While handlers run, the pass gathers: it waits for half of the jobs
  // out with the workers to come back, for at most as long as the last
  // write took (and kMostGather), then takes what came. The first
  // settlement alone would make passes that alternate between a few
  // settlements and many.
  const auto out = static_cast<std::int64_t>(holding_.size()) - (static_cast<std::int64_t>(pending_.size()) -
                                                                 pending_extensions_);
  const Duration gather = std::min(last_write_, kMostGather);
  if (out > 1 && gather > Duration::zero()) {
    finished_.Want(static_cast<std::size_t>(out / 2));
    const WaitResult r = wait(std::min(deadline, start + gather));
    if (r.index != WaitResult::kTimedOut || !finished_.Empty() || SteadyClock::now() >= deadline) {
      Drain();
      return;
    }
  }
  finished_.Want(1);
  wait(deadline);
  Drain();
}

void WorkLoop::GiveBackUnstarted() {
  for (Handed& h : hand_.TakeAll()) {
    if (h.memory) h.memory->ReleaseRow();
    Record(Settling(h.lease, Outcome::GiveBack));
  }
}

void WorkLoop::WaitForWorkers(const Context& ctx) {
  const auto every = [] { return Duration(g_stuck_every.load(std::memory_order_relaxed)); };
  auto waited = [&] {
    auto [limit, stop] = WithTimeout(Context::Background(), every());
    return !workers_left_.Wait(limit);
  };
  if (waited()) return;
  // A handler goes on after its context ended. What the others settled is
  // written now, so that it does not wait with them (a failure keeps it
  // pending for the last write); then the wait goes on for as long as it
  // takes, saying which jobs it waits for.
  Drain();
  (void)FinalWrite(ctx);
  const SteadyTime start = SteadyClock::now();
  for (;;) {
    auto [count, jobs] = running_.Describe();
    if (count > 0) {
      store_->log().Warn("a Work loop waits for handlers that go on after their context ended",
                         LogAttr("queue", q_->name), LogAttr("running", static_cast<std::int64_t>(count)),
                         LogAttr("jobs", jobs),
                         LogAttr("waited", std::chrono::duration_cast<Duration>(SteadyClock::now() - start)));
    }
    if (waited()) return;
  }
}

Error WorkLoop::FinalWrite(const Context& ctx) {
  if (pending_.empty()) return {};
  auto [final_ctx, stop] = WithTimeout(WithoutCancel(ctx), kFinalWrite);
  auto now = Now();
  if (!now) return now.error();
  Written out;
  return Write(final_ctx, *now, 0, out);
}

}  // namespace

void SetStuckWarningEvery(Duration every) noexcept { g_stuck_every.store(every.count(), std::memory_order_relaxed); }

Error Work(const Context& ctx, const Bound& b, RunJob run, std::span<const WorkOption> opts) {
  QueueState& q = *b.queue;
  auto settings = Collect::Work(opts);
  if (!settings) return QueueFailure(q.name, "", settings.error());
  if (b.tx) return QueueFailure(q.name, "", Errorf("%w: jobs: Work inside a transaction", ErrInvalidRequest));
  StoreState& store = *b.store;
  if (Error err = store.CheckNotInTx()) return QueueFailure(q.name, "", err);
  Admission call(*store.life);
  if (Error err = call.Enter(ctx)) return err;
  WorkLoop loop(call, b.store, b.queue, run, *settings);
  return loop.Run(ctx);
}

}  // namespace quernhold::jobs::detail
