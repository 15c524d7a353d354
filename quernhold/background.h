// Background work: the quiet failure log of a periodic job. The loops
// themselves (EveryEngine) are members of Store (store.h) and run in
// background.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/log.h"

namespace quernhold {

// What a periodic job's failures leave in the log: a failure with a new text
// at once, the same text again only after `quiet` of store-clock time, and
// one "background work recovered" after a success that ends failures. A
// context's cancellation (the store closing) is not a failure and changes
// nothing. Used by one loop thread at a time.
class FailureLog {
 public:
  static constexpr Duration kQuiet = std::chrono::minutes(10);

  // logger carries the job's engine already.
  FailureLog(Logger logger, std::string work) : logger_(std::move(logger)), work_(std::move(work)) {}

  // Hands over the outcome of one run that started at `now`.
  void Record(Time now, const Error& err);

  std::int64_t failures() const noexcept { return failures_; }

 private:
  Logger logger_;
  std::string work_;
  Duration quiet_ = kQuiet;
  std::string last_;  // the text last logged; "" when none is outstanding
  Time logged_at_;
  std::int64_t failures_ = 0;  // in a row since the last success
};

}  // namespace quernhold
