// Watch: one keyed job followed in this process, read again after a change
// this process signals (or when its lease may have lapsed), at most once
// every 200 ms.
#include <algorithm>
#include <chrono>

#include "quernhold/base/scope_guard.h"
#include "quernhold/base/sync.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/queue_ops.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/store_state.h"

namespace quernhold::jobs::detail {

namespace {

constexpr auto kBetweenReads = std::chrono::milliseconds(200);

bool SameView(const RawEntry& a, const RawEntry& b) {
  return a.State == b.State && a.Ahead == b.Ahead && a.Attempt == b.Attempt && a.At == b.At && a.Err == b.Err &&
         a.Repeat == b.Repeat && a.Progress == b.Progress;
}

// Waits for a change, the lease's end or the pacing; false when cut short.
bool UntilChanged(const Context& ctx, StoreState& store, Signal& changed, std::int64_t lease_end,
                  SteadyTime read_start) {
  std::optional<SteadyTime> timer;
  if (lease_end != 0) {
    Admission call(*store.life);
    auto now = store.Clock(call);
    if (!now) return false;
    // A lease may run for as long as a Duration holds: no longer than that.
    const std::int64_t ms = std::clamp<std::int64_t>(lease_end - *now + 1, 1, Duration::max().count() / 1'000'000);
    timer = SaturatingAdd(SteadyClock::now(), std::chrono::milliseconds(ms));
  }
  WaitResult r = WaitAny({&store.closing, &changed}, ctx, timer);
  if (r.index == WaitResult::kContextEnded || r.index == 0) return false;
  const SteadyTime paced = read_start + kBetweenReads;
  if (SteadyClock::now() < paced) {
    WaitResult p = WaitAny({&store.closing}, ctx, paced);
    if (p.index != WaitResult::kTimedOut) return false;
  }
  return true;
}

}  // namespace

void WatchRaw(const Context& ctx, const Bound& b, std::string_view key,
              FunctionRef<bool(const RawEntry&, const Error&)> yield) {
  StoreState& store = *b.store;
  QueueState& q = *b.queue;
  const std::string k(key);
  auto release = q.watch.Watch(k);
  ScopeExit unwatch([&] { release(); });
  std::int64_t followed = 0;
  bool following = false;
  RawEntry last;
  for (;;) {
    auto changed = q.watch.Changes();
    if (following) {
      if (auto ended = q.watch.EndOf(followed)) {
        RawEntry e = last;
        e.State = ended->state;
        e.Ahead = 0;
        e.Progress.clear();
        if (!ended->failure.empty()) e.Err = ended->failure;
        (void)yield(e, Error());  // the last pair: the answer does not matter
        return;
      }
    }
    const SteadyTime start = SteadyClock::now();
    auto seen = Sight(ctx, b, key);
    if (!seen) {
      (void)yield(RawEntry(), QueueFailure(q.name, key, seen.error()));  // the run ends either way
      return;
    }
    if (!seen->found && !following) return;
    if (!following) {
      following = true;
      followed = seen->id;
    }
    if (seen->found && seen->id == followed) {
      if (last.State == jobs::State::Any || !SameView(last, seen->entry)) {
        if (!yield(seen->entry, Error()) || Ended(seen->entry.State)) return;
        last = std::move(seen->entry);
      }
    }
    if (!UntilChanged(ctx, store, *changed, seen->until, start)) return;
  }
}

}  // namespace quernhold::jobs::detail
