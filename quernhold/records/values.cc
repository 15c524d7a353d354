/*
 * Encodes a column of value texts by first stripping quotes that every value shares. It then tries
 * typed forms: canonical integers (optionally as distances behind record times), UUIDs,
 * fixed-width lowercase hex, and integers with a few text exceptions. After those it tries stamped
 * values, and otherwise falls back to plain texts. One flag byte records the kind and the quoting;
 * ReadValues dispatches on it, rebuilds canonical text into buffers kept in keep, and puts quotes
 * back last. Typed forms round-trip exactly because the parsers accept only what the formatters
 * print: no leading zeros, no plus sign, no uppercase hex.
 */
#include "quernhold/records/values.h"

#include <algorithm>
#include <charconv>

#include "quernhold/records/ints.h"
#include "quernhold/records/stamps.h"
#include "quernhold/records/texts.h"

namespace quernhold::records {
namespace {

// In the flag byte, the low four bits hold the kind and the next three bits mark quoting,
// exceptions and timing; 0x80 is rejected on reading.
constexpr std::uint8_t kQuoted = 0x10, kExceptions = 0x20, kTimed = 0x40;
constexpr std::uint8_t kText = 0, kInt = 1, kHex = 2, kUuid = 3, kStamped = 4;
// Caps the hex width, in bytes, that a reader accepts.
constexpr std::int64_t kMaxWidth = 262144;
constexpr const char* kNoTimes = "a time kept against record times that are not there";

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Needs at least 8 lowercase hex digits, even in count: "deadbeef" passes, but "DEADBEEF" and
// "abc" do not.
bool IsHex(std::string_view s) {
  if (s.size() < 8 || s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(), IsHexDigit);
}

// Requires lowercase hex with dashes at 8, 13, 18 and 23, the 8-4-4-4-12 layout.
bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHexDigit(s[i])) return false;
  }
  return true;
}

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Subtracts in unsigned arithmetic so that a range spanning all of int64 does not overflow. v must
// be non-empty; the callers here pass at least eight values.
std::uint64_t Spread(std::span<const std::int64_t> v) {
  const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
  return static_cast<std::uint64_t>(*mx) - static_cast<std::uint64_t>(*mn);
}

// The unit in which the integers are best stored as distances behind their
// record times, if any.
std::optional<int> TimedIntegers(Encoder::State& e, std::span<const std::int64_t> ints,
                                 const std::vector<std::int64_t>* times) {
  // Tries units 10^9, 10^6, 10^3 and 1, where each distance is FloorDiv(time, unit) minus the
  // value. A unit qualifies only if its first 16 distances fit in 64 bits and the values' spread
  // there exceeds four times the distances' spread. After that, all distances must fit and plan
  // strictly smaller than the best so far, so ties keep the larger unit. Values equal to their
  // times divided by 10^9 give all-zero distances at unit 9.
  const std::size_t n = ints.size();
  if (!times || n < 8) return std::nullopt;
  std::optional<int> best_unit;
  std::optional<std::size_t> best;
  auto& dist = e.distances;
  const std::size_t head = std::min<std::size_t>(n, 16);
  for (int u : {9, 6, 3, 0}) {
    const std::int64_t unit = Pow10(u);
    auto behind = [&](std::size_t i, std::int64_t& d) {
      return !__builtin_sub_overflow(FloorDiv((*times)[i], unit), ints[i], &d);
    };
    dist.resize(n);
    bool ok = true;
    for (std::size_t i = 0; i < head && ok; ++i) ok = behind(i, dist[i]);
    if (!ok) continue;
    if (!(Spread(ints.subspan(0, head)) > 4 * Spread(std::span(dist).subspan(0, head)))) continue;
    for (std::size_t i = head; i < n && ok; ++i) ok = behind(i, dist[i]);
    if (!ok) continue;
    if (!best) best = PlannedSize(e, ints);
    const std::size_t size = PlannedSize(e, dist);
    if (size < *best) {
      best = size;
      best_unit = u;
    }
  }
  return best_unit;
}

