// Periodic work of the engines: one loop thread per job, and the quiet log
// of its failures.
#include <utility>

#include "quernhold/background.h"
#include "quernhold/base/format.h"
#include "quernhold/store.h"
#include "quernhold/store_internal.h"

namespace quernhold {

void FailureLog::Record(Time now, const Error& err) {
  if (!err) {
    if (failures_ > 0)
      logger_.Info("background work recovered", LogAttr("work", work_), LogAttr("failures", failures_));
    last_.clear();
    failures_ = 0;
    return;
  }
  if (Is(err, ErrCanceled)) return;  // the store closing, not a failure
  ++failures_;
  const std::string& text = err.Text();
  if (text == last_ && now.Sub(logged_at_) < quiet_) return;
  logger_.Warn("background work failed", LogAttr("work", work_), LogAttr("error", err),
               LogAttr("failures", failures_));
  last_ = text;
  logged_at_ = now;
}

std::function<void()> Store::EveryEngine(std::string_view engine, std::string_view work, Duration interval,
                                         Job job) {
  ::quernhold::Logger logger = logger_.With(LogAttr("engine", engine));
  if (manual_ || !job) return [] {};
  if (interval <= Duration::zero()) {
    logger.Warn("background work refused: interval must be positive", LogAttr("work", work),
                LogAttr("interval", interval));
    return [] {};
  }
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return [] {};
  auto loop = std::make_unique<Loop>(std::string(work), interval, std::move(job), std::move(logger));
  std::weak_ptr<Trigger> early = loop->early;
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
  SteadyTime next = SaturatingAdd(SteadyClock::now(), loop.interval);
  // The background context is checked first on every turn, so that a job
  // that keeps asking for early runs cannot hold the loop past the shutdown.
  while (!background_.Done()) {
    const WaitResult r = WaitAny({loop.early.get()}, background_, next);
    if (r.index == WaitResult::kContextEnded) break;
    if (r.index == WaitResult::kTimedOut) {
      const SteadyTime now = SteadyClock::now();
      next = SaturatingAdd(next, loop.interval);
      if (next <= now) next = SaturatingAdd(next, ((now - next) / loop.interval + 1) * loop.interval);
    }
    const Time started = Now();
    Error err = loop.job(background_);
    loop.failures.Record(started, err);
  }
  running_.Done();
}

}  // namespace quernhold
