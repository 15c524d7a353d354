/*
 * Finds date-time stamps of eight fixed layouts inside texts and stores a column of texts as the
 * texts with their stamps cut out plus small integer columns; on read it rebuilds every text byte
 * for byte. Patterns are coded as one byte per field, codes 1 to 9, and literal bytes are kept as
 * themselves. ReadStamp reads one stamp into a wall value counted in units of its own fraction
 * digits. AppendStamps finds up to four stamps per text, pruning positions by colon, first byte
 * and fixed frame. AppendStamped and ReadStamped share one column order, and the reader needs the
 * writer's record times.
 */
#include "quernhold/records/stamps.h"

#include <algorithm>
#include <array>

#include "quernhold/records/ints.h"
#include "quernhold/records/texts.h"

namespace quernhold::records {
namespace {

// Field codes of a coded pattern. All of them lie below any printable byte, so the literal bytes
// of the pattern texts never collide with them. In a layout, kFraction is followed by one byte
// holding the digit count.
constexpr std::uint8_t kYear = 1, kMonth = 2, kMonthName = 3, kDay = 4, kDaySpaced = 5, kHour = 6, kMinute = 7,
                       kSecond = 8, kFraction = 9;
// The writer stops adding layouts at this count, and any stamp that would need one more stays in
// its text.
constexpr std::size_t kMaxLayouts = 64;
// Positions tried per search: a stamp must start fewer than 64 bytes past where the search starts.
constexpr std::int64_t kWindow = 64;
// The number of stamps cut per text; the reader refuses any count above it.
constexpr int kMaxStamps = 4;
constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 8> kPatternTexts = {"Y-M-D h:m:s", "Y-M-DTh:m:s", "Y/M/D h:m:s",
                                                           "YMD h:m:s",   "MD h:m:s",    "D N Y h:m:s",
                                                           "N E h:m:s",   "D/N/Y:h:m:s"};

bool Digit(char c) { return c >= '0' && c <= '9'; }

struct Civil {
  // A year of -1 marks a pattern without a year field; ReadStamp fills it in later from the
  // record's day.
  std::int64_t year = -1, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
};

// Reads n decimal digits at p.
bool Digits(std::string_view t, std::int64_t& p, int n, std::int64_t& v) {
  // Fails when fewer than n bytes remain or any of them is not a digit. p then stays put, though v
  // may already hold a partial value.
  if (p + n > static_cast<std::int64_t>(t.size())) return false;
  v = 0;
  for (int i = 0; i < n; ++i) {
    if (!Digit(t[p + i])) return false;
    v = v * 10 + (t[p + i] - '0');
  }
  p += n;
  return true;
}

// Reads one coded field at p into c and advances p. Month names match the three-letter
// abbreviations exactly, case included. Any other code is a literal byte that must appear as it
// is.
bool ReadField(std::string_view t, std::int64_t& p, std::uint8_t code, Civil& c) {
  switch (code) {
    case kYear: return Digits(t, p, 4, c.year);
    case kMonth: return Digits(t, p, 2, c.month);
    case kMonthName:
      if (p + 3 > static_cast<std::int64_t>(t.size())) return false;
      for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (t.substr(p, 3) == kMonths[i]) {
          c.month = static_cast<std::int64_t>(i) + 1;
          p += 3;
          return true;
        }
      return false;
    case kDay: return Digits(t, p, 2, c.day);
    case kDaySpaced:
      if (p + 2 > static_cast<std::int64_t>(t.size())) return false;
      // A spaced day is a space and one nonzero digit (" 5"), or two digits whose first is not 0.
      // "05" is refused because AppendStamp writes days below 10 with a space, so "05" would not
      // come back byte for byte.
      if (t[p] == ' ' && t[p + 1] >= '1' && t[p + 1] <= '9') {
        c.day = t[p + 1] - '0';
        p += 2;
        return true;
      }
      if (t[p] == '0') return false;
      return Digits(t, p, 2, c.day);
    case kHour: return Digits(t, p, 2, c.hour);
    case kMinute: return Digits(t, p, 2, c.minute);
    case kSecond: return Digits(t, p, 2, c.second);
    default:
      if (p >= static_cast<std::int64_t>(t.size()) || static_cast<std::uint8_t>(t[p]) != code) return false;
      ++p;
      return true;
  }
}

// The written length of a layout, or -1 for a layout byte that is refused.
std::int64_t LayoutDigits(std::string_view layout) {
  // Accepts the fraction marker only when a count of 1 to 9 follows it, and skips that count. A
  // byte of 0, or 9 to 31 (which covers a stray marker), refuses the layout, and so do two
  // markers. Example: the Y-M-D layout plus '.', 9, 3 gives 3.
  if (layout.empty()) return -1;
  int markers = 0;
  std::int64_t digits = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(layout[i]);
    if (b == kFraction && i + 1 < layout.size() && layout[i + 1] >= 1 && layout[i + 1] <= 9) {
      digits = layout[i + 1];
      ++markers;
      ++i;
      continue;
    }
    if (b == 0 || (b >= 9 && b <= 31)) return -1;
  }
  return markers > 1 ? -1 : digits;
}

// Counts exactly the bytes AppendStamp writes, so the reader can size its buffer first. The
// 14-byte layout of Y-M-D h:m:s with '.' and three digits gives 23, the length of "2024-03-05
// 14:07:09.123".
std::int64_t WrittenSize(std::string_view layout) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (static_cast<std::uint8_t>(layout[i])) {
      case kYear: n += 4; break;
      case kMonthName: n += 3; break;
      case kMonth: case kDay: case kDaySpaced: case kHour: case kMinute: case kSecond: n += 2; break;
      case kFraction: n += layout[i + 1]; ++i; break;
      default: n += 1;
    }
  }
  return n;
}

