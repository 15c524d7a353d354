// The document model, member matching and decoding into typed fields.
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "quernhold/base/utf8.h"
#include "quernhold/json/json.h"
#include "quernhold/json/scan.h"

namespace quernhold::json {

// A document from outside may nest thousands of levels: its children are
// freed from an explicit list, so freeing it never recurses.
Value::~Value() {
  // Leaf values and empty containers return here, so most destructions build no pending list at
  // all.
  if (array_.empty() && object_.empty()) return;
  // Each detached subtree is stripped of its children before it is destroyed, so every nested
  // destructor finds empty vectors and returns at once. The depth of nesting becomes the length of
  // this list instead of the depth of the call stack.
  std::vector<Value> pending;
  auto take_children = [&pending](Value& v) {
    for (Value& c : v.array_) pending.push_back(std::move(c));
    for (Member& m : v.object_) pending.push_back(std::move(m.value));
    // Clearing the moved-from children means v's own destructor takes the early return instead of
    // walking them.
    v.array_.clear();
    v.object_.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    // The last element is moved out so take_children can strip it; v is then destroyed at the end
    // of the iteration with no children left.
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}


// ---------------------------------------------------------------------------
// Value

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Result<Value> Value::Number(std::string_view text) {
  const auto* p = reinterpret_cast<const detail::Byte*>(text.data());
  const auto* end = p + text.size();
  // The first-byte check keeps ScanNumber from reading an empty text and from seeing a leading
  // "+". ScanNumber must then stop exactly at the end, so "1.5e3" passes, while "01" stops after
  // the "0" and fails, and "+1" fails the first check.
  if (text.empty() || (*p != '-' && !detail::IsDigit(*p)) || detail::ScanNumber(p, end) != end) {
    return Fail(Error::New("json: invalid number literal \"" + std::string(text) + "\""));
  }
  Value v;
  v.kind_ = Kind::Number;
  // The literal is stored as text, so a number writes back exactly as given and is converted only
  // when read as int64, uint64 or double.
  v.text_ = std::string(text);
  return v;
}

Value Value::Int(std::int64_t x) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::to_string(x);
  return v;
}

Value Value::Uint(std::uint64_t x) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::to_string(x);
  return v;
}

Result<Value> Value::Float(double x) {
  Value v;
  v.kind_ = Kind::Number;
  // AppendFloat fails on NaN and the infinities, which have no JSON number form; no value is
  // returned then.
  if (Error err = AppendFloat(v.text_, x)) return Fail(std::move(err));
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

Value& Value::Push(Value v) { return array_.emplace_back(std::move(v)); }

// Names are not checked for duplicates. Field searches from the back, so the last member added
// under a name is the one it finds.
Value& Value::Add(std::string name, Value v) {
  return object_.emplace_back(json::Member{std::move(name), std::move(v)}).value;
}

const Value* Value::Find(std::string_view field) const noexcept { return Field(*this, field); }

std::string_view KindName(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  // Reached only if kind() holds a value outside the six enumerators.
  return "value";
}

// With value "number 300", type "uint8" and field "A.b" the message is "json: cannot unmarshal
// number 300 into Go struct field A.b of type uint8". The typed error also carries the three parts
// separately.
Error TypeError(std::string value, std::string_view type, std::string_view field) {
  std::string text = "json: cannot unmarshal " + value;
  if (field.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += field;
    text += " of type ";
  }
  text += type;
  return Error::Typed(UnmarshalTypeError{std::move(value), std::string(type), std::string(field)}, std::move(text));
}

Error TypeError(const Value& v, std::string_view type, std::string_view field) {
  return TypeError(std::string(KindName(v)), type, field);
}

// Arrays and objects compare through vector equality, which calls this operator on each element.
// Objects therefore compare in member order, so the same members in a different order are unequal.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.bool_ == b.bool_;
    case Value::Kind::Number:
    case Value::Kind::String: return a.text_ == b.text_;
    case Value::Kind::Array: return a.array_ == b.array_;
    case Value::Kind::Object: return a.object_ == b.object_;
  }
  return false;
}

namespace {

// Whether a number's text is an integer literal: an optional "-" and digits.
bool IntegerLiteral(std::string_view t, bool allow_sign) {
  // Fractions and exponents are not integer literals, so "1.0" and "1e3" fail integer decoding.
  // With allow_sign false, even "-0" fails.
  if (!t.empty() && t[0] == '-') {
    if (!allow_sign) return false;
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::int64_t> ToInt64(const Value& v, std::int64_t lo, std::int64_t hi, std::string_view type,
                             std::string_view field) {
  if (!v.is_number()) return Fail(TypeError(v, type, field));
  const std::string& t = v.text();
  std::int64_t x = 0;
  if (IntegerLiteral(t, true)) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    // from_chars fails for texts beyond int64, and lo and hi then narrow the range further. With
    // lo -128 and hi 127, the text "200" parses but is refused here.
    if (ec == std::errc() && end == t.data() + t.size() && x >= lo && x <= hi) return x;
  }
  // The error names the number by its literal text, e.g. "number 1.5" or "number 200".
  return Fail(TypeError("number " + t, type, field));
}

Result<std::uint64_t> ToUint64(const Value& v, std::uint64_t hi, std::string_view type, std::string_view field) {
  if (!v.is_number()) return Fail(TypeError(v, type, field));
  const std::string& t = v.text();
  std::uint64_t x = 0;
  if (IntegerLiteral(t, false)) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    if (ec == std::errc() && end == t.data() + t.size() && x <= hi) return x;
  }
  return Fail(TypeError("number " + t, type, field));
}

Result<double> ToDouble(const Value& v, std::string_view type, std::string_view field) {
  if (!v.is_number()) return Fail(TypeError(v, type, field));
  const std::string& t = v.text();
  double x = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  if (ec == std::errc() && end == t.data() + t.size()) return x;
  if (ec == std::errc::result_out_of_range) {
    // Too large fails (as Go's ParseFloat does); too small reads as the
    // nearest float, zero included.
    x = std::strtod(t.c_str(), nullptr);
    if (std::isfinite(x)) return x;
  }
  return Fail(TypeError("number " + t, type, field));
}

}  // namespace

