// Writing: strings, numbers, documents, indentation and base64.
#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "quernhold/base/utf8.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/json/json.h"
#include "quernhold/json/scan.h"

namespace quernhold::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are: everything from the blank on but the
// quote and the backslash, and for the shared settings not <, > and & either.
constexpr std::array<bool, 128> SafeSet(bool html) {
  // Bytes below the blank stay false, so control characters are always escaped in both tables.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  if (html) {
    t['<'] = false;
    t['>'] = false;
    t['&'] = false;
  }
  return t;
}
constexpr auto kHTMLSafe = SafeSet(true);
constexpr auto kLogSafe = SafeSet(false);

template <bool kHTML>
void AppendQuoted(std::string& out, std::string_view s) {
  constexpr const auto& safe = kHTML ? kHTMLSafe : kLogSafe;
  // The reserve covers the case where nothing is escaped: the body plus two quotes.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // start marks the first byte not yet copied. Plain bytes are copied in runs at each escape and
  // at the end, not one at a time.
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
#if defined(__SSE2__)
    // Skip 16 plain ASCII bytes at a time.
    while (n - i >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // Signed: below the blank, or 0x80 and above.
      __m128i stop = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
      if constexpr (kHTML) {
        stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
        stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
        stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
      }
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        // Bit k of the mask comes from byte k, so the lowest set bit is the first byte in the
        // block that needs handling.
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
    // The block loop may have consumed every byte. Fewer than 16 left and no stop byte leaves i
    // short of n for the byte-wise path.
    if (i == n) break;
#endif
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (safe[c]) {
        i++;
        continue;
      }
      // The pending plain run is flushed before the escape is written.
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control characters, and <, > and & under kHTML
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // A byte the decoder cannot start a rune with is replaced by U+FFFD: escaped under kHTML, raw
    // UTF-8 otherwise. A correctly encoded U+FFFD in the input has size 3 and passes through.
    if (d.rune == kRuneError && d.size == 1) {
      out.append(s.data() + start, i - start);
      out += kHTML ? "\\ufffd" : "\xEF\xBF\xBD";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped in both modes.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<std::size_t>(d.size);
      start = i;
      continue;
    }
    i += static_cast<std::size_t>(d.size);
  }
  // The tail after the last escape, or the whole string if none, is copied here.
  out.append(s.data() + start, n - start);
  out += '"';
}

Error Unsupported(double v) {
  std::string text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
  return Error::Typed(UnsupportedValueError{text}, "json: unsupported value: " + text);
}

// Go's clean-up of an exponent: e-07 becomes e-7 (e+21 stays).
void TrimExponent(std::string& out) {
  const std::size_t n = out.size();
  // to_chars writes at least two exponent digits, so "1e-07" becomes "1e-7". Three-digit exponents
  // such as "1e-100" have '-' four from the end and stay. Positive exponents here are at least 21
  // and never carry a leading zero.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
}