// Writes two decimal digits; callers keep v within 0..99.
void Two(std::string& out, std::int64_t v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Writes a stamp out from its wall time; false when the year cannot be written.
bool AppendStamp(std::string& out, std::string_view layout, std::int64_t w, int d) {
  // w counts units of 10^-d seconds. For d = 3, 14:07:09.123 is the day's seconds times 1000 plus
  // 123, since unit = 1000 splits off the 123.
  const std::int64_t unit = Pow10(d);
  const std::int64_t seconds = FloorDiv(w, unit);
  // Both remainders lie in [0, divisor): wrapping arithmetic gives them
  // exactly even where the floored product passes int64.
  const auto fraction = static_cast<std::int64_t>(static_cast<std::uint64_t>(w) -
                                                  static_cast<std::uint64_t>(seconds) * static_cast<std::uint64_t>(unit));
  // Floored division, so a wall time before 1970 falls on the previous day with s still in [0,
  // 86400).
  const std::int64_t day = FloorDiv(seconds, 86400);
  std::int64_t y, m, dd;
  CivilFromDays(day, y, m, dd);
  const auto s = static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) -
                                           static_cast<std::uint64_t>(day) * 86400u);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(layout[i]);
    switch (b) {
      case kYear:
        // Only four-digit years can be written; the reader fails the body for any other year.
        if (y < 0 || y > 9999) return false;
        Two(out, y / 100);
        Two(out, y % 100);
        break;
      case kMonth: Two(out, m); break;
      // CivilFromDays gives m in 1..12, so m - 1 always indexes the twelve names.
      case kMonthName: out += kMonths[m - 1]; break;
      case kDay: Two(out, dd); break;
      case kDaySpaced:
        // Mirrors ReadField: days below 10 get a leading space, never a zero.
        if (dd < 10) {
          out.push_back(' ');
          out.push_back(static_cast<char>('0' + dd));
        } else {
          Two(out, dd);
        }
        break;
      case kHour: Two(out, s / 3600); break;
      case kMinute: Two(out, (s / 60) % 60); break;
      case kSecond: Two(out, s % 60); break;
      case kFraction: {
        // Left-pads the fraction with zeros to exactly d digits, so that a read ".050" is written
        // back as ".050". LayoutDigits keeps d within 1..9, which fits buf.
        char buf[9];
        std::int64_t f = fraction;
        for (int k = d - 1; k >= 0; --k) {
          buf[k] = static_cast<char>('0' + f % 10);
          f /= 10;
        }
        out.append(buf, d);
        // Skips the digit-count byte that follows the marker.
        ++i;
        break;
      }
      default: out.push_back(static_cast<char>(b));
    }
  }
  return true;
}

}  // namespace

