/*
 * Turns each value an Arg accepts into one SQLite form, or records a refusal in its place when the
 * value cannot be stored as given. Each Set method either sets form_ and its payload, or leaves
 * form_ as Null and puts an error in err_. EncodeArguments in call.cc later reports that error
 * with the argument's position. Texts built here (dates, UUIDs, JSON, a valuer's bytes) go through
 * Own, so the Arg keeps them, since no storage of the caller's exists to borrow.
 */
#include "quernhold/sqldb/args.h"

#include <cmath>

#include "quernhold/base/format.h"
#include "quernhold/json/json.h"

namespace quernhold::sqldb {

namespace {

// The refusals are sentinels. Their text follows "argument N: " in the error the caller sees.
const Error kNaN = Sentinel(Error::New("a NaN, which a REAL column stores as NULL"));
const Error kPastInt64 = Sentinel(Error::New("past the int64 an INTEGER column holds"));
const Error kNotADay = Sentinel(Error::New("not a day of the calendar"));
const Error kNotJSON = Sentinel(Error::New("not valid JSON"));

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not. Year 0 counts as leap,
// because 0 % 400 == 0.
bool LeapYear(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

}  // namespace

std::string Date::String() const { return Sprintf("%04d-%02d-%02d", Year, Month, Day); }

bool Date::valid() const noexcept {
  // Month is checked first so that kDays[Month - 1] below stays within 0..11.
  if (Year < 0 || Year > 9999 || Month < 1 || Month > 12 || Day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Example: 2023-02-29 gives last = 28 and is refused; 2024-02-29 gives 29 and passes.
  int last = kDays[Month - 1] + (Month == 2 && LeapYear(Year) ? 1 : 0);
  return Day <= last;
}

namespace detail {
Error CheckJSON(std::string_view text) {
  if (::quernhold::json::Valid(text)) return {};
  return kNotJSON;
}
}  // namespace detail

void Arg::SetReal(double v) {
  // Only NaN is refused. Infinities pass and bind as REAL.
  if (std::isnan(v)) {
    err_ = kNaN;
    return;
  }
  form_ = Form::Real;
  f_ = v;
}

void Arg::SetUnsigned(std::uint64_t v) {
  // Up to 2^63-1 binds unchanged. UINT64_MAX and anything above 2^63-1 is refused rather than
  // turned negative.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    err_ = kPastInt64;
    return;
  }
  SetInt(static_cast<std::int64_t>(v));
}

// Whole Unix milliseconds. The tests expect flooring: 1.5 ms gives 1, and -0.5 ms gives -1.
void Arg::SetTime(Time t) noexcept { SetInt(t.UnixMilli()); }

void Arg::SetDate(const Date& d) {
  if (!d.valid()) {
    // Wraps kNotADay and appends the text form, e.g. "not a day of the calendar: 2023-13-01".
    err_ = Errorf("%w: %s", kNotADay, d.String());
    return;
  }
  Own(Form::Text, d.String());
}

void Arg::SetUUID(const UUID& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 layout of 32 hex digits and 4
    // dashes that reserve(36) sizes for.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[u.bytes[i] >> 4]);
    text.push_back(kHex[u.bytes[i] & 0x0f]);
  }
  Own(Form::Text, std::move(text));
}

void Arg::SetValue(const sqldb::Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: break;
    case Value::Kind::Integer: SetInt(v.integer); break;
    // Through SetReal, so a NaN Value is refused like a NaN double.
    case Value::Kind::Float: SetReal(v.real); break;
    // SetText and SetBlob keep only a view of v.bytes.
    case Value::Kind::Text: SetText(v.bytes); break;
    case Value::Kind::Blob: SetBlob(v.bytes); break;
  }
}

void Arg::SetJSON(Result<std::string> text) {
  if (!text) {
    err_ = text.error();
    return;
  }
  Own(Form::Text, std::move(*text));
}

void Arg::SetCustom(Result<sqldb::Value> v) {
  if (!v) {
    err_ = v.error();
    return;
  }
  // The valuer's result is a temporary: its bytes are kept here.
  switch (v->kind) {
    case Value::Kind::Text: Own(Form::Text, std::move(v->bytes)); break;
    case Value::Kind::Blob: Own(Form::Blob, std::move(v->bytes)); break;
    // Null, Integer and Float carry no bytes, so they take SetValue's path, NaN refusal included.
    default: SetValue(*v); break;
  }
}

}  // namespace quernhold::sqldb
