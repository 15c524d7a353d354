// Reading RFC 3339 times the way Go's time package does: the layout
// "2006-01-02T15:04:05Z07:00" walked element by element, each failure named
// by the element it stopped at, so that messages match Go's word for word.
#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/base/clock.h"

namespace quernhold {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Go's time-package quoting: double quotes, a backslash before " and \, and
// every byte below a space or past ASCII as \x and two hex digits.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// A syntax failure: the value's rest at the element that did not read.
Error CannotParse(std::string_view value, std::string_view layout_elem, std::string_view value_elem) {
  return Error::New("parsing time " + TimeQuote(value) + " as " + TimeQuote(kLayout) + ": cannot parse " +
                    TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
}

Error WithMessage(std::string_view value, std::string_view message) {
  return Error::New("parsing time " + TimeQuote(value) + std::string(message));
}

Error OutOfRange(std::string_view value, std::string_view what) {
  return WithMessage(value, ": " + std::string(what) + " out of range");
}

bool IsDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when fixed), consumed from s.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Skip(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int Num2(std::string_view s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  std::string_view v = s;
  std::string_view hold;

  if (v.size() < 4 || !IsDigit(v, 0) || !IsDigit(v, 1) || !IsDigit(v, 2) || !IsDigit(v, 3))
    return Fail(CannotParse(s, "2006", v));
  const std::int64_t year = Num2(v) * 100 + Num2(v.substr(2));
  v.remove_prefix(4);

  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Skip(v, '-')) return Fail(CannotParse(s, "-", v));
  hold = v;
  if (!GetNum(v, true, month)) return Fail(CannotParse(s, "01", hold));
  if (month < 1 || month > 12) return Fail(OutOfRange(s, "month"));
  if (!Skip(v, '-')) return Fail(CannotParse(s, "-", v));
  // Any two-digit day for now; the calendar is asked once the month and year
  // are known.
  hold = v;
  if (!GetNum(v, true, day)) return Fail(CannotParse(s, "02", hold));
  if (!Skip(v, 'T')) return Fail(CannotParse(s, "T", v));
  hold = v;
  if (!GetNum(v, false, hour)) return Fail(CannotParse(s, "15", hold));
  if (hour >= 24) return Fail(OutOfRange(s, "hour"));
  if (!Skip(v, ':')) return Fail(CannotParse(s, ":", v));
  hold = v;
  if (!GetNum(v, true, minute)) return Fail(CannotParse(s, "04", hold));
  if (minute >= 60) return Fail(OutOfRange(s, "minute"));
  if (!Skip(v, ':')) return Fail(CannotParse(s, ":", v));
  hold = v;
  if (!GetNum(v, true, second)) return Fail(CannotParse(s, "05", hold));
  if (second >= 60) return Fail(OutOfRange(s, "second"));  // no leap seconds

  // A fraction the layout does not name is read all the same: every digit
  // is consumed, the first nine count.
  std::int64_t nsec = 0;
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
    std::size_t n = 1;
    for (; IsDigit(v, n); n++)
      if (n <= 9) nsec = nsec * 10 + (v[n] - '0');
    for (std::size_t k = n; k <= 9; k++) nsec *= 10;
    v.remove_prefix(n);
  }

  std::int64_t offset = 0;  // seconds east of UTC
  hold = v;
  if (!Skip(v, 'Z')) {
    if (v.size() < 6 || v[3] != ':') return Fail(CannotParse(s, "Z07:00", hold));
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int oh = 0, om = 0;
    bool ok = GetNum(hh, true, oh);
    ok = ok && GetNum(mm, true, om);
    // Offsets of 24 hours or 60 minutes pass, as people write them.
    if (oh > 24) return Fail(OutOfRange(s, "time zone offset hour"));
    if (om > 60) return Fail(OutOfRange(s, "time zone offset minute"));
    if (!ok || (v[0] != '+' && v[0] != '-')) return Fail(CannotParse(s, "Z07:00", hold));
    offset = (oh * 60 + om) * 60;
    if (v[0] == '-') offset = -offset;
    v.remove_prefix(6);
  }
  if (!v.empty()) return Fail(WithMessage(s, ": extra text: " + TimeQuote(v)));
  if (day < 1 || day > DaysIn(month, year)) return Fail(WithMessage(s, ": day out of range"));
  return Time::Date(year, month, day, hour, minute, second, nsec).Add(std::chrono::seconds(-offset));
}

Result<Time> ParseRFC3339Strict(std::string_view s) {
  auto t = ParseRFC3339(s);
  if (!t) return t;
  // The forms the layout lets through that RFC 3339 does not have.
  constexpr std::size_t kHourAt = std::string_view("2006-01-02T").size();
  constexpr std::size_t kFractionAt = std::string_view("2006-01-02T15:04:05").size();
  if (s[kHourAt + 1] == ':') return Fail(CannotParse(s, "15", s.substr(kHourAt, 1)));
  if (s.size() > kFractionAt && s[kFractionAt] == ',') return Fail(CannotParse(s, ".", ","));
  if (s.back() != 'Z') {
    if (Num2(s.substr(s.size() - 5)) >= 24) return Fail(WithMessage(s, ": timezone hour out of range"));
    if (Num2(s.substr(s.size() - 2)) >= 60) return Fail(WithMessage(s, ": timezone minute out of range"));
  }
  return t;
}

}  // namespace quernhold
