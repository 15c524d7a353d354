/*
 * Builds and evaluates repeat schedules. Cron turns a five-field expression, or a macro, into one
 * bit set per field in a CronSpec. It then requires a zone that loads again by its name, rejects
 * expressions with no run, and keeps the text as the fields, a blank and the zone name. Every
 * keeps an interval of at least a second as "@every" plus its largest exact unit. Next walks the
 * calendar in the zone for cron, or takes the next multiple of the interval's milliseconds since
 * the epoch. ParseRepeat sends kept text back through those constructors, so every check runs
 * again.
 */
#include "quernhold/jobs/repeat.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {

namespace detail {

// A parsed cron expression: one bit set per field, bit n for the value n.
struct CronSpec {
  // The fields joined by single blanks after trimming and splitting, with a macro already replaced
  // by its fields; the kept text is built from this, not from the caller's spelling.
  std::string spelling;
  std::uint64_t minutes = 0, hours = 0, days = 0, months = 0, weekdays = 0;
  bool any_day = false;
  bool any_weekday = false;
  Zone zone;

  // When both the day and weekday fields are restricted, a day matching either one qualifies; when
  // one is "*", only the other decides. For "0 0 13 * 5", both the 13th of each month and every
  // Friday match.
  bool DayMatches(std::int64_t year, int month, int day) const {
    const bool weekday_test = (weekdays >> WeekdayOf(year, month, day)) & 1;
    const bool day_test = (days >> day) & 1;
    if (any_day && any_weekday) return true;
    if (any_day) return weekday_test;
    if (any_weekday) return day_test;
    return weekday_test || day_test;
  }
};

}  // namespace detail

