// A warning about trouble that recurs, written at most once per ten minutes
// per queue and kind of trouble, with the count of what happened between.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "quernhold/base/clock.h"
#include "quernhold/base/log.h"

namespace quernhold::jobs {

// The kinds of trouble each queue reports through a quiet log of its own.
inline constexpr std::string_view kQuietFailed = "jobs failed for good";
inline constexpr std::string_view kQuietLimits = "a queue past MaxWaiting refused jobs";
inline constexpr std::string_view kQuietPanics = "a handler panicked";
inline constexpr std::string_view kQuietLost = "a Work loop lost the leases of jobs it ran";
inline constexpr std::string_view kQuietProgress = "a handler's progress was dropped";

class QuietLog {
 public:
  // How long after a line later observations only count.
  static constexpr Duration kQuiet = std::chrono::minutes(10);

  QuietLog(Logger log, std::string message, std::string queue)
      : log_(std::move(log)), message_(std::move(message)), queue_(std::move(queue)) {}
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

  // Counts one occurrence at `now`; writes the warning (attributes queue,
  // count and last = detail) for the first one and for the first one ten
  // minutes or more after the last line.
  void Observe(Time now, std::string_view detail);
  // The same at the system's time: every report but a refused enqueue's
  // (which counts on the store's clock) is paced by the time that really
  // passes, whatever the store's clock does.
  void ObserveNow(std::string_view detail) { Observe(SystemClock()(), detail); }

 private:
  const Logger log_;
  const std::string message_;
  const std::string queue_;
  std::mutex mu_;
  std::int64_t count_ = 0;  // guarded by mu_
  bool logged_ = false;     // guarded by mu_: a line was written
  Time logged_at_;          // guarded by mu_
};

}  // namespace quernhold::jobs
