/*
 * Implements Zone on top of the date/tz library. Load screens a name, locates it, forces its data
 * to load and wraps it in a shared immutable Impl; UTC and Local are each built once, in
 * function-local statics that every copy shares. ToWall reads an instant as local wall time with
 * seconds dropped, and FromWall maps a wall time back, using get_info for skipped and repeated
 * times. DaysIn and WeekdayOf are plain Gregorian arithmetic that need no zone.
 */
#include "quernhold/jobs/zone.h"

#include <chrono>
#include <exception>

#include <date/date.h>
#include <date/tz.h>

#include "quernhold/base/format.h"

namespace quernhold::jobs {

// tz is null for UTC, whose arithmetic needs no database.
struct Zone::Impl {
  std::string name;
  const date::time_zone* tz = nullptr;
};

namespace {

using Seconds = std::chrono::seconds;

// Unix seconds of 0001-01-01 and of 10000-01-01: the calendar's range.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kEndSecond = 253402300800;

// Names the zone database could hold: no empty path element, no "..", no
// leading slash. Anything else is no name of a zone.
bool PlausibleName(std::string_view name) {
  // A name that starts or ends with '/' is refused here, so the loop below never sees an empty
  // first or last part.
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  // Walks the parts between slashes; "Europe/Paris" passes, while "a//b" fails on its empty middle
  // part. The last part ends at npos, which sets start to size + 1 and ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == 0x7f) return false;
    start = end + 1;
  }
  return true;
}

// The zone of this name, its data loaded now (so that later lookups cannot
// fail on a file), or null.
const date::time_zone* Locate(const std::string& name) noexcept {
  try {
    // locate_zone throws for an unknown name. The get_info call at the epoch makes the data load
    // now, so any exception from either step turns into null here.
    const date::time_zone* tz = date::locate_zone(name);
    (void)tz->get_info(date::sys_seconds(Seconds(0)));
    return tz;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Error UnknownZone(std::string_view name) { return Errorf("unknown time zone %s", name); }

}  // namespace

Result<Zone> Zone::Load(std::string_view name) {
  // These names never touch the database, so UTC works even where no database is installed.
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  if (!PlausibleName(name)) return Fail(UnknownZone(name));
  std::string owned(name);
  const date::time_zone* tz = Locate(owned);
  if (tz == nullptr) return Fail(UnknownZone(name));
  return Zone(std::make_shared<const Impl>(Impl{std::move(owned), tz}));
}

Zone Zone::UTC() {
  // A function-local static is initialised once, even under concurrent first calls.
  static const std::shared_ptr<const Impl> utc = std::make_shared<const Impl>(Impl{"UTC", nullptr});
  return Zone(utc);
}

Zone Zone::Local() {
  static const std::shared_ptr<const Impl> local = [] {
    const date::time_zone* tz = nullptr;
    try {
      tz = date::current_zone();
      (void)tz->get_info(date::sys_seconds(Seconds(0)));
    } catch (const std::exception&) {
      tz = nullptr;  // no local zone configured: UTC, as the C library does
    }
    return std::make_shared<const Impl>(Impl{"Local", tz});
  }();
  return Zone(local);
}

const std::string& Zone::Name() const noexcept {
  // A default Zone has no Impl; a static empty string gives the returned reference a lifetime.
  static const std::string none;
  return impl_ ? impl_->name : none;
}

bool Zone::ToWall(Time t, WallTime& out) const {
  const std::int64_t unix = t.Unix();
  // A day's margin keeps every offset inside the calendar's range.
  if (unix < kFirstSecond + 86400 || unix >= kEndSecond - 86400) return false;
  const date::sys_seconds sys{Seconds(unix)};
  // With no tz (UTC, or Local with no configured zone), the wall time equals the UTC reading.
  date::local_seconds local{Seconds(unix)};
  if (impl_ && impl_->tz) local = impl_->tz->to_local(sys);
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  // Seconds since local midnight: for example, 3725 gives hour 1 and minute 2.
  const auto in_day = std::chrono::duration_cast<Seconds>(local - day).count();
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.hour = static_cast<int>(in_day / 3600);
  out.minute = static_cast<int>(in_day / 60 % 60);
  out.weekday = static_cast<int>(date::weekday{day}.c_encoding());
  return true;
}

Time Zone::FromWall(std::int64_t year, int month, int day, int hour, int minute) const {
  const date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  const date::local_seconds local =
      date::local_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute};
  // Without a tz, the wall time is read as UTC.
  date::sys_seconds sys{local.time_since_epoch()};
  if (impl_ && impl_->tz) {
    const date::local_info info = impl_->tz->get_info(local);
    // For a repeated time, info.first is the earlier of the two periods, so subtracting its offset
    // gives the earlier instant.
    if (info.result == date::local_info::nonexistent) {
      sys = info.first.end;  // the jump over the skipped wall times
    } else {
      sys = date::sys_seconds{local.time_since_epoch() - info.first.offset};
    }
  }
  return Time::Unix(sys.time_since_epoch().count(), 0);
}

int DaysIn(std::int64_t year, int month) {
  // The last day of the month: for example, February 2024 gives 29.
  const date::year_month_day_last last{date::year{static_cast<int>(year)},
                                       date::month_day_last{date::month{static_cast<unsigned>(month)}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

int WeekdayOf(std::int64_t year, int month, int day) {
  const date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // c_encoding numbers Sunday as 0, matching WallTime's weekday.
  return static_cast<int>(date::weekday{date::sys_days{ymd}}.c_encoding());
}

}  // namespace quernhold::jobs