// Turns each text into bytes two hex digits at a time, skipping dashes, into one buffer, then
// writes width-byte slices of it as a text column. Inputs must already be checked so that each
// yields exactly width bytes.
void AppendFixed(Encoder::State& e, std::string& out, std::span<const std::string_view> inner, std::size_t width) {
  std::string& bytes = e.fixed;
  bytes.clear();
  bytes.reserve(inner.size() * width);
  for (std::string_view v : inner) {
    int hi = -1;
    for (char c : v) {
      if (c == '-') continue;
      if (hi < 0) {
        hi = HexValue(c);
      } else {
        bytes.push_back(static_cast<char>(hi * 16 + HexValue(c)));
        hi = -1;
      }
    }
  }
  auto& parts = e.fixed_parts;
  parts.clear();
  for (std::size_t i = 0; i < inner.size(); ++i) parts.push_back(std::string_view(bytes).substr(i * width, width));
  AppendTexts(e, out, parts);
}

// The typed kinds, tried in order over one pass of the values: integers,
// UUIDs, hexadecimal of one width, integers with exceptions. The pass ends
// as soon as none of them can fit.
bool AppendTyped(Encoder::State& e, std::string& out, std::uint8_t q, std::span<const std::string_view> inner,
                 const std::vector<std::int64_t>* times) {
  const std::size_t n = inner.size();
  auto& ints = e.ints;
  auto& positions = e.exception_positions;
  auto& texts = e.exception_texts;
  ints.clear();
  positions.clear();
  texts.clear();
  const bool exceptions_allowed = q == 0 && n >= 8;
  bool all_uuid = true, all_hex = true;
  const std::size_t first = n ? inner[0].size() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view v = inner[i];
    if (auto x = ParseInt(v)) {
      ints.push_back(*x);
    } else {
      positions.push_back(static_cast<std::int64_t>(i));
      texts.push_back(v);
    }
    all_uuid = all_uuid && IsUuid(v);
    all_hex = all_hex && v.size() == first && IsHex(v);
    // Stops once some value is not an integer and the column can no longer be all UUIDs, all hex,
    // or 7/8 integers, with every unseen value counted as an integer. With n = 16, two exceptions
    // leave 8 × 14 = 112, which is not under 112, but three give 104.
    if (!positions.empty() && !all_uuid && !all_hex &&
        (!exceptions_allowed || 8 * (n - positions.size()) < 7 * n))
      return false;
  }
  // Integers are tried first, so a column such as "12345678", which is also hex, is stored as
  // integers.
  if (positions.empty()) {
    if (auto unit = TimedIntegers(e, ints, times)) {
      out.push_back(static_cast<char>(q | kTimed | kInt));
      out.push_back(static_cast<char>(*unit));
      // The chosen unit fit every value in TimedIntegers, so the dereference holds.
      for (std::size_t i = 0; i < n; ++i) ints[i] = *DistanceBehind((*times)[i], *unit, ints[i]);
    } else {
      out.push_back(static_cast<char>(q | kInt));
    }
    AppendInts(e, out, ints);
    return true;
  }
  if (all_uuid) {
    out.push_back(static_cast<char>(q | kUuid));
    AppendFixed(e, out, inner, 16);
    return true;
  }
  if (all_hex) {
    out.push_back(static_cast<char>(q | kHex));
    AppendUvarint(out, first / 2);
    AppendFixed(e, out, inner, first / 2);
    return true;
  }
  // Here the exceptions fit: the pass above would have ended otherwise.
  out.push_back(static_cast<char>(kExceptions | kInt));
  AppendUvarint(out, positions.size());
  AppendDirectInts(e, out, positions);
  AppendTexts(e, out, texts);
  AppendInts(e, out, ints);
  return true;
}

void AppendInt(std::string& buf, std::int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf.append(tmp, r.ptr);
}

// Views into one buffer of pieces appended at the given offsets.
void Cut(const std::string& buf, std::span<const std::size_t> ends, std::vector<std::string_view>& out) {
  out.clear();
  out.reserve(ends.size());
  std::size_t at = 0;
  for (std::size_t end : ends) {
    out.push_back(std::string_view(buf).substr(at, end - at));
    at = end;
  }
}