// Counts years from March, so the leap day ends each year. Eras of 400 years (146097 days) keep
// the count exact for negative years too, and 719468 moves day 0 to 1970-01-01. Example:
// 2000-03-01 gives era 5 and day of era 0, so 146097*5 - 719468 = 11017.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m <= 2) y -= 1;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - 400 * era;
  // (153 * shifted month + 2) / 5 is the first day of that shifted month within the March-based
  // year.
  const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

// Inverse of DaysFromCivil. Example: z = 0 becomes 719468, giving era 4, day of era 135080, year
// of era 369, day of year 306 and shifted month 10, which is 1970-01-01.
void CivilFromDays(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - 146097 * era;
  // The divisions take out the leap days, so yoe lands in 0..399 for any day of the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + 400 * era + (m <= 2 ? 1 : 0);
}

// Maps each pattern letter to its field code and keeps every other character as a literal byte.
std::vector<std::string> Patterns(std::span<const std::string_view> texts) {
  std::vector<std::string> out;
  for (std::string_view t : texts) {
    std::string coded;
    for (char c : t) {
      switch (c) {
        case 'Y': coded.push_back(kYear); break;
        case 'M': coded.push_back(kMonth); break;
        case 'N': coded.push_back(kMonthName); break;
        case 'D': coded.push_back(kDay); break;
        case 'E': coded.push_back(kDaySpaced); break;
        case 'h': coded.push_back(kHour); break;
        case 'm': coded.push_back(kMinute); break;
        case 's': coded.push_back(kSecond); break;
        default: coded.push_back(c);
      }
    }
    out.push_back(std::move(coded));
  }
  return out;
}

const std::vector<std::string>& StampPatterns() {
  // Built once, on the first call, and shared by every later call.
  static const std::vector<std::string> table = Patterns(kPatternTexts);
  return table;
}

std::optional<Stamp> ReadStamp(std::string_view text, std::int64_t pos, std::string_view coded,
                               std::int64_t day_ref) {
  Civil c;
  std::int64_t p = pos;
  for (char code : coded)
    if (!ReadField(text, p, static_cast<std::uint8_t>(code), c)) return std::nullopt;
  Stamp s;
  s.start = pos;
  const auto size = static_cast<std::int64_t>(text.size());
  // A fraction needs '.' or ',' followed by a digit. Reading stops after nine digits, and any
  // further digits stay in the text after end.
  if (p + 1 < size && (text[p] == '.' || text[p] == ',') && Digit(text[p + 1])) {
    s.separator = static_cast<std::uint8_t>(text[p]);
    ++p;
    while (p < size && s.digits < 9 && Digit(text[p])) {
      c.fraction = c.fraction * 10 + (text[p] - '0');
      ++s.digits;
      ++p;
    }
  }
  s.end = p;
  // The year-less patterns, 4 and 6, take the year of the record's UTC day, so "0229" reads only
  // when that year is a leap year.
  if (c.year < 0) {
    std::int64_t y, m, d;
    CivilFromDays(FloorDiv(day_ref, kNanosPerDay), y, m, d);
    c.year = y;
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59)
    return std::nullopt;
  // The round trip through the calendar refuses days that do not exist: 2024-02-30 comes back as
  // March 1 and fails the comparison.
  const std::int64_t days = DaysFromCivil(c.year, c.month, c.day);
  std::int64_t y, m, d;
  CivilFromDays(days, y, m, d);
  if (y != c.year || m != c.month || d != c.day) return std::nullopt;
  std::int64_t seconds = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, wall;
  // The wall value is in the fraction's units: ".123" gives seconds * 1000 + 123. An int64
  // overflow refuses the stamp.
  if (__builtin_mul_overflow(seconds, Pow10(s.digits), &wall) || __builtin_add_overflow(wall, c.fraction, &wall))
    return std::nullopt;
  s.wall = wall;
  return s;
}

