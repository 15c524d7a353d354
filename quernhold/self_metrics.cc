// The store's self metrics: the checks of one flush's measures, and the
// flush that gathers the store's gauges and every Reporter's measures and
// hands them to the SelfWriter.
#include <set>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/self_metrics.h"
#include "quernhold/store.h"
#include "quernhold/store_internal.h"

namespace quernhold {

namespace {

// These cap one flush: the measures in total, store gauges included, and the attached engines.
constexpr std::size_t kMaxSelfMeasures = 256;
constexpr std::size_t kMaxSelfEngines = 256;
// This is 2^53: values up to and including it pass CheckMeasures, and one more is refused.
constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 53;
// The final flush at shutdown gives up after this long.
constexpr Duration kFinalFlushLimit = std::chrono::seconds(5);

}  // namespace

bool ValidMeasureName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || c == '_') continue;
    // A digit passes only after the first byte, so "1st" fails and "kv_2" passes. Any other byte,
    // such as "-" or a non-ASCII byte, fails.
    if (c >= '0' && c <= '9' && i > 0) continue;
    return false;
  }
  return true;
}

Error CheckMeasures(const std::vector<Measure>& measures) {
  // The set holds views into the strings of measures. They stay valid because the vector is not
  // changed during the loop.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Measure& m : measures) {
    if (!ValidMeasureName(m.Engine) || !ValidMeasureName(m.Name) || !seen.emplace(m.Engine, m.Name).second)
      return Errorf("%w: self-metrics %q/%q", ErrInvalidRequest, m.Engine, m.Name);
    if (m.Value > kMaxExactInteger)
      return Errorf("%w: self-metrics %s/%s exceeds exact float64 integers", ErrResourceLimit, m.Engine,
                    m.Name);
  }
  return {};
}

Error Store::FlushSelfMetrics(const Context& ctx) { return Flush(ctx, false); }

Error Store::Flush(const Context& parent, bool final) {
  if (!self_) return {};
  Context ctx = parent;
  Canceler limit;
  // Only the final flush is bounded in time; any other flush runs under the caller's context.
  if (final) std::tie(ctx, limit) = WithTimeout(parent, kFinalFlushLimit);
  if (Error err = self_->slot.Acquire(ctx)) return err;
  // The flush holds a slot of the semaphore throughout, and GiveBack returns it on every return
  // path.
  struct GiveBack {
    Semaphore& slot;
    ~GiveBack() { slot.Release(); }
  } give_back{self_->slot};

  std::vector<std::shared_ptr<Engine>> engines;
  std::shared_ptr<Engine> writer_engine;
  SelfWriter* writer = nullptr;
  {
    std::lock_guard lock(shared_->mu);
    // A final flush still runs after the store is marked closed; any other flush is refused.
    if (shared_->closed && !final) return ErrStoreClosed;
    if (!shared_->writer) return {};
    if (shared_->engines.size() > kMaxSelfEngines)
      return Errorf("%w: self-metrics engines", ErrResourceLimit);
    // These copies are taken under the lock and keep shared ownership of the engines for the rest
    // of the flush, after mu is released.
    engines = shared_->engines;
    writer_engine = shared_->writer_engine;
    writer = shared_->writer;
  }
  if (ctx.Done()) return ctx.Err();

  const MemoryUsage usage = Memory();
  std::vector<Measure> measures{
      {"store", "memory_used_bytes", static_cast<std::uint64_t>(usage.used), false},
      {"store", "memory_peak_bytes", static_cast<std::uint64_t>(usage.peak), false},
      {"store", "memory_capacity_bytes", static_cast<std::uint64_t>(usage.capacity), false},
      {"store", "engines", engines.size(), false},
  };
  for (const auto& engine : engines) {
    auto* reporter = dynamic_cast<Reporter*>(engine.get());
    if (!reporter) continue;
    std::vector<Measure> own = reporter->Report();
    // The cap is checked before appending. Four gauges plus 252 reported measures make 256 and
    // pass; one more is refused.
    if (measures.size() + own.size() > kMaxSelfMeasures)
      return Errorf("%w: self-metrics measurements", ErrResourceLimit);
    for (Measure& m : own) measures.push_back(std::move(m));
  }
  // A reporter that repeats a store gauge's pair, such as store/engines, fails here, and nothing
  // is written.
  if (Error err = CheckMeasures(measures)) return err;
  return writer->WriteSelf(ctx, measures);
}

}  // namespace quernhold
