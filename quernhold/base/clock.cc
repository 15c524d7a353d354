/*
 * Time keeps whole seconds counted from 0001-01-01 plus a nanosecond part, which Unix and Add keep
 * in [0, 10^9); Unix, Date and Add build it, and the Unix getters, UTC and the formatters read it
 * back. Floor division makes negative inputs normalize toward the past, and the day-count helpers
 * convert between a day number and a proleptic Gregorian date in both directions. Overflow either
 * wraps through unsigned arithmetic or saturates at the range's edge, depending on the method.
 * SettableClock's copies, and every closure from AsClock, share one mutex-guarded time that only
 * moves forward.
 */
#include "quernhold/base/clock.h"

#include <limits>
#include <mutex>

#include "quernhold/base/format.h"

namespace quernhold {

namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixToInternal = 62135596800;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Used where a product of seconds and 10^9 can exceed int64 even though the final result fits.
__extension__ using Int128 = __int128;

// Floor division and modulo for the signed conversions.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so step down once when the remainder is nonzero and the
  // signs differ: FloorDiv(-7, 2) gives -3, which becomes -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
  // From the remainder, not a - FloorDiv(a, b) * b, which overflows near the
  // bounds of int64.
  const std::int64_t r = a % b;
  // FloorMod(-7, 2): r is -1, which has a different sign from b, so the result is 1.
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts the year from March 1, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era is 4, yoe is 369, doy is 306 and doe is 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: March maps to 0 and January to 10, so (153*10+2)/5 =
  // 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in a 400-year era; 719468 is the day number of 1970-01-01 counted
  // from 0000-03-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct YMD {
  std::int64_t y;
  unsigned m, d;
};

constexpr YMD CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the era's leap days before dividing by 365, so the last day of a leap year stays in
  // that year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // mp counts months from March, so January and February belong to the following civil year.
  return {y + (m <= 2), m, d};
}

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendDateTime(std::string& out, const Time::Civil& c, char sep) {
  // Years are padded to four digits with the sign in front: 5 prints as "0005" and -5 as "-0005".
  if (c.year < 0) out += '-';
  const std::int64_t ay = c.year < 0 ? -c.year : c.year;
  std::string ys = std::to_string(ay);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out += '-';
  Append2(out, c.month);
  out += '-';
  Append2(out, c.day);
  out += sep;
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  out += ':';
  Append2(out, c.second);
}

void AppendFraction(std::string& out, std::int32_t nsec) {
  // A zero fraction prints nothing; otherwise it prints nine digits with trailing zeros trimmed,
  // so 500000000 becomes ".5".
  if (nsec == 0) return;
  char digits[9];
  std::int32_t v = nsec;
  for (int i = 8; i >= 0; i--) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') n--;
  out += '.';
  out.append(digits, static_cast<std::size_t>(n));
}

}  // namespace

Time Time::Unix(std::int64_t sec, std::int64_t nsec) noexcept {
  // Moves whole seconds out of nsec: Unix(0, -1) gives second -1 with nanosecond 999999999.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec = FloorMod(nsec, kNanosPerSecond);
  // Wraps past the range of seconds rather than overflow.
  return Time(static_cast<std::int64_t>(static_cast<std::uint64_t>(sec) + static_cast<std::uint64_t>(kUnixToInternal)),
              static_cast<std::int32_t>(nsec));
}

// UnixMilli(-1) is Unix(-1, 999000000), which is one millisecond before the epoch.
Time Time::UnixMilli(std::int64_t ms) noexcept { return Unix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1'000'000); }
Time Time::UnixMicro(std::int64_t us) noexcept {
  return Unix(FloorDiv(us, 1'000'000), FloorMod(us, 1'000'000) * 1000);
}
Time Time::UnixNano(std::int64_t ns) noexcept {
  return Unix(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) noexcept {
  return UnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::Date(std::int64_t year, int month, int day, int hour, int minute, int second, std::int64_t nsec) noexcept {
  // Carry months into years first, then everything else through seconds.
  std::int64_t m = month - 1;
  // Month overflow carries into the year: Date(2023, 13, ...) gives m = 12, then year 2024 and
  // month index 0. Days, hours and minutes carry through the seconds sum.
  year += FloorDiv(m, 12);
  m = FloorMod(m, 12);
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(m + 1), 1) + (day - 1);
  std::int64_t secs = days * 86400 + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 +
                      second;
  return Unix(secs, nsec);
}

std::int64_t Time::Unix() const noexcept {
  // Unsigned subtraction reverses Unix()'s wrapping addition exactly.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(sec_) - static_cast<std::uint64_t>(kUnixToInternal));
}

std::int64_t Time::UnixMilli() const noexcept {
  // Sub-millisecond nanoseconds are dropped; out-of-range products wrap instead of causing
  // undefined behavior.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(Unix()) * 1000u +
                                   static_cast<std::uint64_t>(nsec_ / 1'000'000));
}

std::int64_t Time::UnixMicro() const noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(Unix()) * 1'000'000u +
                                   static_cast<std::uint64_t>(nsec_ / 1000));
}

std::int64_t Time::UnixNano() const noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(Unix()) * static_cast<std::uint64_t>(kNanosPerSecond) +
                                   static_cast<std::uint64_t>(nsec_));
}