// Go's strconv.AppendFloat with precision -1: the shortest digits that read
// back the same, laid out plain ('f') or with an exponent ('e'). The digits
// come from to_chars' shortest scientific form; the plain layout is ours,
// since to_chars' fixed form prints every digit of large values exactly
// (999999999999998951424 where Go writes 999999999999999000000).
template <class F>
Error AppendFloatOf(std::string& out, F v, F small, F large) {
  if (!std::isfinite(v)) return Unsupported(static_cast<double>(v));
  const F a = std::fabs(v);
  // Zero is always plain. Otherwise the exponent form is used below 1e-6 or from 1e21 on, so 1e21
  // writes "1e+21", 1e-7 writes "1e-7" and 123456 writes "123456".
  const bool exponent = a != 0 && (a < small || a >= large);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (exponent) {
    out.append(buf, r.ptr);
    TrimExponent(out);
    return {};
  }
  // buf holds [-]d[.ddd]e(+|-)xx: split it into sign, digits and exponent.
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  int exp = 0;
  // from_chars for int accepts a leading '-' but not '+', so only the '+' is skipped.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  char digits[32];
  std::size_t n = 0;
  for (char c : s.substr(0, e))
    if (c != '.') digits[n++] = c;
  // The sign of -0 was already written, so negative zero comes out as "-0".
  if (a == 0) {
    out += '0';
  } else if (exp >= 0) {
    // Integer part: the first exp+1 digits, zeros past the last digit.
    const std::size_t whole = static_cast<std::size_t>(exp) + 1;
    // For 1.5e3 the digits are "15" and whole is 4, giving "1500"; for 1.25e0 whole is 1, giving
    // "1.25".
    for (std::size_t i = 0; i < whole; i++) out += i < n ? digits[i] : '0';
    if (n > whole) {
      out += '.';
      out.append(digits + whole, n - whole);
    }
  } else {
    out += "0.";
    // For 1.5e-3, exp is -3, so two zeros follow "0." and the output is "0.0015".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  }
  return {};
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { AppendQuoted<true>(out, s); }
void AppendLogString(std::string& out, std::string_view s) { AppendQuoted<false>(out, s); }

void AppendNull(std::string& out) { out += "null"; }
void AppendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

void AppendInt(std::string& out, std::int64_t v) {
  // 24 bytes holds the longest int64 or uint64 text, 20 characters.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

Error AppendFloat(std::string& out, double v) { return AppendFloatOf<double>(out, v, 1e-6, 1e21); }
Error AppendFloat32(std::string& out, float v) { return AppendFloatOf<float>(out, v, 1e-6f, 1e21f); }

void AppendBytes(std::string& out, std::string_view bytes) {
  out += '"';
  AppendBase64(out, bytes);
  out += '"';
}

void Append(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: AppendBool(out, v.bool_value()); return;
    // The stored literal is written as is, so a parsed number keeps its exact text.
    case Value::Kind::Number: out += v.text(); return;
    case Value::Kind::String: AppendString(out, v.text()); return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.elements()) {
        if (!first) out += ',';
        first = false;
        Append(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, m.name);
        out += ':';
        Append(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

std::string Write(const Value& v) {
  std::string out;
  Append(out, v);
  return out;
}

// ---------------------------------------------------------------------------
// Writers of records and lists

ObjectWriter& ObjectWriter::Key(std::string_view name) {
  // A comma goes before every key but the first; first_ is all the state this needs.
  if (!first_) out_ += ',';
  first_ = false;
  AppendString(out_, name);
  out_ += ':';
  return *this;
}

ObjectWriter& ObjectWriter::Float(std::string_view name, double v) {
  Key(name);
  // A float that cannot be written records the error while writing goes on; Close reports it.
  if (Error err = AppendFloat(out_, v)) Fail(std::move(err));
  return *this;
}

ObjectWriter& ObjectWriter::Fail(Error err) {
  // Only the first error is kept; later ones are dropped.
  if (!err_) err_ = std::move(err);
  return *this;
}

Error ObjectWriter::Close() {
  // The closing brace is written once, however often Close is called, and the kept error is
  // returned each time.
  if (!closed_) {
    closed_ = true;
    out_ += '}';
  }
  return err_;
}

ArrayWriter& ArrayWriter::Next() {
  // Same comma rule as ObjectWriter::Key, for elements.
  if (!first_) out_ += ',';
  first_ = false;
  return *this;
}

ArrayWriter& ArrayWriter::Float(double v) {
  Next();
  if (Error err = AppendFloat(out_, v)) Fail(std::move(err));
  return *this;
}

ArrayWriter& ArrayWriter::Fail(Error err) {
  if (!err_) err_ = std::move(err);
  return *this;
}

Error ArrayWriter::Close() {
  // The closing bracket is written once; the first error is returned on every call.
  if (!closed_) {
    closed_ = true;
    out_ += ']';
  }
  return err_;
}

// ---------------------------------------------------------------------------
// Indentation

namespace {

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; i++) out += indent;
}

}  // namespace

Error AppendIndent(std::string& out, std::string_view json, std::string_view prefix, std::string_view indent) {
  // Invalid input is parsed again only to return Parse's error text. The loop below relies on
  // well-formed input; the string copy assumes every string has a closing quote.
  if (!Valid(json)) {
    auto v = Parse(json);  // for the error's text
    if (!v) return v.error();
  }
  // need_indent delays the newline after an opening bracket until the next byte shows whether the
  // container is empty.
  bool need_indent = false;
  int depth = 0;
  for (std::size_t i = 0; i < json.size(); i++) {
    const auto c = static_cast<unsigned char>(json[i]);
    // White space outside strings is dropped; strings are copied whole below, so their spaces
    // survive.
    if (detail::IsSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      depth++;
      Newline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"': {
        // Copy the whole string; it is well-formed.
        const std::size_t start = i;
        for (i++; json[i] != '"'; i++) {
          // The byte after a backslash is skipped, so an escaped quote does not end the copy.
          if (json[i] == '\\') i++;
        }
        out.append(json.substr(start, i + 1 - start));
        break;
      }
      case '{':
      case '[':
        out += static_cast<char>(c);
        need_indent = true;  // delayed so that empty ones stay {} and []
        break;
      case ',':
        out += ',';
        Newline(out, prefix, indent, depth);
        break;
      case ':':
        // With a two-space indent, {"a":[1,{}]} becomes "{", then "a": [ at depth 1, 1, at depth
        // 2, {} at depth 2, ] at depth 1, and } at depth 0, each on its own line.
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          // A non-empty container closes one level up, on a fresh line.
          depth--;
          Newline(out, prefix, indent, depth);
        }
        out += static_cast<char>(c);
        break;
      default:
        // Numbers and the literals true, false and null are copied byte by byte.
        out += static_cast<char>(c);
    }
  }
  return {};
}

void AppendIndented(std::string& out, const Value& v, std::string_view prefix, std::string_view indent) {
  // The value is written compactly first and then run through the indenter; its error result is
  // discarded.
  const std::string compact = Write(v);
  (void)AppendIndent(out, compact, prefix, indent);  // a written document is valid
}

// ---------------------------------------------------------------------------
// Base64

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, including '=', which the decoder handles before it
// looks up the table.
constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

Error IllegalBase64(std::size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) { out += internal::encoding::Base64Encode(bytes); }

Result<std::string> DecodeBase64(std::string_view text) {
  // Go's decoder skips line breaks anywhere; the offsets in its errors count
  // the bytes of the input as given.
  std::string out;
  // The output gets three bytes for each four input characters.
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  // Through at, next reports the input offset of the byte it returns, so errors can name the byte.
  auto next = [&](std::size_t& at) -> int {  // the next byte that is not a line break, or -1
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) i++;
    if (i == text.size()) return -1;
    at = i;
    return static_cast<unsigned char>(text[i++]);
  };
  for (;;) {
    // quantum gathers 6 bits per character; four characters fill 24 bits, which make three bytes.
    std::uint32_t quantum = 0;
    int got = 0;
    std::size_t at = 0;
    for (; got < 4; got++) {
      const int c = next(at);
      if (c < 0) {
        // Ending on a quantum boundary succeeds, and empty input gives an empty string.
        if (got == 0) return out;
        // A partial quantum without padding fails. For "QUJDRA" (6 bytes), the second quantum has
        // two characters, so the error is at 6 - 2 = 4.
        return Fail(IllegalBase64(text.size() - static_cast<std::size_t>(got)));
      }
      if (c == '=') {
        // Padding: only in the third or fourth place, "==" or "=" then the end.
        if (got < 2) return Fail(IllegalBase64(at));
        if (got == 2) {
          std::size_t at2 = 0;
          const int c2 = next(at2);
          if (c2 < 0) return Fail(IllegalBase64(text.size()));
          // Go names the byte before the one that should be "=".
          if (c2 != '=') return Fail(IllegalBase64(at2 - 1));
        }
        std::size_t extra = 0;
        // Anything but line breaks after the padding fails at that byte.
        if (next(extra) >= 0) return Fail(IllegalBase64(extra));
        // The bits are shifted as if four characters had been read. For "QQ==", quantum is
        // 16<<6|16 = 0x410; shifting by 12 gives 0x410000, and the top byte 0x41 is the single
        // output byte.
        quantum <<= 6 * (4 - got);
        out += static_cast<char>(quantum >> 16);
        if (got == 3) out += static_cast<char>((quantum >> 8) & 0xFF);
        return out;
      }
      const int d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return Fail(IllegalBase64(at));
      quantum = quantum << 6 | static_cast<std::uint32_t>(d);
    }
    // A full quantum gives three bytes, high byte first.
    out += static_cast<char>(quantum >> 16);
    out += static_cast<char>((quantum >> 8) & 0xFF);
    out += static_cast<char>(quantum & 0xFF);
  }
}

}  // namespace quernhold::json
