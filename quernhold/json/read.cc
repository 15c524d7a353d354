// Reading: the validator, the parser into a document and the raw reader.
#include <cstring>
#include <string>

#include "quernhold/base/utf8.h"
#include "quernhold/json/json.h"
#include "quernhold/json/scan.h"

namespace quernhold::json {

using detail::Byte;
using detail::HexValue;
using detail::IsDigit;
using detail::SkipSpace;

// ---------------------------------------------------------------------------
// The fast scanner

const Byte* detail::ScanValue(const Byte* p, const Byte* end, int max_depth) noexcept {
  // One bit per open container: 1 for an object, 0 for an array.
  std::uint64_t kinds[(kMaxDepth + 63) / 64];
  // Counts open containers; at zero the scan is back at top level, so reaching a complete value
  // there ends the scan.
  int depth = 0;
  // Clamped so the bit array, sized for kMaxDepth, can never be indexed past its end whatever the
  // caller passes.
  if (max_depth > kMaxDepth) max_depth = kMaxDepth;

// Entered with p at a non-space byte or at end; every jump here skips white space first, except
// after an array comma, where the end check below catches running out.
value:
  if (p == end) return nullptr;
  switch (*p) {
    case '{':
      if (depth == max_depth) return nullptr;
      // A 64-bit word is cleared only when the first level that uses it is opened, e.g. depth 64
      // clears kinds[1] before setting bit 0 of it; lower words keep the kinds of the still-open
      // outer levels.
      if ((depth & 63) == 0) kinds[depth >> 6] = 0;
      kinds[depth >> 6] |= std::uint64_t{1} << (depth & 63);
      depth++;
      p = SkipSpace(p + 1, end);
      if (p == end) return nullptr;
      if (*p == '}') {
        ++p;
        depth--;
        goto after;
      }
      goto key;
    case '[':
      if (depth == max_depth) return nullptr;
      if ((depth & 63) == 0) kinds[depth >> 6] = 0;
      // Clearing the bit marks this level as an array; the word was zeroed above if this is its
      // first level.
      kinds[depth >> 6] &= ~(std::uint64_t{1} << (depth & 63));
      depth++;
      p = SkipSpace(p + 1, end);
      if (p == end) return nullptr;
      if (*p == ']') {
        ++p;
        depth--;
        goto after;
      }
      // A non-empty array starts straight with its first element; p already sits past the white
      // space.
      goto value;
    case '"':
      p = detail::ScanString(p + 1, end);
      if (!p) return nullptr;
      goto after;
    case 't':
      if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return nullptr;
      p += 4;
      goto after;
    case 'f':
      if (end - p < 5 || std::memcmp(p, "false", 5) != 0) return nullptr;
      p += 5;
      goto after;
    case 'n':
      if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return nullptr;
      p += 4;
      goto after;
    default:
      if (*p != '-' && !IsDigit(*p)) return nullptr;
      p = detail::ScanNumber(p, end);
      if (!p) return nullptr;
      goto after;
  }

// Reached from a fresh '{' or after a comma in an object, with p already checked against end.
key:  // p at a non-space byte where a member's name begins
  if (*p != '"') return nullptr;
  p = detail::ScanString(p + 1, end);
  if (!p) return nullptr;
  p = SkipSpace(p, end);
  if (p == end || *p != ':') return nullptr;
  p = SkipSpace(p + 1, end);
  goto value;

after:  // just past a complete value
  // At top level the scan stops right after the value: trailing white space or garbage is left for
  // the caller.
  if (depth == 0) return p;
  p = SkipSpace(p, end);
  if (p == end) return nullptr;
  // Reads the kind of the innermost open container, e.g. at depth 3 bit 2 of kinds[0], to decide
  // whether '}' or ']' closes it and whether a comma leads to a key or a value.
  if ((kinds[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1) {
    if (*p == ',') {
      p = SkipSpace(p + 1, end);
      if (p == end) return nullptr;
      goto key;
    }
    if (*p != '}') return nullptr;
  } else {
    if (*p == ',') {
      p = SkipSpace(p + 1, end);
      goto value;
    }
    if (*p != ']') return nullptr;
  }
  ++p;
  depth--;
  goto after;
}

// True only when the whole text is one value with nothing but white space around it.
bool Valid(std::string_view text) noexcept {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* end = p + text.size();
  p = SkipSpace(p, end);
  if (p == end) return false;
  // Most field values are one string or one number: no container to track.
  if (*p == '"') {
    p = detail::ScanString(p + 1, end);
  } else if (*p == '-' || IsDigit(*p)) {
    p = detail::ScanNumber(p, end);
  } else {
    // Containers and the literals true, false and null all go through the full scanner.
    p = detail::ScanValue(p, end, kMaxDepth);
  }
  if (!p) return false;
  // Whichever path was taken stopped right after the value, so only white space may follow.
  return SkipSpace(p, end) == end;
}

// ---------------------------------------------------------------------------
// The parser: the same grammar with Go's error texts, building a document.

namespace {

// A byte as Go's scanner names it in its errors: 'x', '\n', '\x01', '"'.
std::string QuoteChar(Byte c) {
  // The two quote bytes get fixed spellings: a single quote is escaped inside the quotes, a double
  // quote is not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      // Go converts the byte to the rune of the same number before quoting.
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else if (IsPrintRune(c)) {
        AppendRune(s, c);
      } else {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      }
    }
  }
  s += '\'';
  return s;
}

// Decodes the body of a well-formed string token (between the quotes) as Go's
// decoder does: escapes resolved, surrogate pairs joined, a lone surrogate
// and each byte that is not valid UTF-8 turned into U+FFFD.
void DecodeBody(const Byte* p, const Byte* end, std::string& out) {
  // Loops until the body is used up, copying plain runs whole and handling one non-ASCII sequence
  // or one escape per round.
  while (p < end) {
    const Byte* run = p;
    while (p < end && *p != '\\' && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (*p >= 0x80) {
      const DecodedRune d =
          DecodeRune(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
      // An invalid byte becomes the three-byte UTF-8 for U+FFFD and only that one byte is skipped,
      // so decoding picks up again at the next byte.
      if (d.rune == kRuneError && d.size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(d.size));
      }
      p += d.size;
      continue;
    }
    // A backslash: the scanner checked the escape.
    const Byte e = p[1];
    p += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto u4 = [](const Byte* q) {
          return static_cast<char32_t>(HexValue(q[0]) << 12 | HexValue(q[1]) << 8 | HexValue(q[2]) << 4 | HexValue(q[3]));
        };
        char32_t r = u4(p);
        p += 4;
        if (r >= 0xD800 && r < 0xE000) {
          if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && HexValue(p[2]) >= 0 &&
              HexValue(p[3]) >= 0 && HexValue(p[4]) >= 0 && HexValue(p[5]) >= 0) {
            const char32_t r2 = u4(p + 2);
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
              p += 6;
              break;
            }
          }
          // A lone half becomes U+FFFD; when the next escape was not a low half it is not consumed
          // and is decoded on the next round.
          r = kRuneError;
        }
        AppendRune(out, r);
        break;
      }
      default:  // " \ /
        out += static_cast<char>(e);
    }
  }
}

