/*
 * Lease keeps the changing state of one claim under its own mutex: the deadline, the start time
 * and three flags that only ever accumulate, so cancelled implies lost and lost implies settled.
 * Watching is a registry under a second mutex. It maps job ids to held leases, counts watchers per
 * key and keeps the outcomes of ended jobs for keys someone watches. Holding registers claimed
 * leases as not started, and Started marks one running. Report attaches progress, while Settled,
 * Cancelled and Forget drop entries. Each change fires the current Signal and swaps in a new one.
 */
#include "quernhold/jobs/held_jobs.h"

#include <algorithm>
#include <atomic>

namespace quernhold::jobs::detail {

std::int64_t Lease::until() const {
  std::lock_guard lock(mu_);
  return until_;
}

void Lease::set_until(std::int64_t until) {
  std::lock_guard lock(mu_);
  until_ = until;
}

void Lease::MarkSettled() {
  std::lock_guard lock(mu_);
  settled_ = true;
}

void Lease::MarkLost() {
  std::lock_guard lock(mu_);
  settled_ = lost_ = true;
}

void Lease::MarkCancelled() {
  std::lock_guard lock(mu_);
  settled_ = lost_ = cancelled_ = true;
}

std::pair<bool, bool> Lease::State() const {
  std::lock_guard lock(mu_);
  return {settled_, lost_};
}

bool Lease::WasCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Lease::Begin(std::int64_t now) {
  std::lock_guard lock(mu_);
  began_ = now;
}

// began_ of 0 means Begin never ran. The elapsed time is clamped at 0, so began 1,000 and now 900
// gives {1000, 0}.
std::optional<std::pair<std::int64_t, std::int64_t>> Lease::LastRun(std::int64_t now) const {
  std::lock_guard lock(mu_);
  if (began_ == 0) return std::nullopt;
  return std::pair{began_, std::max<std::int64_t>(0, now - began_)};
}

Error CancelledWhileRunning() {
  // Built once on the first call, so every call returns the same sentinel and Is can match it.
  static const Error err = Sentinel(Error::New("jobs: the job was cancelled while it ran"));
  return err;
}

std::shared_ptr<Signal> Watching::Changes() const {
  std::lock_guard lock(mu_);
  return changed_;
}

void Watching::FireLocked() {
  // A signal nobody took has nobody to wake: a watcher takes it before it
  // reads, so one that takes it later reads this change. It stays for them.
  if (changed_.use_count() == 1) return;
  // Fire first, then replace: holders of the old signal see it fired, and later watchers take a
  // fresh one.
  changed_->Fire();
  changed_ = std::make_shared<Signal>();
}

void Watching::Change() {
  std::lock_guard lock(mu_);
  FireLocked();
}

void Watching::Holding(std::span<const std::shared_ptr<Lease>> leases) {
  std::lock_guard lock(mu_);
  // Overwrites any entry for the same id with a not-started one that has no progress and no stop.
  for (const auto& lease : leases) held_[lease->fixed().id] = HeldJob{lease, false, nullptr, nullptr};
}

bool Watching::Started(const std::shared_ptr<Lease>& lease, Stop stop, std::int64_t now) {
  std::lock_guard lock(mu_);
  // Checked under the registry mutex, which Cancelled also holds while it marks the lease. Either
  // the cancel finds this entry and takes its stop, or the lease is already marked and the run is
  // refused.
  if (lease->WasCancelled()) return false;
  held_[lease->fixed().id] = HeldJob{lease, true, nullptr, std::move(stop)};
  lease->Begin(now);
  FireLocked();
  return true;
}

void Watching::Settled(const std::shared_ptr<Lease>& lease, jobs::State state, std::string_view failure) {
  std::lock_guard lock(mu_);
  const auto& f = lease->fixed();
  // Erases only if the entry still holds this very lease, so a newer claim of the same id
  // survives.
  if (auto it = held_.find(f.id); it != held_.end() && it->second.lease == lease) held_.erase(it);
  // Any records no outcome. An outcome is kept only while at least one watcher counts the key.
  if (state != jobs::State::Any) {
    if (auto k = keys_.find(f.key); k != keys_.end() && k->second > 0)
      ended_[f.id] = EndedJob{f.key, state, std::string(failure)};
  }
  FireLocked();
}

void Watching::Cancelled(std::int64_t id, std::string_view key) {
  Stop stop;
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(id); it != held_.end()) {
      it->second.lease->MarkCancelled();
      stop = std::move(it->second.stop);
      held_.erase(it);
    }
    // The outcome is recorded even when the job was not held here, as for a waiting or failed job.
    if (auto k = keys_.find(std::string(key)); k != keys_.end() && k->second > 0)
      ended_[id] = EndedJob{std::string(key), jobs::State::Cancelled, {}};
    FireLocked();
  }
  // Outside the lock: the handler's context may run callbacks of its own.
  if (stop) stop(CancelledWhileRunning());
}

void Watching::Report(const std::shared_ptr<Lease>& lease, std::string json) {
  std::lock_guard lock(mu_);
  auto it = held_.find(lease->fixed().id);
  // Ignored for an unknown id, a replaced lease or a lease whose run has not started.
  if (it == held_.end() || it->second.lease != lease || !it->second.started) return;
  // Published bytes never change: a newer report replaces the reference.
  it->second.progress = std::make_shared<const std::string>(std::move(json));
  FireLocked();
}

std::optional<RunningView> Watching::View(std::int64_t id, std::int64_t attempt) const {
  std::shared_ptr<Lease> lease;
  RunningView view;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(id);
    if (it == held_.end() || !it->second.started) return std::nullopt;
    lease = it->second.lease;
    view.progress = it->second.progress;
  }
  // A view asked for another attempt than the lease's gets nothing.
  if (lease->fixed().attempt != attempt) return std::nullopt;
  view.until = lease->until();  // the lease's lock, after the registry's is released
  return view;
}

std::int64_t Watching::RunningBefore(std::int64_t next, std::int64_t id, std::int64_t now) const {
  std::lock_guard lock(mu_);
  std::int64_t n = 0;
  for (const auto& [held_id, h] : held_) {
    if (!h.started) continue;
    const auto& f = h.lease->fixed();
    // Orders by (next, id): next 5 with id 3 comes before next 5 with id 7. Only leases whose
    // until is still past now count.
    const bool before = f.next < next || (f.next == next && f.id < id);
    if (before && h.lease->until() > now) ++n;
  }
  return n;
}

void Watching::Forget(const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(mu_);
  for (std::int64_t id : ids) held_.erase(id);
  FireLocked();
}

std::function<void()> Watching::Watch(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    ++keys_[key];
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The closure captures this, so it must not be called after the Watching is gone. The atomic
  // exchange makes repeated calls unwatch only once.
  return [this, key, once] {
    if (!once->exchange(true)) Unwatch(key);
  };
}

void Watching::Unwatch(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  if (--it->second > 0) return;
  // When the last watcher goes, the key and every ended outcome recorded under it are dropped.
  keys_.erase(it);
  std::erase_if(ended_, [&](const auto& e) { return e.second.key == key; });
}

std::optional<EndedJob> Watching::EndOf(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = ended_.find(id);
  if (it == ended_.end()) return std::nullopt;
  return it->second;
}

std::size_t Watching::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace quernhold::jobs::detail