namespace {

using detail::CronSpec;

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// The six characters C's isspace accepts in the C locale, tested without touching the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace and drops empty pieces, so "0  0\t1 1 *" gives five fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal integer with an optional leading plus sign; none on anything
// else or past int64.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so v never overflows. For v = 922337203685477580, the digit 7
    // passes ((max - 7) / 10 equals v) and gives the maximum, while 8 fails.
    if (v > (kMaxInt64 - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct Macro {
  std::string_view name;
  std::string_view fields;
};
// Matched case-insensitively against the whole trimmed text before it is split into fields.
constexpr std::array<Macro, 7> kMacros{{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

// A name stands for the field's lowest value plus its index, so jan is 1 and sun is 0.
constexpr std::array<std::string_view, 12> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldRange {
  int lowest;
  int highest;
  // Empty for the minute, hour and day fields, which take only numbers.
  std::span<const std::string_view> names;
};

// Names are tried first, then a decimal within the range, so "MON" gives 1 in the weekday field
// and "8" fails there. An empty text fails both ways.
Result<int> ParseValue(std::string_view text, const FieldRange& r) {
  for (std::size_t i = 0; i < r.names.size(); ++i)
    if (EqualFold(text, r.names[i])) return r.lowest + static_cast<int>(i);
  const auto v = ParseDecimal(text);
  if (!v || *v < r.lowest || *v > r.highest) return Fail(Errorf("a value of %q, not %d to %d", text, r.lowest, r.highest));
  return static_cast<int>(*v);
}

// Gives "*" as the whole range, "a-b" as a to b with a at most b, and a single value as (v, v).
// "MON-FRI" gives (1, 5) and "5-1" fails; with only the first dash split, "1-2-3" fails on "2-3".
Result<std::pair<int, int>> ParseSpan(std::string_view base, const FieldRange& r) {
  if (base == "*") return std::pair{r.lowest, r.highest};
  const std::size_t dash = base.find('-');
  auto first = ParseValue(base.substr(0, dash), r);
  if (!first) return Fail(first.error());
  int last = *first;
  if (dash != std::string_view::npos) {
    auto l = ParseValue(base.substr(dash + 1), r);
    if (!l) return Fail(l.error());
    last = *l;
  }
  if (last < *first) return Fail(Errorf("a range of %q", base));
  return std::pair{*first, last};
}

Result<std::uint64_t> ParseField(std::string_view field, const FieldRange& r) {
  std::uint64_t set = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    const std::string_view part =
        field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view base = part;
    std::int64_t step = 1;
    const std::size_t slash = part.find('/');
    if (slash != std::string_view::npos) {
      base = part.substr(0, slash);
      const auto s = ParseDecimal(part.substr(slash + 1));
      // A step of zero would never advance the loop below, so the step must be at least 1.
      if (!s || *s < 1) return Fail(Errorf("a step of %q", part));
      step = *s;
    }
    auto span = ParseSpan(base, r);
    if (!span) return Fail(span.error());
    auto [first, last] = *span;
    // A single value with a step runs from there to the field's end.
    if (slash != std::string_view::npos && first == last && base != "*") last = r.highest;
    // Sets v, then stops once another step would pass last. "10-20/4" sets 10, 14 and 18, then
    // stops because 20 - 18 < 4. A huge step stops after the first value, before v + step could
    // overflow, and v stays at most 59, inside the 64 bits.
    for (std::int64_t v = first;; v += step) {
      set |= std::uint64_t{1} << v;
      if (last - v < step) break;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

Result<std::shared_ptr<CronSpec>> ParseCron(std::string_view expression) {
  std::string_view text = Trim(expression);
  for (const Macro& m : kMacros)
    if (EqualFold(text, m.name)) {
      text = m.fields;
      break;
    }
  const std::vector<std::string_view> fields = Fields(text);
  // The count is taken after macro expansion, so forms with a seconds field (six fields) are
  // rejected.
  if (fields.size() != 5) return Fail(Errorf("%d fields, not five", static_cast<std::int64_t>(fields.size())));
  auto spec = std::make_shared<CronSpec>();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) spec->spelling += ' ';
    spec->spelling += fields[i];
  }
  spec->any_day = fields[2] == "*";
  spec->any_weekday = fields[4] == "*";
  // The weekday field accepts 7 as well as 0, so both spell Sunday.
  const FieldRange ranges[5] = {
      {0, 59, {}}, {0, 23, {}}, {1, 31, {}}, {1, 12, kMonthNames}, {0, 7, kWeekdayNames}};
  std::uint64_t* sets[5] = {&spec->minutes, &spec->hours, &spec->days, &spec->months, &spec->weekdays};
  for (std::size_t i = 0; i < 5; ++i) {
    auto set = ParseField(fields[i], ranges[i]);
    if (!set) return Fail(set.error());
    *sets[i] = *set;
  }
  // Folds bit 7 onto bit 0, where kWeekdayNames puts Sunday, so a weekday index up to 6 finds both
  // spellings.
  if (spec->weekdays & (std::uint64_t{1} << 7)) spec->weekdays = (spec->weekdays & ~(std::uint64_t{1} << 7)) | 1;
  return spec;
}

// Only the zone's name goes into the kept text, and ParseRepeat loads it again from that name. So
// an unnamed zone, or "Local", or a name that does not load is refused here rather than when the
// text is read back.
Error CheckZone(const Zone& zone) {
  if (!zone.IsSet() || zone.Name().empty() || zone.Name() == "Local")
    return Error::New("a zone needs a name: use UTC or a zone loaded by its database name, such as \"Europe/Berlin\"");
  auto again = Zone::Load(zone.Name());
  if (!again) return Errorf("zone %q cannot be loaded again by name: %w", zone.Name(), again.error());
  return {};
}

// Uses the largest unit that divides the duration exactly: 2 hours gives "2h", 90 minutes gives
// "90m" and 1.5 seconds gives "1500ms".
std::string SpellInterval(Duration d) {
  using namespace std::chrono;
  const std::int64_t ns = d.count();
  if (ns % duration_cast<nanoseconds>(hours(1)).count() == 0) return std::to_string(duration_cast<hours>(d).count()) + "h";
  if (ns % duration_cast<nanoseconds>(minutes(1)).count() == 0) return std::to_string(duration_cast<minutes>(d).count()) + "m";
  if (ns % duration_cast<nanoseconds>(seconds(1)).count() == 0) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

Result<Duration> ParseInterval(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    std::int64_t ns;
  };
  // "ms" is tried before "m" and "s": "1500ms" ends in "s" too, and matching that first would fail
  // on "1500m".
  static constexpr Unit kUnits[] = {
      {"ms", 1'000'000}, {"h", 3'600'000'000'000}, {"m", 60'000'000'000}, {"s", 1'000'000'000}};
  for (const Unit& u : kUnits) {
    if (!text.ends_with(u.suffix)) continue;
    const auto count = ParseDecimal(text.substr(0, text.size() - u.suffix.size()));
    if (!count || *count < 1) return Fail(Errorf("an interval of %q", text));
    // Refuses counts whose nanoseconds would pass int64, checked before the multiplication.
    if (*count > kMaxInt64 / u.ns) return Fail(Errorf("the interval of %q is longer than the largest span", text));
    return Duration(*count * u.ns);
  }
  return Fail(Errorf("an interval of %q", text));
}

// Scans the wall calendar in the spec's zone, from the minute after from through
// kRepeatSearchYears more years, skipping each month, day and hour whose bit is clear before
// trying minutes. Each candidate goes back through FromWall and is returned only when strictly
// after from, so the result keeps that rule whatever instant the zone gives.
std::optional<Time> NextCron(const CronSpec& c, Time from) {
  WallTime w;
  if (!c.zone.ToWall(from, w)) return std::nullopt;
  // The minute after from's (seconds ignored); minute 60 leaves that hour
  // with no minute.
  int start_month = w.month, start_day = w.day, start_hour = w.hour, start_minute = w.minute + 1;
  bool first_year = true;
  for (std::int64_t year = w.year; year <= w.year + kRepeatSearchYears; ++year) {
    for (int month = first_year ? start_month : 1; month <= 12; ++month) {
      // True only when the starting month itself matched; a skipped start month means the next
      // month begins at day 1.
      const bool first_month = first_year && month == start_month;
      if (!((c.months >> month) & 1)) continue;
      const int last_day = DaysIn(year, month);
      for (int day = first_month ? start_day : 1; day <= last_day; ++day) {
        const bool first_day = first_month && day == start_day;
        if (!c.DayMatches(year, month, day)) continue;
        for (int hour = first_day ? start_hour : 0; hour < 24; ++hour) {
          if (!((c.hours >> hour) & 1)) continue;
          const int minute0 = first_day && hour == start_hour ? start_minute : 0;
          for (int minute = minute0; minute < 60; ++minute) {
            if (!((c.minutes >> minute) & 1)) continue;
            const Time t = c.zone.FromWall(year, month, day, hour, minute);
            if (t > from) return t;
          }
        }
      }
    }
    first_year = false;
  }
  return std::nullopt;
}

}  // namespace

// Reports a failure through err_ rather than by throwing, so a bad Repeat is still a value its
// callers can hold.
Repeat Every(Duration interval) {
  Repeat r;
  if (interval < std::chrono::seconds(1)) {
    r.err_ = Errorf("%w: jobs: Every(%v): at least a second", ErrInvalidRequest, interval);
    return r;
  }
  r.every_ = interval;
  r.text_ = "@every " + SpellInterval(interval);
  return r;
}

Repeat Cron(std::string_view expression, const Zone& zone) {
  Repeat r;
  // Length is checked twice: the raw expression here, and after trimming and adding the zone name
  // below, because the kept text is the spelling, a blank and the name.
  if (expression.size() > kMaxRepeatText) {
    r.err_ = Errorf("%w: jobs: repeat exceeds %d bytes", ErrResourceLimit, static_cast<std::int64_t>(kMaxRepeatText));
    return r;
  }
  auto spec = ParseCron(expression);
  // The zone is checked only once the expression parses, and either cause is wrapped under
  // ErrInvalidRequest.
  Error cause = spec ? CheckZone(zone) : spec.error();
  if (cause) {
    r.err_ = Errorf("%w: jobs: repeat %q: %w", ErrInvalidRequest, expression, cause);
    return r;
  }
  (*spec)->zone = zone;
  if ((*spec)->spelling.size() + 1 + zone.Name().size() > kMaxRepeatText) {
    r.err_ = Errorf("%w: jobs: repeat exceeds %d bytes", ErrResourceLimit, static_cast<std::int64_t>(kMaxRepeatText));
    return r;
  }
  // Searches from the epoch, over 1970 to 1975. "0 0 31 2 *" (February 31) never matches and is
  // refused, while "0 0 29 2 *" finds 1972.
  if (!NextCron(**spec, Time::Unix(0, 0))) {
    r.err_ = Errorf("%w: jobs: repeat %q never runs", ErrInvalidRequest, expression);
    return r;
  }
  r.text_ = (*spec)->spelling + " " + zone.Name();
  r.cron_ = std::move(*spec);
  return r;
}

Result<Time> Repeat::After(Time from) const {
  if (err_) return Fail(err_);
  if (auto next = Next(from)) return *next;
  return Fail(Errorf("%w: jobs: repeat %q has no run within %d years after %v", ErrInvalidRequest, text_,
                     kRepeatSearchYears, from));
}

// Aligns intervals to the epoch, in milliseconds. For every 2h (m = 7,200,000) and from =
// 10,000,000 ms, q = 1 and the result is 14,400,000. From exactly 7,200,000 also gives 14,400,000,
// keeping the result strictly after from.
std::optional<Time> Repeat::Next(Time from) const {
  if (err_) return std::nullopt;
  if (cron_) return NextCron(*cron_, from);
  // A default Repeat has neither cron_ nor an interval, so it has no next run.
  if (every_.count() <= 0) return std::nullopt;
  // The first multiple of the interval, in milliseconds, strictly after from.
  const std::int64_t m = every_.count() / 1'000'000;
  const std::int64_t q = from.UnixMilli() / m;
  std::int64_t at = 0;
  // A product past int64 gives no run instead of wrapping.
  if (__builtin_mul_overflow(m, q + 1, &at)) return std::nullopt;
  return Time::UnixMilli(at);
}

// An "@every" text goes back through Every, so the one-second minimum still holds. Any other text
// splits at its last blank into cron fields and a zone name and goes back through Cron. A zone
// that fails to load returns the loader's error, not ErrCorruptData.
Result<Repeat> ParseRepeat(std::string_view kept) {
  if (kept.size() > kMaxRepeatText)
    return Fail(Errorf("%w: jobs: a kept repeat exceeds %d bytes", ErrCorruptData,
                       static_cast<std::int64_t>(kMaxRepeatText)));
  constexpr std::string_view kEvery = "@every ";
  if (kept.starts_with(kEvery)) {
    auto d = ParseInterval(kept.substr(kEvery.size()));
    if (!d) return Fail(Errorf("%w: jobs: a kept repeat %q: %w", ErrCorruptData, kept, d.error()));
    Repeat r = Every(*d);
    if (r.Err()) return Fail(Errorf("%w: jobs: a kept repeat %q: %w", ErrCorruptData, kept, r.Err()));
    return r;
  }
  // The last blank is used because the cron fields themselves contain blanks; everything after it
  // is taken as the zone name.
  const std::size_t blank = kept.rfind(' ');
  if (blank == std::string_view::npos) return Fail(Errorf("%w: jobs: a kept repeat %q has no zone", ErrCorruptData, kept));
  auto zone = Zone::Load(kept.substr(blank + 1));
  if (!zone) return Fail(Errorf("jobs: a kept repeat %q: %w", kept, zone.error()));
  Repeat r = Cron(kept.substr(0, blank), *zone);
  if (r.Err()) return Fail(r.Err());
  return r;
}

}  // namespace quernhold::jobs