void FormatInts(std::span<const std::int64_t> ints, Buffers& keep, std::vector<std::string_view>& out) {
  std::string buf;
  buf.reserve(ints.size() * 8);
  std::vector<std::size_t> ends;
  ends.reserve(ints.size());
  for (std::int64_t v : ints) {
    AppendInt(buf, v);
    ends.push_back(buf.size());
  }
  // Views are cut from the string that keep returns, since buf is moved from.
  Cut(keep.Keep(std::move(buf)), ends, out);
}

// Charges 2 × width + 4 output bytes per value before building, then replaces each width-byte
// value with its hex. For UUIDs, a dash goes before bytes 4, 6, 8 and 10. A zero width or a value
// of another size fails.
void FormatHex(ByteCursor& c, std::uint64_t width, bool dashes, Buffers& keep, std::vector<std::string_view>& out) {
  const std::int64_t n = static_cast<std::int64_t>(out.size());
  if (!c.Expand((2 * static_cast<std::int64_t>(width) + 4) * n)) return;
  static const char* digits = "0123456789abcdef";
  std::string buf;
  std::vector<std::size_t> ends;
  for (std::string_view v : out) {
    if (width == 0 || v.size() != width) return c.Fail("fixed value width");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) buf.push_back('-');
      const auto b = static_cast<std::uint8_t>(v[i]);
      buf.push_back(digits[b >> 4]);
      buf.push_back(digits[b & 15]);
    }
    ends.push_back(buf.size());
  }
  Cut(keep.Keep(std::move(buf)), ends, out);
}

void Quote(ByteCursor& c, Buffers& keep, std::vector<std::string_view>& out) {
  std::int64_t total = 0;
  for (std::string_view v : out) total += static_cast<std::int64_t>(v.size()) + 2;
  if (!c.Expand(total)) return;
  std::string buf;
  buf.reserve(total);
  std::vector<std::size_t> ends;
  ends.reserve(out.size());
  for (std::string_view v : out) {
    buf.push_back('"');
    buf += v;
    buf.push_back('"');
    ends.push_back(buf.size());
  }
  Cut(keep.Keep(std::move(buf)), ends, out);
}

// Fails when no times are given or when their count differs from the column's.
const std::vector<std::int64_t>* Times(ByteCursor& c, const TimesOf& times, std::size_t n) {
  const std::vector<std::int64_t>* t = times ? times() : nullptr;
  if (!t || t->size() != n) {
    c.Fail(kNoTimes);
    return nullptr;
  }
  return t;
}

// Reads up to n positions and texts, then n - en integers, and interleaves them. With n = 5,
// positions 1 and 3, and integers 10, 20, 30, the result is 10, e0, 20, e1, 30. Positions must
// rise strictly and may not skip past more integers than remain.
void Exceptions(Decoder::State& d, ByteCursor& c, std::size_t n, Buffers& keep, std::vector<std::string_view>& out) {
  const std::uint64_t en = c.Count(static_cast<std::int64_t>(n));
  std::vector<std::int64_t> positions, ints;
  ReadDirectInts(d, c, en, positions);
  std::vector<std::string_view> texts;
  ReadTexts(d, c, en, keep, texts);
  ReadInts(d, c, n - en, ints);
  if (c.failed()) return;
  std::vector<std::string_view> formatted;
  FormatInts(ints, keep, formatted);
  out.clear();
  out.reserve(n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < en; ++i) {
    const std::int64_t p = positions[i];
    if (p < static_cast<std::int64_t>(out.size()) ||
        static_cast<std::uint64_t>(p) - out.size() > formatted.size() - next)
      return c.Fail("value exception position");
    while (static_cast<std::int64_t>(out.size()) < p) out.push_back(formatted[next++]);
    out.push_back(texts[i]);
  }
  while (next < formatted.size()) out.push_back(formatted[next++]);
}

}  // namespace

