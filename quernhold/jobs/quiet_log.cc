/*
 * Counts each observation under the lock. At the first one, or once kQuiet has passed since the
 * last line, it writes a warning with the count and resets the count to zero.
 */
#include "quernhold/jobs/quiet_log.h"

namespace quernhold::jobs {

void QuietLog::Observe(Time now, std::string_view detail) {
  std::lock_guard lock(mu_);
  ++count_;
  if (logged_ && now < logged_at_.Add(kQuiet)) return;
  log_.Warn(message_, LogAttr("queue", queue_), LogAttr("count", count_), LogAttr("last", detail));
  count_ = 0;
  logged_ = true;
  logged_at_ = now;
}

}  // namespace quernhold::jobs