namespace {

// The fixed frame of a coded pattern: every field has a fixed width, so a
// stamp of the pattern is width bytes long before any fraction, with its
// literal bytes at fixed offsets. A position whose bytes miss the frame
// cannot start a stamp; testing the frame first spares most reads.
struct Frame {
  // The number of bytes before any fraction, e.g. 19 for pattern 0.
  std::int64_t width = 0;
  // Literal bytes of the frame, each at its offset from the stamp's start; pattern 0 has five of
  // them.
  int literals = 0;
  std::array<std::uint8_t, 16> offset{};
  std::array<char, 16> byte{};
};

// Walks each coded pattern with the same field widths ReadField uses and records where each
// literal byte falls.
std::array<Frame, 8> MakeFrames() {
  std::array<Frame, 8> frames;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    Frame& f = frames[k];
    for (char code : StampPatterns()[k]) {
      switch (static_cast<std::uint8_t>(code)) {
        case kYear: f.width += 4; break;
        case kMonthName: f.width += 3; break;
        case kMonth: case kDay: case kDaySpaced: case kHour: case kMinute: case kSecond: f.width += 2; break;
        default:
          f.offset[f.literals] = static_cast<std::uint8_t>(f.width);
          f.byte[f.literals] = code;
          ++f.literals;
          f.width += 1;
      }
    }
  }
  return frames;
}

// Fails when the text is too short for the frame, then on the first literal byte that does not
// match.
bool InFrame(std::string_view text, std::int64_t pos, const Frame& f) {
  if (pos + f.width > static_cast<std::int64_t>(text.size())) return false;
  for (int i = 0; i < f.literals; ++i)
    if (text[pos + f.offset[i]] != f.byte[i]) return false;
  return true;
}

// Bytes that begin a month name (pattern 6) or a digit (every other one).
constexpr std::array<std::uint8_t, 256> kStarts = [] {
  // 1 marks the first letters of the twelve month names and 2 marks digits; 0 means no pattern can
  // start there.
  std::array<std::uint8_t, 256> t{};
  for (char c : std::string_view("ADFJMNOS")) t[static_cast<std::uint8_t>(c)] = 1;
  for (char c = '0'; c <= '9'; ++c) t[static_cast<std::uint8_t>(c)] = 2;
  return t;
}();

// The greatest offset of a frame's first colon: every pattern has one.
std::int64_t ColonReach(const std::array<Frame, 8>& frames) {
  std::int64_t reach = 0;
  for (const Frame& f : frames) {
    std::int64_t first = -1;
    for (int i = 0; i < f.literals && first < 0; ++i)
      if (f.byte[i] == ':') first = f.offset[i];
    reach = std::max(reach, first);
  }
  return reach;
}

// The patterns tried at a digit, in order, each with the first literal byte
// of its frame: a position is tried only where that byte stands. Every
// frame's first literal lies within 9 bytes, inside any searched position's
// text (a search stops 12 bytes before the end).
struct DigitTry {
  int pattern;
  std::uint8_t offset;
  char byte;
};

// Pattern 6 is left out because it starts with a letter. Each try keeps its frame's first literal
// as a one-byte pre-check before InFrame.
std::array<DigitTry, 7> MakeDigitTries(const std::array<Frame, 8>& frames) {
  std::array<DigitTry, 7> tries{};
  std::size_t at = 0;
  for (int k : {0, 1, 2, 3, 4, 5, 7}) tries[at++] = {k, frames[k].offset[0], frames[k].byte[0]};
  return tries;
}

// Appends up to four stamps of a text to out.
void AppendStamps(std::string_view text, std::int64_t record_time, std::vector<Stamp>& out) {
  const auto size = static_cast<std::int64_t>(text.size());
  // 13 bytes is the shortest frame, pattern 4 (MD h:m:s).
  if (size < 13) return;
  const auto& patterns = StampPatterns();
  static const std::array<Frame, 8> frames = MakeFrames();
  static const std::array<DigitTry, 7> tries = MakeDigitTries(frames);
  static const std::int64_t colon_reach = ColonReach(frames);
  std::int64_t start = 0;
  for (int stamps = 0; stamps < kMaxStamps; ++stamps) {
    // Every stamp holds a colon within colon_reach bytes of its start (and
    // at least that far from it): none begins before the first colon from
    // the search's start, less that reach.
    const std::size_t colon = text.find(':', static_cast<std::size_t>(start));
    if (colon == std::string_view::npos) return;
    std::optional<Stamp> found;
    // i < size - 12 leaves room for the 13-byte shortest frame. Example: with start 0, a first
    // colon at 13 starts the scan at 0, and a colon at 100 starts it at 86.
    for (std::int64_t i = std::max(start, static_cast<std::int64_t>(colon) - colon_reach);
         i < start + kWindow && i < size - 12 && !found; ++i) {
      // The first pattern, in try order, that reads at the earliest position wins.
      const std::uint8_t kind = kStarts[static_cast<std::uint8_t>(text[i])];
      if (kind == 1) {
        if (InFrame(text, i, frames[6]) && (found = ReadStamp(text, i, patterns[6], record_time))) found->pattern = 6;
      } else if (kind == 2) {
        for (const DigitTry& t : tries)
          if (text[i + t.offset] == t.byte && InFrame(text, i, frames[t.pattern]) &&
              (found = ReadStamp(text, i, patterns[t.pattern], record_time))) {
            found->pattern = t.pattern;
            break;
          }
      }
    }
    if (!found) return;
    // The next search starts at this stamp's end, so stamps never overlap.
    start = found->end;
    out.push_back(*found);
  }
}

}  // namespace