std::optional<std::int64_t> Time::UnixNanoChecked() const noexcept {
  // In 128 bits: the last second before the lower bound holds instants that
  // fit although its whole seconds, times 10^9, do not.
  const Int128 ns = static_cast<Int128>(sec_) * kNanosPerSecond + nsec_ - static_cast<Int128>(kUnixToInternal) * kNanosPerSecond;
  if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(ns);
}

Time Time::Add(Duration d) const noexcept {
  const std::int64_t n = d.count();
  std::int64_t dsec = n / kNanosPerSecond;
  // % truncates, so a negative duration can leave nsec negative. With nsec_ 0.2 s and d -0.5 s,
  // nsec is -0.3 s, which borrows to dsec -1 and nsec 0.7 s.
  std::int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    dsec++;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNanosPerSecond;
  }
  std::int64_t sec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    // Past the range of seconds: stay at its edge.
    return dsec > 0 ? Time(std::numeric_limits<std::int64_t>::max(), static_cast<std::int32_t>(kNanosPerSecond - 1))
                    : Time(std::numeric_limits<std::int64_t>::min(), 0);
  }
  return Time(sec, static_cast<std::int32_t>(nsec));
}

Duration Time::Sub(Time u) const noexcept {
  // In 128 bits: the whole seconds of a difference that fits may not.
  const Int128 ns = (static_cast<Int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  // Saturates at Duration's bounds instead of wrapping.
  if (ns > std::numeric_limits<std::int64_t>::max()) return Duration::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return Duration::min();
  return Duration(static_cast<std::int64_t>(ns));
}

Time Time::Truncate(Duration d) const noexcept {
  const std::int64_t n = d.count();
  if (n <= 0) return *this;
  // Rounds toward the past also before the zero time.
  const Int128 total = static_cast<Int128>(sec_) * kNanosPerSecond + nsec_;
  // A total measured from 0001-01-01 means multiples align to that date. Total -1.5 s with n = 1 s
  // gives rem -0.5 s, which becomes 0.5 s, so the result is -2 s.
  Int128 rem = total % n;
  if (rem < 0) rem += n;
  return Add(Duration(-static_cast<std::int64_t>(rem)));
}

Time::Civil Time::UTC() const noexcept {
  const std::int64_t unix = Unix();
  const std::int64_t days = FloorDiv(unix, 86400);
  const std::int64_t secs = FloorMod(unix, 86400);
  const YMD ymd = CivilFromDays(days);
  Civil c{};
  c.year = ymd.y;
  c.month = static_cast<int>(ymd.m);
  c.day = static_cast<int>(ymd.d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = nsec_;
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  // One-based day of the year: January 1 is 1.
  c.yday = static_cast<int>(days - DaysFromCivil(ymd.y, 1, 1)) + 1;
  return c;
}

std::string Time::String() const {
  std::string out;
  const Civil c = UTC();
  AppendDateTime(out, c, ' ');
  AppendFraction(out, c.nsec);
  out += " +0000 UTC";
  return out;
}

void AppendRFC3339(std::string& out, Time t, TimeFraction fraction) {
  const Time::Civil c = t.UTC();
  AppendDateTime(out, c, 'T');
  switch (fraction) {
    case TimeFraction::None: break;
    case TimeFraction::Trim: AppendFraction(out, c.nsec); break;
    case TimeFraction::Milli: {
      // Always three digits: 7 ms prints as ".007".
      const int ms = c.nsec / 1'000'000;
      out += '.';
      out += static_cast<char>('0' + ms / 100);
      Append2(out, ms % 100);
      break;
    }
  }
  out += 'Z';
}

std::string Time::RFC3339Nano() const {
  std::string out;
  AppendRFC3339(out, *this, TimeFraction::Trim);
  return out;
}

std::string Time::RFC3339() const {
  std::string out;
  AppendRFC3339(out, *this, TimeFraction::None);
  return out;
}

void FormatValue(std::string& out, const Time& t, const FmtSpec& spec) {
  // A time prints as its text does, width, precision and %q included.
  FmtSpec s = spec;
  if (s.verb == 'd' || s.verb == 'T') s.verb = 'v';
  AppendFormatted(out, t.String(), s);
}

Time SystemNow() noexcept { return Time::FromSystem(std::chrono::system_clock::now()); }

Clock SystemClock() { return &SystemNow; }

struct SettableClock::State {
  std::mutex mu;
  Time now;
};

// Copies share State through the shared_ptr, so a Set on one copy is seen by all of them.
SettableClock::SettableClock(Time start) : state_(std::make_shared<State>()) { state_->now = start; }

Time SettableClock::Now() const noexcept {
  std::lock_guard g(state_->mu);
  return state_->now;
}

void SettableClock::Set(Time t) noexcept {
  std::lock_guard g(state_->mu);
  // Earlier times are ignored, so Now never goes backward.
  if (t > state_->now) state_->now = t;
}

void SettableClock::Advance(Duration d) noexcept {
  std::lock_guard g(state_->mu);
  // Zero and negative durations leave the time unchanged.
  if (d.count() > 0) state_->now = state_->now.Add(d);
}

Clock SettableClock::AsClock() const {
  // The closure holds its own reference to State, so it stays valid after the SettableClock is
  // destroyed and sees later Set and Advance calls.
  return [state = state_]() {
    std::lock_guard g(state->mu);
    return state->now;
  };
}

}  // namespace quernhold
