// Periodic work of the engines and the store's self metrics.
#include <set>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/every.h"
#include "quernhold/store.h"
#include "quernhold/store_internal.h"

namespace quernhold {

namespace {

// Caps on the measures one flush gathers and on the engines it polls; going past either makes
// Flush return ErrResourceLimit instead of writing anything.
constexpr std::size_t kMaxSelfMeasures = 256;
constexpr std::size_t kMaxSelfEngines = 256;
// Every integer up to 2^53 converts to a double exactly, so this is the largest measure value
// accepted.
constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 53;
// Bounds the final flush, so it waits at most five seconds for the slot and the writer.
constexpr Duration kFinalFlushLimit = std::chrono::seconds(5);

}  // namespace

// An empty err is a success: it logs a recovery only if failures came before, then resets the
// count and the remembered text.
void FailureLog::Record(Time now, const Error& err) {
  if (!err) {
    if (failures_ > 0)
      logger_.Info("background work recovered", LogAttr("work", work_), LogAttr("failures", failures_));
    last_.clear();
    failures_ = 0;
    return;
  }
  // A canceled run neither counts as a failure nor resets the count.
  if (Is(err, ErrCanceled)) return;  // the store closing, not a failure
  ++failures_;
  const std::string& text = err.Text();
  // The same text inside the quiet window is counted but not logged; a different text is logged at
  // once.
  if (text == last_ && now.Sub(logged_at_) < quiet_) return;
  logger_.Warn("background work failed", LogAttr("work", work_), LogAttr("error", err),
               LogAttr("failures", failures_));
  last_ = text;
  logged_at_ = now;
}

std::function<void()> Store::EveryEngine(std::string_view engine, std::string_view work, Duration interval,
                                         Job job) {
  ::quernhold::Logger logger = logger_.With(LogAttr("engine", engine));
  // Refusals return a poke that does nothing, so callers can always call what they get.
  if (manual_ || !job) return [] {};
  if (interval <= Duration::zero()) {
    logger.Warn("background work refused: interval must be positive", LogAttr("work", work),
                LogAttr("interval", interval));
    return [] {};
  }
  std::lock_guard lock(shared_->mu);
  // Checked under the mutex, so no loop thread is started once the store is marked closed.
  if (shared_->closed) return [] {};
  auto loop = std::make_unique<Loop>(std::string(work), interval, std::move(job), std::move(logger));
  // The poke keeps only a weak reference, so it does nothing once the trigger is gone.
  std::weak_ptr<Trigger> early = loop->early;
  // Counted before the thread starts, so a shutdown that waits on running_ also waits for this
  // loop; RunLoop calls Done when it leaves.
  running_.Add(1);
  Loop* l = loop.get();
  loop->thread = std::thread([this, l] { RunLoop(*l); });
  loops_.push_back(std::move(loop));
  return [early] {
    if (auto t = early.lock()) t->Poke();
  };
}

void Store::RunLoop(Loop& loop) {
  // A ticker: ticks on a grid of the interval from the start; while a run
  // lasts, one tick is remembered and the ones after it are dropped.
  SteadyTime next = SteadyClock::now() + loop.interval;
  // The background context is checked first on every turn, so that a job
  // that keeps asking for early runs cannot hold the loop past the shutdown.
  while (!background_.Done()) {
    const WaitResult r = WaitAny({loop.early.get()}, background_, next);
    if (r.index == WaitResult::kContextEnded) break;
    if (r.index == WaitResult::kTimedOut) {
      const SteadyTime now = SteadyClock::now();
      // Only a timeout moves the grid; an early poke runs the job without moving next.
      next += loop.interval;
      // Skips missed ticks: with a 10s interval, next 110 and now 135, next becomes 110 + (25/10 +
      // 1) * 10 = 140.
      if (next <= now) next += ((now - next) / loop.interval + 1) * loop.interval;
    }
    const Time started = Now();
    Error err = loop.job(background_);
    loop.failures.Record(started, err);
  }
  running_.Done();
}

bool ValidMeasureName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || c == '_') continue;
    // Digits are allowed after the first character, so "p99" passes and "9p" fails.
    if (c >= '0' && c <= '9' && i > 0) continue;
    return false;
  }
  return true;
}

Error CheckMeasures(const std::vector<Measure>& measures) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Measure& m : measures) {
    // The set holds views into measures, which outlives it; a repeated engine/name pair fails the
    // insertion.
    if (!ValidMeasureName(m.Engine) || !ValidMeasureName(m.Name) || !seen.emplace(m.Engine, m.Name).second)
      return Errorf("%w: self-metrics %q/%q", ErrInvalidRequest, m.Engine, m.Name);
    // Strictly greater, so exactly 2^53 is still accepted.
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
  if (final) std::tie(ctx, limit) = WithTimeout(parent, kFinalFlushLimit);
  // The slot lets one flush run at a time; the guard below releases it on every return.
  if (Error err = self_->slot.Acquire(ctx)) return err;
  ScopeExit give_back([&] { self_->slot.Release(); });

  std::vector<std::shared_ptr<Engine>> engines;
  std::shared_ptr<Engine> writer_engine;
  SelfWriter* writer = nullptr;
  {
    std::lock_guard lock(shared_->mu);
    // A final flush still runs after closing, so the last measures are written at shutdown.
    if (shared_->closed && !final) return ErrStoreClosed;
    if (!shared_->writer) return {};
    if (shared_->engines.size() > kMaxSelfEngines)
      return Errorf("%w: self-metrics engines", ErrResourceLimit);
    // The engines are copied under the lock, so they stay alive while Report runs without any
    // store lock held.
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
    // Checked before each engine's measures are appended, so the list never grows past the cap.
    if (measures.size() + own.size() > kMaxSelfMeasures)
      return Errorf("%w: self-metrics measurements", ErrResourceLimit);
    for (Measure& m : own) measures.push_back(std::move(m));
  }
  if (Error err = CheckMeasures(measures)) return err;
  return writer->WriteSelf(ctx, measures);
}

}  // namespace quernhold
