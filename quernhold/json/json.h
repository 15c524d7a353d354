// JSON as the whole system reads and writes it: one writer, one reader and
// one validator, with the settings of Go's encoding/json that the system's
// formats are defined by. Public: engine codecs read and write these values.
//
// Writing (the settings every JSON text of the system shares):
// compact; strings escape ", \ and the control characters (\b \t \n \f \r as
// short escapes, the others as \u00xx with lower-case hex), <, > and & as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and replace each
// byte that is not valid UTF-8 by "\ufffd"; floats in Go's form (1e+21,
// 1e-7, 0.000001, -0), NaN and infinities refused; byte strings as padded
// standard base64; absent lists and maps as null; map members in ascending
// byte order of their names; record fields in the order the caller writes
// them.
//
// Reading: RFC 8259 as Go accepts it. Strings may hold any byte at or above
// 0x20; decoding one replaces every byte that is not valid UTF-8, and every
// lone surrogate escape, by U+FFFD (Go's decoder does the same). Nesting
// deeper than 10,000 is refused, as is anything but white space after the
// value. Numbers keep their source text; the accessors convert with range
// checks, and an integer takes only an integer literal. A record's field
// takes the member named exactly as the field, else one whose name equals it
// without regard to letter case (Go's folding); a repeated member stands, the
// last one winning; members that name no field are ignored.
//
// Valid has Go's json.Valid rules (no UTF-8 check inside strings) and is a
// hand-written scanner that allocates nothing: the log path calls it on every
// field value.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"