// Accepts only canonical decimal: an optional minus, 1 to 19 digits, no leading zero and no "-0",
// so "007", "+1" and "-0" fail. Nineteen digits stay below 2^64, so v cannot wrap.
// "-9223372036854775808" parses, while "9223372036854775808" does not.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  const bool neg = !s.empty() && s[0] == '-';
  const std::string_view digits = neg ? s.substr(1) : s;
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  if (digits[0] == '0' && (digits.size() > 1 || neg)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (neg) {
    if (v > (std::uint64_t{1} << 63)) return std::nullopt;
    // Negating in unsigned arithmetic makes 2^63 come out as INT64_MIN.
    return static_cast<std::int64_t>(0 - v);
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// There is no overflow check; the units used here are at most 9.
std::int64_t Pow10(int e) {
  std::int64_t p = 1;
  for (int i = 0; i < e; ++i) p *= 10;
  return p;
}

// For example, t = 5000000000, unit 9 and v = 5 give 5 - 5 = 0. The result is nullopt when the
// subtraction overflows.
std::optional<std::int64_t> DistanceBehind(std::int64_t t, int unit, std::int64_t v) {
  std::int64_t d;
  if (__builtin_sub_overflow(FloorDiv(t, Pow10(unit)), v, &d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> ValueBehind(std::int64_t t, int unit, std::int64_t distance) {
  std::int64_t v;
  if (__builtin_sub_overflow(FloorDiv(t, Pow10(unit)), distance, &v)) return std::nullopt;
  return v;
}

void AppendValues(Encoder::State& e, std::string& out, std::span<const std::string_view> values,
                  const std::vector<std::int64_t>* times) {
  // An empty column counts as quoted, since no value disproves it, and is then written as quoted
  // integers.
  bool quoted = true;
  for (std::string_view v : values)
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
      quoted = false;
      break;
    }
  auto& inner = e.inner;
  inner.assign(values.begin(), values.end());
  if (quoted)
    for (auto& v : inner) v = v.substr(1, v.size() - 2);
  const std::uint8_t q = quoted ? kQuoted : 0;
  if (AppendTyped(e, out, q, inner, times)) return;
  // Stamped forms are tried only when record times are given.
  if (times && AppendStamped(e, out, quoted, inner, *times)) return;
  out.push_back(static_cast<char>(q | kText));
  AppendTexts(e, out, inner);
}

void ReadValues(Decoder::State& d, ByteCursor& c, std::size_t n, const TimesOf& times, Buffers& keep,
                std::vector<std::string_view>& out) {
  out.clear();
  const std::uint8_t f = c.ReadByte();
  if (c.failed()) return;
  // The encoder never sets 0x80.
  if (f >= 0x80) return c.Fail("value flags");
  if (f & kExceptions) {
    // The flag must be exactly exceptions plus integers; the encoder never writes quoted
    // exceptions.
    if (f != (kExceptions | kInt)) return c.Fail("value exceptions");
    Exceptions(d, c, n, keep, out);
  } else if (f & kTimed) {
    if ((f & 0x0f) != kInt) return c.Fail("timed values");
    const std::uint8_t unit = c.ReadByte();
    std::vector<std::int64_t> dist;
    ReadInts(d, c, n, dist);
    if (c.failed()) return;
    const auto* t = Times(c, times, n);
    if (!t) return;
    if (unit > 9) return c.Fail("timed integers' unit");
    for (std::size_t i = 0; i < n; ++i) {
      auto v = ValueBehind((*t)[i], unit, dist[i]);
      if (!v) return c.Fail("timed integer past 64 bits");
      dist[i] = *v;
    }
    FormatInts(dist, keep, out);
  } else {
    switch (f & 0x0f) {
      case kText:
        ReadTexts(d, c, n, keep, out);
        break;
      case kInt: {
        std::vector<std::int64_t> ints;
        ReadInts(d, c, n, ints);
        if (c.failed()) return;
        FormatInts(ints, keep, out);
        break;
      }
      case kHex: {
        const std::uint64_t w = c.Count(kMaxWidth);
        ReadTexts(d, c, n, keep, out);
        if (c.failed()) return;
        FormatHex(c, w, false, keep, out);
        break;
      }
      case kUuid:
        ReadTexts(d, c, n, keep, out);
        if (c.failed()) return;
        FormatHex(c, 16, true, keep, out);
        break;
      case kStamped:
        ReadStamped(d, c, n, times, keep, out);
        break;
      default:
        return c.Fail("value kind");
    }
  }
  if (c.failed()) return;
  // Quotes wrap whichever kind was decoded, integers and hex included.
  if (f & kQuoted) Quote(c, keep, out);
}

}  // namespace quernhold::records
