// The registry of counter buckets and their held counters, and once claims.
#include "quernhold/kv/special.h"

#include "quernhold/base/format.h"
#include "quernhold/kv/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv::detail {

namespace {
// Renders a LoseAtMost setting for the error on a conflicting reopen; zero or less reads as none.
std::string Setting(Duration d) {
  if (d <= Duration::zero()) return "without LoseAtMost";
  return Sprintf("with LoseAtMost(%v)", d);
}
}  // namespace

// Under sp.opened, the first open of a name creates its memory and flush job, and later opens get
// the same memory only with an equal d. With d of zero or less, no memory or job is made and a
// null pointer is registered and returned.
Result<std::shared_ptr<Memory>> MemoryFor(const std::shared_ptr<State>& state, const std::string& name,
                                          std::int64_t bucket, Duration d) {
  Special& sp = *state->special;
  std::lock_guard lock(sp.opened);
  if (auto it = sp.counters.find(name); it != sp.counters.end()) {
    if (it->second.lose_at_most == d) return it->second.memory;
    return Fail(Errorf("%w: kv: counters %q are open %s and opened again %s", ErrInvalidRequest, name,
                       Setting(it->second.lose_at_most), Setting(d)));
  }
  std::shared_ptr<Memory> memory;
  if (d > Duration::zero()) {
    memory = std::make_shared<Memory>(*state, bucket, name);
    // Weak pointers keep the job from holding the state or memory alive; once either is gone, each
    // run returns without error.
    std::weak_ptr<State> weak_state = state;
    std::weak_ptr<Memory> weak_memory = memory;
    state->life->runtime().EveryEngine("kv", "kv flush " + name, d, [weak_state, weak_memory](const Context& ctx) {
      auto s = weak_state.lock();
      auto m = weak_memory.lock();
      if (!s || !m) return Error();
      Admission call(*s->life);
      if (call.Enter(ctx)) return Error();  // closing: Close flushes
      Error err;
      (void)m->Flush(ctx, err);  // the job reports only its failure
      return err;
    });
  }
  sp.counters.emplace(name, Special::OpenCounters{d, memory});
  return memory;
}

std::int64_t FlushCounters(State& state, const Context& ctx, Error& err) {
  // Copies the memories under the lock and flushes them after it is released, since opened is
  // never held while a memory flushes.
  std::vector<std::shared_ptr<Memory>> memories;
  {
    std::lock_guard lock(state.special->opened);
    for (const auto& [name, open] : state.special->counters)
      if (open.memory) memories.push_back(open.memory);
  }
  std::int64_t total = 0;
  std::vector<Error> failures;
  for (const auto& m : memories) {
    Error failed;
    total += m->Flush(ctx, failed);
    if (failed) failures.push_back(Errorf("counter bucket %q: %w", m->name(), failed));
  }
  err = Join(failures);
  return total;
}

std::shared_ptr<Signal> OnceRuns::Claim(std::int64_t bucket, const std::string& path, bool& owned) {
  std::lock_guard lock(mu_);
  // try_emplace inserts only when the key is absent: the first claimer gets a fresh Signal and
  // owned=true, and later claimers share it to wait on.
  auto [it, added] = running_.try_emplace({bucket, path});
  owned = added;
  if (added) it->second = std::make_shared<Signal>();
  return it->second;
}

void OnceRuns::Release(std::int64_t bucket, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = running_.find({bucket, path});
  if (it == running_.end()) return;
  // Fires before erasing so waiters wake; a later Claim of the same key then starts a new run.
  it->second->Fire();
  running_.erase(it);
}

}  // namespace quernhold::kv::detail
