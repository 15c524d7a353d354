// Named time zones from the system's zone database, and the calendar
// arithmetic cron repeats need in them: an instant read as a wall-clock date
// and time, and a wall-clock time turned back into an instant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"

namespace quernhold::jobs {

// A wall-clock minute in a zone.
struct WallTime {
  std::int64_t year = 0;
  int month = 0;    // 1..12
  int day = 0;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int weekday = 0;  // 0 Sunday .. 6 Saturday
};

// A time zone that carries the name it was loaded by. A default Zone is no
// zone at all. Copies share the loaded zone.
class Zone {
 public:
  Zone() noexcept = default;

  // The zone of this name in the system's database; "" and "UTC" are UTC and
  // "Local" is the process's local zone. An unknown or malformed name fails
  // with "unknown time zone <name>".
  static Result<Zone> Load(std::string_view name);
  static Zone UTC();
  // The process's local zone, named "Local".
  static Zone Local();

  bool IsSet() const noexcept { return impl_ != nullptr; }
  // The name it was loaded by; empty for no zone.
  const std::string& Name() const noexcept;

  // The wall-clock minute (seconds dropped) that t reads as in this zone.
  // False when t lies outside the calendar the zone database covers (the
  // years 1 to 9999).
  bool ToWall(Time t, WallTime& out) const;
  // The instant a wall-clock minute stands for. A time clocks skipped (moved
  // forward over) stands for the instant of the jump; a time that occurs
  // twice (clocks moved back) for the earlier of its two instants.
  Time FromWall(std::int64_t year, int month, int day, int hour, int minute) const;

 private:
  struct Impl;
  explicit Zone(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The number of days of a month (28 to 31) and the weekday of a date (0
// Sunday), in the proleptic Gregorian calendar.
int DaysIn(std::int64_t year, int month);
int WeekdayOf(std::int64_t year, int month, int day);

}  // namespace quernhold::jobs