class Parser {
 public:
  // pos is a byte offset into text; offsets in error texts stay counted from the start of text,
  // not from pos.
  Parser(std::string_view text, std::size_t pos) noexcept
      : begin_(reinterpret_cast<const Byte*>(text.data())),
        p_(begin_ + pos),
        end_(begin_ + text.size()) {}

  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

  // One value, white space before it skipped; p_ ends just past it.
  Result<Value> ParseValue() {
    // slot points where the next value is stored and stack holds the open containers, innermost
    // last; only the innermost container gains elements, so outer containers and slot stay in
    // place until popped.
    Value root;
    Value* slot = &root;
    std::vector<Value*> stack;

  value:
    p_ = SkipSpace(p_, end_);
    if (p_ == end_) return Fail(Eof());
    switch (*p_) {
      case '{':
        // The same depth limit as the scanner, so both accept and reject the same nesting.
        if (stack.size() == static_cast<std::size_t>(kMaxDepth)) return Fail(Depth());
        *slot = Value::Object();
        stack.push_back(slot);
        p_ = SkipSpace(p_ + 1, end_);
        if (p_ == end_) return Fail(Eof());
        if (*p_ == '}') {
          ++p_;
          stack.pop_back();
          goto after;
        }
        goto key;
      case '[':
        if (stack.size() == static_cast<std::size_t>(kMaxDepth)) return Fail(Depth());
        *slot = Value::Array();
        stack.push_back(slot);
        p_ = SkipSpace(p_ + 1, end_);
        if (p_ == end_) return Fail(Eof());
        if (*p_ == ']') {
          ++p_;
          stack.pop_back();
          goto after;
        }
        // The first element is created empty and filled when the value below is parsed.
        slot = &slot->elements().emplace_back();
        goto value;
      case '"': {
        std::string s;
        if (Error err = String(s)) return Fail(std::move(err));
        *slot = Value::String(std::move(s));
        goto after;
      }
      case 't':
      case 'f':
      case 'n':
        if (Error err = Literal(*slot)) return Fail(std::move(err));
        goto after;
      default: {
        if (*p_ != '-' && !IsDigit(*p_)) return Fail(Invalid("looking for beginning of value"));
        const Byte* start = p_;
        if (Error err = Number()) return Fail(std::move(err));
        auto v = Value::Number(std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start)));
        *slot = std::move(*v);
        goto after;
      }
    }

  key:  // p_ at a non-space byte where a member's name begins
    if (*p_ != '"') return Fail(Invalid("looking for beginning of object key string"));
    {
      std::string name;
      if (Error err = String(name)) return Fail(std::move(err));
      p_ = SkipSpace(p_, end_);
      if (p_ == end_) return Fail(Eof());
      if (*p_ != ':') return Fail(Invalid("after object key"));
      ++p_;
      // The member is added with a null value first and slot points at it, so the value that
      // follows is written in place.
      slot = &stack.back()->Add(std::move(name), Value());
    }
    goto value;

  after:
    // The stack is empty only once root is complete; p_ is left just past it for the caller.
    if (stack.empty()) return root;
    p_ = SkipSpace(p_, end_);
    if (p_ == end_) return Fail(Eof());
    if (stack.back()->is_object()) {
      if (*p_ == ',') {
        p_ = SkipSpace(p_ + 1, end_);
        if (p_ == end_) return Fail(Eof());
        goto key;
      }
      if (*p_ != '}') return Fail(Invalid("after object key:value pair"));
    } else {
      if (*p_ == ',') {
        ++p_;
        // Each further element is appended before its value is parsed, exactly as for the first
        // one.
        slot = &stack.back()->elements().emplace_back();
        goto value;
      }
      if (*p_ != ']') return Fail(Invalid("after array element"));
    }
    ++p_;
    stack.pop_back();
    goto after;
  }

  // p_ at an opening quote: decodes the string into out.
  Error String(std::string& out) {
    // start marks the first byte of the body; the loop only checks the grammar and decoding
    // happens after the closing quote is found.
    const Byte* start = ++p_;
    for (;;) {
      // Any stopping byte that is not a quote or a control byte is handled below as the backslash
      // of an escape.
      p_ = detail::SkipPlain(p_, end_);
      if (p_ == end_) return Eof();
      const Byte c = *p_;
      if (c == '"') break;
      if (c < 0x20) return Invalid("in string literal");
      // A backslash as the last byte of the input is reported as running out of input, not as a
      // bad escape.
      if (++p_ == end_) return Eof();
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; i++, ++p_) {
            if (p_ == end_) return Eof();
            if (HexValue(*p_) < 0) return Invalid("in \\u hexadecimal character escape");
          }
          break;
        default:
          return Invalid("in string escape code");
      }
    }
    // The raw length is only a starting size: escapes shrink the text, but each invalid byte grows
    // to three bytes of U+FFFD.
    out.reserve(static_cast<std::size_t>(p_ - start));
    DecodeBody(start, p_, out);
    // Steps over the closing quote so p_ ends just past the token.
    ++p_;
    return {};
  }

  Error Eof() const { return Syntax("unexpected end of JSON input"); }

  // "invalid character 'x' <context>" at the current byte.
  Error Invalid(std::string_view context) const {
    // p_ must point at a byte, not at end, because that byte is quoted into the text.
    std::string text = "invalid character " + QuoteChar(*p_) + " ";
    text += context;
    return Syntax(std::move(text));
  }

 private:
  // Adds the offset of p_ to the text and also stores it in the typed error, e.g. "invalid
  // character 'x' looking for beginning of value at offset 3".
  Error Syntax(std::string text) const {
    const std::size_t at = offset();
    text += " at offset " + std::to_string(at);
    return Error::Typed(SyntaxError{at}, std::move(text));
  }

  Error Depth() const { return Syntax("exceeded max depth of " + std::to_string(kMaxDepth)); }

  Error Literal(Value& slot) {
    // The first byte already chose the word; only the bytes after it are compared.
    std::string_view word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
    ++p_;
    for (std::size_t i = 1; i < word.size(); i++, ++p_) {
      if (p_ == end_) return Eof();
      // A mismatch names both bytes, e.g. "trux" gives "invalid character 'x' in literal true
      // (expecting 'e')".
      if (*p_ != static_cast<Byte>(word[i])) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting ";
        context += QuoteChar(static_cast<Byte>(word[i]));
        context += ")";
        return Invalid(context);
      }
    }
    slot = word == "null" ? Value() : Value::Bool(word == "true");
    return {};
  }

  // Only checks the grammar and moves p_ past the number; the caller takes the text between start
  // and p_.
  Error Number() {
    if (*p_ == '-') {
      if (++p_ == end_) return Eof();
      if (!IsDigit(*p_)) return Invalid("in numeric literal");
    }
    // A leading zero is one digit, so in "01" the number ends after the 0 and the 1 is rejected by
    // whatever expects the next token.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      if (++p_ == end_) return Eof();
      if (!IsDigit(*p_)) return Invalid("after decimal point in numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      if (++p_ == end_) return Eof();
      if (*p_ == '+' || *p_ == '-') {
        // A sign must still be followed by a digit, checked just below.
        if (++p_ == end_) return Eof();
      }
      if (!IsDigit(*p_)) return Invalid("in exponent of numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return {};
  }

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
};

}  // namespace