void FindStamps(std::string_view text, std::int64_t record_time, std::vector<Stamp>& out) {
  out.clear();
  AppendStamps(text, record_time, out);
}

bool AppendStamped(Encoder::State& e, std::string& out, bool quoted, std::span<const std::string_view> inner,
                   const std::vector<std::int64_t>& times) {
  const std::size_t n = inner.size();
  // The stamps of every value, one list; a value's stamps end at its entry
  // of stamp_ends.
  auto& found = e.stamps;
  auto& ends = e.stamp_ends;
  found.clear();
  ends.clear();
  for (std::size_t i = 0; i < n; ++i) {
    AppendStamps(inner[i], times[i], found);
    ends.push_back(static_cast<std::uint32_t>(found.size()));
  }
  const std::size_t total = found.size();
  // Qualifies only with at least eight stamps and at least one stamp per eight values: 8 stamps
  // over 64 values qualify, but over 65 they do not. Returning here leaves out untouched.
  if (total < 8 || 8 * total < n) return false;
  std::vector<std::string> layouts;
  std::vector<std::pair<std::int64_t, std::size_t>> known;  // key, layout index
  auto& counts = e.stamp_counts;
  auto& ids = e.stamp_ids;
  auto& gaps = e.stamp_gaps;
  auto& behind = e.stamp_behind;
  counts.clear();
  ids.clear();
  gaps.clear();
  behind.clear();
  std::string& rest = e.rest;
  rest.clear();
  auto& rest_ends = e.rest_ends;
  rest_ends.clear();
  std::size_t from = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t prev = 0, cut = 0;
    for (std::size_t at = from; at < ends[i]; ++at) {
      const Stamp& s = found[at];
      // One layout per pattern, separator and digit count. Separator and digits stay below 256, so
      // distinct triples give distinct keys.
      const std::int64_t key = s.pattern * 65536 + s.separator * 256 + s.digits;
      std::size_t id = layouts.size();
      for (const auto& [k, where] : known)
        if (k == key) id = where;
      if (id == layouts.size()) {
        // With no room for a new layout, this stamp and the value's later stamps stay in the text,
        // because prev does not move past them.
        if (layouts.size() == kMaxLayouts) break;
      }
      // The stamp's distance behind its record time; the golden test shows .123 against .500
      // giving 377. When no distance is returned, this stamp and the later ones stay in the text.
      auto dist = DistanceBehind(times[i], 9 - s.digits, s.wall);
      if (!dist) break;
      if (id == layouts.size()) {
        std::string layout = StampPatterns()[s.pattern];
        if (s.digits > 0) {
          layout.push_back(static_cast<char>(s.separator));
          layout.push_back(static_cast<char>(kFraction));
          layout.push_back(static_cast<char>(s.digits));
        }
        layouts.push_back(std::move(layout));
        known.emplace_back(key, id);
      }
      ids.push_back(static_cast<std::int64_t>(id));
      // The gap counts bytes since the previous stamp's end, or since the value's start; the
      // reader copies them back from the rest text.
      gaps.push_back(s.start - prev);
      behind.push_back(*dist);
      // rest collects every value's text with its stamps cut out in one buffer, and rest_ends
      // marks where each value ends.
      rest.append(inner[i].substr(prev, s.start - prev));
      prev = s.end;
      ++cut;
    }
    from = ends[i];
    rest.append(inner[i].substr(prev));
    rest_ends.push_back(rest.size());
    counts.push_back(cut);
  }
  // Flags byte: kind 4, plus 0x10 when the column is quoted.
  out.push_back(static_cast<char>((quoted ? 0x10 : 0) | 4));
  AppendUvarint(out, layouts.size());
  for (const auto& l : layouts) {
    AppendUvarint(out, l.size());
    out += l;
  }
  // This order must match ReadStamped: counts, ids, gaps, distances, then the rest texts.
  AppendInts(e, out, counts);
  AppendInts(e, out, ids);
  AppendInts(e, out, gaps);
  AppendInts(e, out, behind);
  auto& views = e.rest_views;
  views.clear();
  std::size_t at = 0;
  // Views are cut only after rest has stopped growing, since appending could move its bytes.
  for (std::size_t end : rest_ends) {
    views.push_back(std::string_view(rest).substr(at, end - at));
    at = end;
  }
  AppendTexts(e, out, views);
  return true;
}