Result<std::int64_t> Value::AsInt64() const {
  // The empty field selects the "into Go value of type" form of the error message.
  return ToInt64(*this, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "int64",
                 {});
}

Result<std::uint64_t> Value::AsUint64() const {
  return ToUint64(*this, std::numeric_limits<std::uint64_t>::max(), "uint64", {});
}

Result<double> Value::AsDouble() const { return ToDouble(*this, "float64", {}); }

// ---------------------------------------------------------------------------
// Member names

namespace {

// The next rune of s from i, folded; i moves past it.
char32_t NextFolded(std::string_view s, std::size_t& i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  // ASCII letters are folded to upper case by hand; other ASCII bytes are returned unchanged.
  if (c < 0x80) {
    i++;
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  }
  const DecodedRune d = DecodeRune(s.substr(i));
  i += static_cast<std::size_t>(d.size);
  // A non-ASCII rune is lowered and then raised through ICU, so runes with the same lower-case
  // form fold to the same value.
  return static_cast<char32_t>(u_toupper(u_tolower(static_cast<UChar32>(d.rune))));
}

}  // namespace

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // NextFolded moves i past the whole rune, so the loop steps rune by rune rather than byte by
  // byte.
  for (std::size_t i = 0; i < name.size();) AppendRune(out, NextFolded(name, i));
  return out;
}

bool FoldEqual(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  // Folded runes are compared one pair at a time, so "Ab" equals "aB". The final check makes a
  // prefix unequal: for "ab" against "abc", b is not used up.
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

const Value* Field(const Value& object, std::string_view field) noexcept {
  if (!object.is_object()) return nullptr;
  const auto& members = object.members();
  // The search runs from the last member backward, and a folded match counts as much as an exact
  // one. With members "Name":1 and "name":2, Field(o, "Name") returns 2.
  for (std::size_t i = members.size(); i-- > 0;) {
    if (members[i].name == field || FoldEqual(members[i].name, field)) return &members[i].value;
  }
  return nullptr;
}

// Each member goes to the field it names exactly, or else to the first field it matches
// case-folded. A later member overwrites an earlier match, so the last matching member wins. With
// fields {"ID","Id"}, a member "id" goes to "ID".
std::vector<const Value*> MatchFields(const Value& object, std::span<const std::string_view> fields) {
  // Fields that no member matches stay null, which the Decode functions treat as absent.
  std::vector<const Value*> out(fields.size(), nullptr);
  if (!object.is_object()) return out;
  for (const auto& m : object.members()) {
    std::size_t k = fields.size();
    for (std::size_t f = 0; f < fields.size(); f++) {
      if (fields[f] == m.name) {
        k = f;
        break;
      }
    }
    if (k == fields.size()) {
      for (std::size_t f = 0; f < fields.size(); f++) {
        if (FoldEqual(fields[f], m.name)) {
          k = f;
          break;
        }
      }
    }
    if (k < fields.size()) out[k] = &m.value;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Decoding into fields

Error DecodeSigned(const Value* v, std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view type,
                   std::string_view field) {
  // An absent or null member leaves out unchanged and is not an error.
  if (!v || v->is_null()) return {};
  auto x = ToInt64(*v, lo, hi, type, field);
  if (!x) return x.error();
  out = *x;
  return {};
}

Error DecodeUnsigned(const Value* v, std::uint64_t& out, std::uint64_t hi, std::string_view type,
                     std::string_view field) {
  if (!v || v->is_null()) return {};
  auto x = ToUint64(*v, hi, type, field);
  if (!x) return x.error();
  out = *x;
  return {};
}

Error Decode(const Value* v, bool& out, std::string_view field) {
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return TypeError(*v, "bool", field);
  out = v->bool_value();
  return {};
}

Error Decode(const Value* v, std::string& out, std::string_view field) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, "string", field);
  out = v->text();
  return {};
}

Error Decode(const Value* v, double& out, std::string_view field) {
  if (!v || v->is_null()) return {};
  auto x = ToDouble(*v, "float64", field);
  if (!x) return x.error();
  out = *x;
  return {};
}

Error Decode(const Value* v, float& out, std::string_view field) {
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return TypeError(*v, "float32", field);
  const std::string& t = v->text();
  float x = 0;
  // The text is parsed as a float directly, so the range checked is float's: "1e39" fails, while
  // "1e-50" falls through to strtof and reads as zero.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  if (ec == std::errc() && end == t.data() + t.size()) {
    out = x;
    return {};
  }
  if (ec == std::errc::result_out_of_range) {
    x = std::strtof(t.c_str(), nullptr);
    if (std::isfinite(x)) {
      out = x;
      return {};
    }
  }
  return TypeError("number " + t, "float32", field);
}

Error DecodeBytes(const Value* v, std::string& out, std::string_view field) {
  // An absent member leaves out as it is, but null clears it, unlike the other Decode functions,
  // which ignore null.
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_string()) return TypeError(*v, "[]uint8", field);
  // Base64 errors are returned unchanged, and out is left as it was.
  auto bytes = DecodeBase64(v->text());
  if (!bytes) return bytes.error();
  out = std::move(*bytes);
  return {};
}

}  // namespace quernhold::json