// Parses one value and then allows only white space after it.
Result<Value> Parse(std::string_view text) {
  Parser parser(text, 0);
  auto v = parser.ParseValue();
  if (!v) return v;
  Reader rest(text.substr(parser.offset()));
  if (!rest.AtEnd()) {
    // A fresh parser at the absolute offset of the stray byte makes the error quote that byte and
    // its offset.
    Parser at(text, parser.offset() + rest.offset());
    return Fail(at.Invalid("after top-level value"));
  }
  return v;
}

// The token must be exactly one string: no white space before it and nothing after its closing
// quote.
Result<std::string> Unquote(std::string_view token) {
  // Empty input is reported as running out of input before any byte can be quoted.
  if (token.empty()) return Fail(Parser(token, 0).Eof());
  Parser parser(token, 0);
  if (token[0] != '"') return Fail(parser.Invalid("looking for beginning of string"));
  std::string out;
  if (Error err = parser.String(out)) return Fail(std::move(err));
  if (parser.offset() != token.size()) {
    return Fail(Parser(token, parser.offset()).Invalid("after string"));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The raw reader

bool Reader::AtEnd() noexcept {
  while (pos_ < text_.size() && detail::IsSpace(static_cast<Byte>(text_[pos_]))) pos_++;
  // Skips white space and moves pos_ past it, so checking for the end also advances the reader.
  return pos_ == text_.size();
}

// Returns '\0' at the end, after skipping white space like AtEnd.
char Reader::Peek() noexcept { return AtEnd() ? '\0' : text_[pos_]; }

bool Reader::Consume(char c) noexcept {
  if (AtEnd() || text_[pos_] != c) return false;
  pos_++;
  return true;
}

// Returns the undecoded text of the next value, a view into the reader's own text.
Result<std::string_view> Reader::RawValue() {
  // Called only to skip white space before the value.
  AtEnd();
  const Byte* begin = reinterpret_cast<const Byte*>(text_.data());
  // The fast scan decides; the slower parser runs only on failure to produce an error text that
  // names the bad byte.
  const Byte* end = detail::ScanValue(begin + pos_, begin + text_.size(), kMaxDepth);
  if (!end) {
    // Find what is wrong, with the parser's texts.
    Parser parser(text_, pos_);
    auto v = parser.ParseValue();
    if (!v) return Fail(v.error());
    return Fail(Error::New("json: scanner and parser disagree"));  // not reached
  }
  const std::size_t start = pos_;
  // Moves past the value; white space after it is left for the next call.
  pos_ = static_cast<std::size_t>(end - begin);
  return text_.substr(start, pos_ - start);
}

Result<std::string_view> Reader::RawString() {
  // Checks first so the parser below is never asked to quote a byte past the end.
  if (AtEnd()) return Fail(Parser(text_, pos_).Eof());
  if (text_[pos_] != '"') return Fail(Parser(text_, pos_).Invalid("looking for beginning of string"));
  const Byte* begin = reinterpret_cast<const Byte*>(text_.data());
  // Scanning starts after the opening quote, and the view returned still includes both quotes.
  const Byte* end = detail::ScanString(begin + pos_ + 1, begin + text_.size());
  if (!end) {
    std::string ignored;
    Parser parser(text_, pos_);
    if (Error err = parser.String(ignored)) return Fail(std::move(err));
    return Fail(Error::New("json: scanner and parser disagree"));  // not reached
  }
  const std::size_t start = pos_;
  pos_ = static_cast<std::size_t>(end - begin);
  return text_.substr(start, pos_ - start);
}

// Unlike RawString, decodes escapes and invalid bytes into a new string.
Result<std::string> Reader::String() {
  if (AtEnd()) return Fail(Parser(text_, pos_).Eof());
  Parser parser(text_, pos_);
  if (text_[pos_] != '"') return Fail(parser.Invalid("looking for beginning of string"));
  std::string out;
  if (Error err = parser.String(out)) return Fail(std::move(err));
  // Takes the parser's position so the reader continues right after the closing quote.
  pos_ = parser.offset();
  return out;
}

// Splits one object into decoded names and raw value texts, in the order they appear; a repeated
// name gives one member per occurrence.
Result<std::vector<RawMember>> RawMembers(std::string_view object_text) {
  Reader r(object_text);
  // At the end of input the error is Eof, since there is no byte to quote.
  auto invalid = [&](std::string_view context) {
    if (r.AtEnd()) return Parser(object_text, r.offset()).Eof();
    return Parser(object_text, r.offset()).Invalid(context);
  };
  if (!r.Consume('{')) return Fail(invalid("looking for beginning of object"));
  std::vector<RawMember> members;
  if (!r.Consume('}')) {
    for (;;) {
      // Peek has skipped white space, so this byte is the first of the key or of whatever stands
      // in its place.
      if (r.Peek() != '"') return Fail(invalid("looking for beginning of object key string"));
      auto name = r.String();
      if (!name) return Fail(name.error());
      if (!r.Consume(':')) return Fail(invalid("after object key"));
      auto value = r.RawValue();
      if (!value) return Fail(value.error());
      members.push_back({std::move(*name), *value});
      if (r.Consume(',')) continue;
      if (r.Consume('}')) break;
      return Fail(invalid("after object key:value pair"));
    }
  }
  // Only white space may follow the closing brace.
  if (!r.AtEnd()) return Fail(invalid("after top-level value"));
  return members;
}

}  // namespace quernhold::json
