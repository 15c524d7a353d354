// The jobs this process holds, per queue, in memory only: which are claimed
// here, which have started, the progress their handlers reported, how to
// stop them when they are cancelled, which keys somebody watches and how the
// jobs under watched keys ended. Nothing of it is stored. Package-private.
//
// Lock order: a registry's lock before a lease's own lock, never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/base/sync.h"
#include "quernhold/jobs/job_errors.h"

namespace quernhold::jobs::detail {

struct QueueState;
struct StoreState;

// The in-memory handle of one claimed job, shared by the Job values copied
// from its claim. Its flags only go up: settled, then lost, then cancelled.
class Lease {
 public:
  struct Fixed {
    std::int64_t next = 0;
    std::int64_t id = 0;
    std::int64_t attempt = 0;
    // What the lease's settlements, extensions and kept steps present: the
    // lease row's token, never given twice while the store is open
    // (attempts come back).
    std::int64_t token = 0;
    std::int64_t at = 0;
    std::string key;     // empty: no key
    std::string repeat;  // empty: none
    std::optional<std::int64_t> spill;
  };

  Lease(std::weak_ptr<QueueState> queue, std::weak_ptr<StoreState> store, Fixed fixed, std::int64_t until)
      : queue_(std::move(queue)), store_(std::move(store)), fixed_(std::move(fixed)), until_(until) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const Fixed& fixed() const noexcept { return fixed_; }
  std::shared_ptr<QueueState> queue() const noexcept { return queue_.lock(); }
  std::shared_ptr<StoreState> store() const noexcept { return store_.lock(); }

  std::int64_t until() const;
  void set_until(std::int64_t until);

  void MarkSettled();
  void MarkLost();
  void MarkCancelled();
  // (settled, lost).
  std::pair<bool, bool> State() const;
  bool WasCancelled() const;
  // Records when a handler began running the job.
  void Begin(std::int64_t now);
  // When began is set: (ran, took), took never below 0.
  std::optional<std::pair<std::int64_t, std::int64_t>> LastRun(std::int64_t now) const;

 private:
  const std::weak_ptr<QueueState> queue_;
  const std::weak_ptr<StoreState> store_;
  const Fixed fixed_;
  mutable std::mutex mu_;
  std::int64_t until_;     // guarded by mu_
  std::int64_t began_ = 0;  // guarded by mu_
  bool settled_ = false;   // guarded by mu_
  bool lost_ = false;      // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

// How the job whose key is watched ended.
struct EndedJob {
  std::string key;
  jobs::State state = jobs::State::Any;
  std::string failure;
};

// What view answers for a job that runs in this process.
struct RunningView {
  std::shared_ptr<const std::string> progress;  // JSON; null when none reported
  std::int64_t until = 0;
};

// The cause a cancelled job's handler context ends with.
Error CancelledWhileRunning();

class Watching {
 public:
  // Ends a started job's context with the given cause.
  using Stop = std::function<void(Error cause)>;

  Watching() : changed_(std::make_shared<Signal>()) {}
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  // The current change signal: take it before reading, then wait on it.
  std::shared_ptr<Signal> Changes() const;
  // Fires the change signal.
  void Change();
  // A work loop took the jobs: held, not started; no signal. One lock for
  // the batch, which the loop takes while workers start jobs.
  void Holding(std::span<const std::shared_ptr<Lease>> leases);
  void Holding(const std::shared_ptr<Lease>& lease) { Holding(std::span(&lease, 1)); }
  // A handler or caller has the job from now on: false when its lease was
  // cancelled first (the job then ends without running).
  bool Started(const std::shared_ptr<Lease>& lease, Stop stop, std::int64_t now);
  // The lease's job ended (state 0 when it needs no watcher's record).
  void Settled(const std::shared_ptr<Lease>& lease, jobs::State state, std::string_view failure);
  // The job was cancelled: its lease marked, its handler stopped.
  void Cancelled(std::int64_t id, std::string_view key);
  // A handler's progress, for the lease's started record only.
  void Report(const std::shared_ptr<Lease>& lease, std::string json);
  // Whether the job runs here for that attempt, with its progress and lease end.
  std::optional<RunningView> View(std::int64_t id, std::int64_t attempt) const;
  // Started jobs ahead of (next, id) whose lease is live at now.
  std::int64_t RunningBefore(std::int64_t next, std::int64_t id, std::int64_t now) const;
  // Drops the records of abandoned jobs.
  void Forget(const std::vector<std::int64_t>& ids);
  // One more watcher of key until the returned release runs (once; it must
  // not outlive the registry).
  std::function<void()> Watch(const std::string& key);
  std::optional<EndedJob> EndOf(std::int64_t id) const;

  // Tests: how many jobs are held here.
  std::size_t held() const;

 private:
  struct HeldJob {
    std::shared_ptr<Lease> lease;
    bool started = false;
    std::shared_ptr<const std::string> progress;
    Stop stop;
  };
  void FireLocked();  // mu_ held
  void Unwatch(const std::string& key);

  mutable std::mutex mu_;
  std::shared_ptr<Signal> changed_;                      // guarded by mu_
  std::unordered_map<std::int64_t, HeldJob> held_;       // guarded by mu_
  std::unordered_map<std::string, std::int64_t> keys_;   // guarded by mu_
  std::unordered_map<std::int64_t, EndedJob> ended_;     // guarded by mu_
};

}  // namespace quernhold::jobs::detail