namespace quernhold::json {

// Nesting deeper than this (arrays and objects inside each other) is refused
// by every reader here, Valid included, as Go's scanner refuses it.
inline constexpr int kMaxDepth = 10000;

// ---------------------------------------------------------------------------
// Errors

// A text that is not JSON: the record carried by Parse's and the raw
// reader's errors. Offset is the byte at which reading stopped.
struct SyntaxError {
  std::size_t offset = 0;
};

// A JSON value of the wrong kind or out of range for the field that takes it
// ("json: cannot unmarshal number 300 into Go value of type int8").
struct UnmarshalTypeError {
  std::string value;  // "string", "number 1.5", "bool", "array", "object"
  std::string type;   // the Go name of the field's type: "int64", "string"
  std::string field;  // the field's path when the caller named it
};

// The error of a JSON value that a Go type does not take, carrying an
// UnmarshalTypeError: "json: cannot unmarshal <value> into Go struct field
// <field> of type <type>", or "... into Go value of type <type>" when no
// field is named. `value` is what Go calls the value: a kind's name, or
// "number <text>" for a number out of the type's range.
Error TypeError(std::string value, std::string_view type, std::string_view field = {});

// NaN and the infinities, which JSON cannot hold: "json: unsupported value: NaN".
struct UnsupportedValueError {
  std::string value;
};

// ---------------------------------------------------------------------------
// The document model

struct Member;

// One JSON value. Cheap to build and to move; copies are deep.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() noexcept = default;  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value Null() noexcept;
  static Value Bool(bool b);
  // A number from its JSON text; refused unless the text is one JSON number.
  static Result<Value> Number(std::string_view text);
  static Value Int(std::int64_t v);
  static Value Uint(std::uint64_t v);
  // A float in the writer's form; NaN and infinities are refused.
  static Result<Value> Float(double v);
  // A string of bytes (the writer replaces invalid UTF-8 when it writes it).
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_number() const noexcept { return kind_ == Kind::Number; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // The boolean (false unless a Bool).
  bool bool_value() const noexcept { return bool_; }
  // A number's exact source text, or a string's bytes; empty otherwise.
  const std::string& text() const noexcept { return text_; }

  // A number converted: only an integer literal in the type's range for the
  // integers (so 1.0, 1e3 and 300 for an int8 are refused), any number whose
  // magnitude a double holds for AsDouble. Anything else fails with an
  // UnmarshalTypeError record.
  Result<std::int64_t> AsInt64() const;
  Result<std::uint64_t> AsUint64() const;
  Result<double> AsDouble() const;

  // An array's elements, in order.
  const std::vector<Value>& elements() const noexcept { return array_; }
  std::vector<Value>& elements() noexcept { return array_; }
  // An object's members, in document order, repeated names kept.
  const std::vector<Member>& members() const noexcept;
  std::vector<Member>& members() noexcept;
  // Elements of an array, members of an object, 0 otherwise.
  std::size_t size() const noexcept;

  // Appends to an array / an object (the value must be one).
  Value& Push(Value v);
  Value& Add(std::string name, Value v);

  // The value of the member that a field of this name takes (Field below),
  // or null when there is none or this is not an object.
  const Value* Find(std::string_view field) const noexcept;

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> array_;
  std::vector<Member> object_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete: a null builds an empty member list.
inline Value Value::Null() noexcept { return Value(); }
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline const std::vector<Member>& Value::members() const noexcept { return object_; }
inline std::vector<Member>& Value::members() noexcept { return object_; }
inline std::size_t Value::size() const noexcept {
  return kind_ == Kind::Array ? array_.size() : kind_ == Kind::Object ? object_.size() : 0;
}

// What Go's decoder calls a value of this kind (TypeError's value): "null",
// "bool", "number", "string", "array" or "object".
std::string_view KindName(const Value& v) noexcept;
// TypeError of a value of the wrong kind: its KindName.
Error TypeError(const Value& v, std::string_view type, std::string_view field = {});

// ---------------------------------------------------------------------------
// Reading

// One JSON text into a document: a single value with white space around it.
// Errors carry a SyntaxError record; their texts name the byte offset
// ("invalid character 'x' looking for beginning of value at offset 3").
Result<Value> Parse(std::string_view text);

// Whether text is one JSON value with white space around it, by Go's
// json.Valid: strings are not checked for UTF-8; nesting is bounded as above.
bool Valid(std::string_view text) noexcept;

// The decoded bytes of one JSON string token (quotes included, nothing
// around it), as Go's decoder gives them.
Result<std::string> Unquote(std::string_view token);

// Go's case folding of member names: ASCII letters upper-cased, any other
// rune mapped to upper(lower(r)), bytes that are not UTF-8 to U+FFFD.
std::string FoldName(std::string_view name);
// FoldName(a) == FoldName(b), without allocating.
bool FoldEqual(std::string_view a, std::string_view b) noexcept;

// The member of object whose value a record field named `field` takes: among
// the members whose name equals field exactly or FoldEqual to it, the last
// one. Null when object is not an object or has no such member. When several
// fields of one record fold to the same name, use MatchFields. (One corner
// differs from Go: Go's decoder skips a null for a field of a plain type, so
// {"n":1,"n":null} leaves 1 there, where Decode of the last member, null,
// leaves the field as it was before.)
const Value* Field(const Value& object, std::string_view field) noexcept;

// Go's matching for a whole record: each member goes to the field of exactly
// its name, else to the first field (in the order given) that FoldEqual its
// name, else nowhere; result[i] is the last member that went to fields[i], or
// null.
std::vector<const Value*> MatchFields(const Value& object, std::span<const std::string_view> fields);

// Decoding a field's value (null when the member is absent) the way Go's
// decoder stores into a field of that type: an absent member or a JSON null
// leave `out` unchanged; a value of another kind, or a number out of range or
// not an integer literal for an integer, fails with an UnmarshalTypeError
// ("json: cannot unmarshal string into Go struct field Manifest.format of
// type int64" when `field` names it, "... into Go value of type ..." when
// not).
Error Decode(const Value* v, bool& out, std::string_view field = {});
Error Decode(const Value* v, std::string& out, std::string_view field = {});
Error Decode(const Value* v, double& out, std::string_view field = {});
Error Decode(const Value* v, float& out, std::string_view field = {});
// Padded standard base64 in a JSON string, into bytes; a JSON null empties
// `out` (Go sets a byte slice to nil), an absent member leaves it.
Error DecodeBytes(const Value* v, std::string& out, std::string_view field = {});

// Implementation of the integer Decode.
Error DecodeSigned(const Value* v, std::int64_t& out, std::int64_t lo, std::int64_t hi,
                   std::string_view type, std::string_view field);
Error DecodeUnsigned(const Value* v, std::uint64_t& out, std::uint64_t hi, std::string_view type,
                     std::string_view field);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
Error Decode(const Value* v, T& out, std::string_view field = {}) {
  constexpr std::string_view type = GoSizedIntName<T>();
  if constexpr (std::is_signed_v<T>) {
    std::int64_t x = out;
    Error err = DecodeSigned(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type, field);
    if (!err) out = static_cast<T>(x);
    return err;
  } else {
    std::uint64_t x = out;
    Error err = DecodeUnsigned(v, x, std::numeric_limits<T>::max(), type, field);
    if (!err) out = static_cast<T>(x);
    return err;
  }
}

// A reader of raw tokens over one text, for code that walks a JSON text
// without building a document (the records engine's exactFields, the
// redactor's rewrite, the agent's raw "id"). Every method skips white space
// first. Nothing is copied but decoded strings.
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // The byte offset of the next unread byte.
  std::size_t offset() const noexcept { return pos_; }
  // The text not read yet.
  std::string_view rest() const noexcept { return text_.substr(pos_); }
  // After white space: whether the text is at its end.
  bool AtEnd() noexcept;
  // After white space: the next byte, or '\0' at the end.
  char Peek() noexcept;
  // After white space: consumes c when it is next.
  bool Consume(char c) noexcept;
  // After white space: one complete JSON value, its exact text.
  Result<std::string_view> RawValue();
  // After white space: one string token, decoded as Unquote does.
  Result<std::string> String();
  // After white space: one string token, its raw text with the quotes.
  Result<std::string_view> RawString();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// One member read raw: the decoded name and the value's exact text.
struct RawMember {
  std::string name;
  std::string_view value;
};

// The members of one JSON object text, in order (repeated names kept), each
// value as its exact raw text; the object must be the whole text apart from
// white space.
Result<std::vector<RawMember>> RawMembers(std::string_view object_text);

// ---------------------------------------------------------------------------
// Writing

// A JSON string with the shared settings (see the top of this file).
void AppendString(std::string& out, std::string_view s);
// The same as the log records' writer wants it: <, > and & kept, a byte that
// is not valid UTF-8 written as U+FFFD in UTF-8 rather than as an escape;
// the rest as AppendString.
void AppendLogString(std::string& out, std::string_view s);

void AppendNull(std::string& out);
void AppendBool(std::string& out, bool b);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
// A 64-bit float in Go's encoding/json form: the shortest digits that read
// back the same, plain unless the magnitude is below 1e-6 or at least 1e21,
// then in exponent form with at least one exponent digit after a "-" sign and
// two after "+" (1e-7, 1e+21). NaN and infinities write nothing and fail with
// an UnsupportedValueError ("json: unsupported value: NaN").
Error AppendFloat(std::string& out, double v);
// The same for a 32-bit float (shortest float32 digits).
Error AppendFloat32(std::string& out, float v);
// Bytes as a JSON string of padded standard base64.
void AppendBytes(std::string& out, std::string_view bytes);
// A whole document, compactly: members in their order, numbers as their text.
void Append(std::string& out, const Value& v);
std::string Write(const Value& v);

// A list: `null` when absent (a null pointer), else "[" the elements written
// by write(out, element) "," between "]".
template <class List, class F>
void AppendList(std::string& out, const List* list, F&& write) {
  if (!list) return AppendNull(out);
  out += '[';
  bool first = true;
  for (const auto& e : *list) {
    if (!first) out += ',';
    first = false;
    write(out, e);
  }
  out += ']';
}

// A map with string keys: `null` when absent, else an object whose members
// come in ascending byte order of their names, each value written by
// write(out, value).
template <class Map, class F>
void AppendMap(std::string& out, const Map* map, F&& write) {
  if (!map) return AppendNull(out);
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map->size());
  for (const auto& e : *map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  out += '{';
  bool first = true;
  for (const auto* e : entries) {
    if (!first) out += ',';
    first = false;
    AppendString(out, e->first);
    out += ':';
    write(out, e->second);
  }
  out += '}';
}

// A record written field by field in the caller's order, straight into out:
//   ObjectWriter w(out);
//   w.String("name", name).Int("size", size);
//   if (Error err = w.Close()) ...
// The first failure (a float JSON cannot hold) is kept and returned by Close;
// the text written is then not to be used.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the member's name and colon; the caller appends the value to out().
  ObjectWriter& Key(std::string_view name);
  ObjectWriter& String(std::string_view name, std::string_view v) { return Key(name), AppendString(out_, v), *this; }
  ObjectWriter& Int(std::string_view name, std::int64_t v) { return Key(name), AppendInt(out_, v), *this; }
  ObjectWriter& Uint(std::string_view name, std::uint64_t v) { return Key(name), AppendUint(out_, v), *this; }
  ObjectWriter& Bool(std::string_view name, bool v) { return Key(name), AppendBool(out_, v), *this; }
  ObjectWriter& Null(std::string_view name) { return Key(name), AppendNull(out_), *this; }
  ObjectWriter& Float(std::string_view name, double v);
  ObjectWriter& Bytes(std::string_view name, std::string_view v) { return Key(name), AppendBytes(out_, v), *this; }
  ObjectWriter& Value(std::string_view name, const json::Value& v) { return Key(name), Append(out_, v), *this; }
  // A JSON text the caller vouches for, copied as it is.
  ObjectWriter& Raw(std::string_view name, std::string_view json) { return Key(name), out_ += json, *this; }
  // Records a failure of a value the caller wrote itself.
  ObjectWriter& Fail(Error err);

  std::string& out() noexcept { return out_; }
  // Writes "}"; returns the first failure, if any.
  Error Close();

 private:
  std::string& out_;
  bool first_ = true;
  bool closed_ = false;
  Error err_;
};

// A list written element by element, straight into out.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) { out_ += '['; }
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  // Writes the separator; the caller appends the element to out().
  ArrayWriter& Next();
  ArrayWriter& String(std::string_view v) { return Next(), AppendString(out_, v), *this; }
  ArrayWriter& Int(std::int64_t v) { return Next(), AppendInt(out_, v), *this; }
  ArrayWriter& Uint(std::uint64_t v) { return Next(), AppendUint(out_, v), *this; }
  ArrayWriter& Bool(bool v) { return Next(), AppendBool(out_, v), *this; }
  ArrayWriter& Null() { return Next(), AppendNull(out_), *this; }
  ArrayWriter& Float(double v);
  ArrayWriter& Bytes(std::string_view v) { return Next(), AppendBytes(out_, v), *this; }
  ArrayWriter& Value(const json::Value& v) { return Next(), Append(out_, v), *this; }
  ArrayWriter& Raw(std::string_view json) { return Next(), out_ += json, *this; }
  ArrayWriter& Fail(Error err);

  std::string& out() noexcept { return out_; }
  Error Close();

 private:
  std::string& out_;
  bool first_ = true;
  bool closed_ = false;
  Error err_;
};

// Go's json.Indent: the JSON text re-laid with each element and member on a
// line of its own, starting with prefix and one indent per level, ": "
// between a name and its value, empty arrays and objects as [] and {}. The
// text does not begin with prefix and gets no line break at its end. White
// space outside strings is dropped. A text that is not valid JSON appends
// nothing and fails with a SyntaxError record.
Error AppendIndent(std::string& out, std::string_view json, std::string_view prefix, std::string_view indent);
// A document written indented (as Go's MarshalIndent).
void AppendIndented(std::string& out, const Value& v, std::string_view prefix, std::string_view indent);

// ---------------------------------------------------------------------------
// Base64, padded standard alphabet (what Go's encoding/json uses for bytes)

void AppendBase64(std::string& out, std::string_view bytes);
// Go's base64.StdEncoding: padding required, line breaks (\r, \n) ignored,
// bits past the last byte not checked. Fails with "illegal base64 data at
// input byte N".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quernhold::json