void ReadStamped(Decoder::State& d, ByteCursor& c, std::size_t n, const TimesOf& times, Buffers& keep,
                 std::vector<std::string_view>& out) {
  out.clear();
  std::vector<std::string_view> layouts;
  c.Strings(kMaxLayouts, kMaxLayouts, layouts);
  if (c.failed()) return;
  std::vector<int> digits;
  for (std::string_view l : layouts) {
    // Each layout's fraction digits set the units its distances are read in.
    const std::int64_t dg = LayoutDigits(l);
    if (dg < 0) return c.Fail("stamp layout");
    digits.push_back(static_cast<int>(dg));
  }
  std::vector<std::int64_t> counts, ids, gaps, behind;
  ReadInts(d, c, n, counts);
  if (c.failed()) return;
  std::size_t total = 0;
  for (std::int64_t k : counts) {
    // A count above four cannot come from the writer, and the check also bounds total.
    if (k < 0 || k > kMaxStamps) return c.Fail("stamps of one value");
    total += static_cast<std::size_t>(k);
  }
  ReadInts(d, c, total, ids);
  ReadInts(d, c, total, gaps);
  ReadInts(d, c, total, behind);
  std::vector<std::string_view> rest;
  ReadTexts(d, c, n, keep, rest);
  if (c.failed()) return;
  const std::vector<std::int64_t>* t = times ? times() : nullptr;
  // Distances are relative to record times, so a body cannot be rebuilt without those times, one
  // per value.
  if (!t || t->size() != n) return c.Fail("a time kept against record times that are not there");
  // size is the exact output length, rest bytes plus WrittenSize of each stamp. It goes to
  // c.Expand before anything is allocated.
  std::int64_t size = 0;
  for (std::string_view r : rest) size += static_cast<std::int64_t>(r.size());
  for (std::int64_t id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= layouts.size()) return c.Fail("stamp layout reference");
    size += WrittenSize(layouts[id]);
  }
  if (!c.Expand(size)) return;
  std::string buf;
  buf.reserve(size);
  std::vector<std::size_t> ends;
  ends.reserve(n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view r = rest[i];
    for (std::int64_t k = 0; k < counts[i]; ++k, ++next) {
      const std::int64_t gap = gaps[next];
      // A gap longer than the rest text still left is refused instead of being read past its end.
      if (gap < 0 || gap > static_cast<std::int64_t>(r.size())) return c.Fail("stamp place or time");
      buf.append(r.substr(0, gap));
      r.remove_prefix(gap);
      const int dg = digits[ids[next]];
      // Rebuilds the wall value from the record time and the distance. Writing fails for a year
      // outside 0..9999.
      auto wall = ValueBehind((*t)[i], 9 - dg, behind[next]);
      if (!wall || !AppendStamp(buf, layouts[ids[next]], *wall, dg)) return c.Fail("stamp place or time");
    }
    buf.append(r);
    ends.push_back(buf.size());
  }
  // All texts share one buffer, and the views are cut only after it moves into keep, so they point
  // at its final place.
  const std::string& kept = keep.Keep(std::move(buf));
  std::size_t at = 0;
  out.reserve(n);
  for (std::size_t end : ends) {
    out.push_back(std::string_view(kept).substr(at, end - at));
    at = end;
  }
}

}  // namespace quernhold::records
