// How a repeating job repeats: a five-field cron expression evaluated in a
// named time zone, or a fixed interval whose runs fall on multiples of the
// interval counted from the Unix epoch.
//
// A Repeat is kept in a job's row as its text, at most 1024 bytes:
//   "@every 2h", "@every 90s", "@every 1500ms"   (an interval)
//   "0 9 * * MON-FRI Europe/Berlin"              (cron fields, blank, zone)
// ParseRepeat reads such a text back.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"
#include "quernhold/jobs/zone.h"

namespace quernhold::jobs {

namespace detail {
struct CronSpec;
}  // namespace detail

// The longest kept text of a repeat, and of a cron expression.
inline constexpr std::size_t kMaxRepeatText = 1024;

// How many calendar years past the one it starts in a cron search looks.
inline constexpr int kRepeatSearchYears = 5;

class Repeat {
 public:
  // No repeat: an empty text, no error.
  Repeat() = default;

  // The kept text.
  const std::string& String() const noexcept { return text_; }
  // Why the constructor failed; a failed Repeat is still a value, and giving
  // it to a call fails that call with this error.
  const Error& Err() const noexcept { return err_; }
  // The interval; zero for a cron repeat.
  Duration Interval() const noexcept { return every_; }
  bool IsCron() const noexcept { return cron_ != nullptr; }

  // The first run strictly after from. None when a cron repeat has no run
  // within its search (the year of from and the five after it), when from
  // lies outside the calendar's years 1 to 9999, or for a failed or empty
  // Repeat.
  std::optional<Time> Next(Time from) const;
  // Next, or why there is none: the construction's error, or "%w: jobs:
  // repeat %q has no run within %d years after %v" (ErrInvalidRequest) when
  // the search ends without one.
  Result<Time> After(Time from) const;

 private:
  friend Repeat Cron(std::string_view expression, const Zone& zone);
  friend Repeat Every(Duration interval);

  std::string text_;
  Duration every_{0};
  std::shared_ptr<const detail::CronSpec> cron_;
  Error err_;
};

// A cron repeat: minute, hour, day of the month, month and weekday fields,
// or one of @yearly @annually @monthly @weekly @daily @midnight @hourly, in a
// zone loaded by its name. Fails with ErrInvalidRequest for a bad field, an
// unnamed zone or an expression that never runs, with ErrResourceLimit for a
// text over 1024 bytes.
Repeat Cron(std::string_view expression, const Zone& zone);

// An interval repeat, at least a second (ErrInvalidRequest otherwise).
Repeat Every(Duration interval);

// The Repeat a kept text stands for. A text that is not one fails with
// ErrCorruptData, or with the zone loader's error for an unknown zone.
Result<Repeat> ParseRepeat(std::string_view kept);

}  // namespace quernhold::jobs
