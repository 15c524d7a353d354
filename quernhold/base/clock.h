// Time values and clocks.
//
// Time is an instant in UTC with nanosecond precision and a range far wider
// than int64 nanoseconds since 1970, so that checks like "past what
// nanoseconds since 1970 hold" can be made. Its zero value is the instant
// 0001-01-01 00:00:00 UTC, which APIs use to mean "no time". Stored and sent
// times are milliseconds or nanoseconds since the Unix epoch as int64.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold {

struct FmtSpec;

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  constexpr Time() noexcept = default;

  static Time Unix(std::int64_t sec, std::int64_t nsec) noexcept;
  static Time UnixMilli(std::int64_t ms) noexcept;
  static Time UnixMicro(std::int64_t us) noexcept;
  static Time UnixNano(std::int64_t ns) noexcept;
  static Time FromSystem(std::chrono::system_clock::time_point tp) noexcept;
  // A civil date and time in UTC; out-of-range fields carry over (month 13
  // is January of the next year), as calendars expect.
  static Time Date(std::int64_t year, int month, int day, int hour, int minute, int second,
                   std::int64_t nsec) noexcept;

  bool IsZero() const noexcept { return sec_ == 0 && nsec_ == 0; }

  // Seconds since the Unix epoch (floor) and the nanoseconds within it.
  std::int64_t Unix() const noexcept;
  std::int32_t Nanosecond() const noexcept { return nsec_; }
  std::int64_t UnixMilli() const noexcept;
  std::int64_t UnixMicro() const noexcept;
  // Nanoseconds since the Unix epoch; wraps outside what int64 holds (about
  // the years 1678 to 2262): check with UnixNanoChecked where that matters.
  std::int64_t UnixNano() const noexcept;
  std::optional<std::int64_t> UnixNanoChecked() const noexcept;

  Time Add(Duration d) const noexcept;
  // t - u, saturating at the bounds of a Duration.
  Duration Sub(Time u) const noexcept;
  // Rounds down to a multiple of d since the zero time (d <= 0: unchanged).
  Time Truncate(Duration d) const noexcept;

  bool Before(Time u) const noexcept { return *this < u; }
  bool After(Time u) const noexcept { return *this > u; }
  friend constexpr auto operator<=>(const Time&, const Time&) noexcept = default;

  struct Civil {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    int hour, minute, second;
    std::int32_t nsec;
    int weekday;  // 0 Sunday .. 6 Saturday
    int yday;     // 1..366
  };
  Civil UTC() const noexcept;

  // "2006-01-02 15:04:05.999999999 +0000 UTC", trailing zeros of the
  // fraction dropped.
  std::string String() const;
  // "2006-01-02T15:04:05.999999999Z", trailing zeros of the fraction dropped.
  std::string RFC3339Nano() const;
  // "2006-01-02T15:04:05Z".
  std::string RFC3339() const;

 private:
  constexpr Time(std::int64_t sec, std::int32_t nsec) noexcept : sec_(sec), nsec_(nsec) {}
  std::int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  std::int32_t nsec_ = 0;  // 0..999999999
};

// How RFC 3339 text shows the fraction of the second.
enum class TimeFraction : std::uint8_t {
  None,   // "2006-01-02T15:04:05Z"
  Trim,   // up to nine digits, trailing zeros dropped, none when zero
  Milli,  // always three digits, cut (not rounded): "...:05.250Z"
};

// Appends t in UTC as RFC 3339 ending in "Z", the fraction as asked: the one
// writer of the time's text forms (RFC3339, RFC3339Nano and the log's times).
void AppendRFC3339(std::string& out, Time t, TimeFraction fraction);

// Reads an RFC 3339 date and time with Go's time.Parse(time.RFC3339, s)
// rules (which RFC3339Nano texts meet too): a four-digit year, two-digit
// month, day, minute and second, a one- or two-digit hour, an optional
// fraction after "." or "," of any length (digits past nine are ignored), and
// "Z" or an offset "+hh:mm"/"-hh:mm" (hours up to 24, minutes up to 60).
// Dates are checked against the calendar; a second of 60 (a leap second) is
// refused. Failures read as Go's, for example
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2026-13-01T00:00:00Z": month out of range
Result<Time> ParseRFC3339(std::string_view s);

// The same with the stricter rules of Go's Time.UnmarshalJSON and
// UnmarshalText, as stored and sent times are read: the hour has two digits,
// the fraction follows "." and the offset stays below 24:00.
Result<Time> ParseRFC3339Strict(std::string_view s);

void FormatValue(std::string& out, const Time& t, const FmtSpec& spec);
inline std::string_view GoTypeName(const Time&) { return "time.Time"; }

// The store's notion of now.
using Clock = std::function<Time()>;

Time SystemNow() noexcept;
Clock SystemClock();

// A clock for tests: reads what it was set to, and only moves forward.
// Copies share one time.
class SettableClock {
 public:
  explicit SettableClock(Time start = Time::UnixMilli(1'700'000'000'000));
  Time Now() const noexcept;
  // Moves to t; a time before the current one is ignored.
  void Set(Time t) noexcept;
  void Advance(Duration d) noexcept;
  Clock AsClock() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quernhold
