// What the special bucket kinds keep in the engine's shared state: the
// registry of open counter buckets and their held counters, the config hubs,
// the once claims, and the maintenance token. Package-private.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quernhold/base/clock.h"
#include "quernhold/base/sync.h"
#include "quernhold/kv/held_counters.h"

namespace quernhold::kv::detail {

class ConfigHub;

// One run of a once bucket's function per (bucket, path) at a time.
class OnceRuns {
 public:
  // The signal of the run of that key: owned tells whether this caller
  // registered it (and must Release it).
  std::shared_ptr<Signal> Claim(std::int64_t bucket, const std::string& path, bool& owned);
  void Release(std::int64_t bucket, const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::pair<std::int64_t, std::string>, std::shared_ptr<Signal>> running_;
};

struct Special {
  struct OpenCounters {
    Duration lose_at_most{0};
    std::shared_ptr<Memory> memory;
  };

  // Guards counters and configs; never held while a memory flushes.
  std::mutex opened;
  std::map<std::string, OpenCounters, std::less<>> counters;
  std::map<std::string, std::shared_ptr<ConfigHub>, std::less<>> configs;
  OnceRuns runs;
  // Held by the running maintenance pass.
  Semaphore maintenance{1};
  // The last pass stopped with work left.
  std::atomic<bool> backlog{false};
};

// The memory of a counters bucket (none when d is zero), registering it and
// its flush job at the first open of the name; refuses another d.
Result<std::shared_ptr<Memory>> MemoryFor(const std::shared_ptr<State>& state, const std::string& name,
                                          std::int64_t bucket, Duration d);
// Flushes every held memory, whatever the others did: the counters written
// by all of them, failed ones included, and their failures joined in err.
std::int64_t FlushCounters(State& state, const Context& ctx, Error& err);
// Registers "kv expiry" and "kv expiry backlog".
void ScheduleMaintenance(const std::shared_ptr<State>& state);

}  // namespace quernhold::kv::detail
