/*
 * Splits SQL text into tokens one byte at a time: Next picks each token's kind from its first one
 * or two bytes and returns where it ends, and tokenize repeats this until the text runs out, so
 * the tokens cover the text with no gaps. Fold, literal, checksIn and elements all work on
 * tokenize's output rather than on raw bytes. Because quotes, strings and comments are whole
 * tokens, a parenthesis or comma inside one never counts as a symbol. A quote or comment that
 * never closes runs to the end of the text, and each caller decides what an unclosed token means.
 */
#include "quernhold/sqldb/internal/catalog/lexer.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "quernhold/sqldb/internal/catalog/catalog.h"
#include "quernhold/sqldb/internal/catalog/names.h"

namespace quernhold::sqldb::internal::catalog {
namespace {

constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char c) noexcept {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool IsLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Every byte of 0x80 or above counts as part of a word, so a UTF-8 name such as "été" becomes one
// word token without any decoding.
constexpr bool IsHigh(char c) noexcept { return static_cast<unsigned char>(c) >= 0x80; }
constexpr bool IsWordByte(char c) noexcept { return IsLetter(c) || IsDigit(c) || c == '_' || c == '$' || IsHigh(c); }
constexpr bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a text quoted by q that opens at `open` closes: just after the
// closing q, a doubled q staying inside; npos when it never closes.
std::size_t CloseOf(std::string_view s, std::size_t open, char q) noexcept {
  // Scanning starts after the opening quote. For example, "'it''s'" opened at 0: at 3 the quote is
  // doubled, so the scan jumps to 5; at 6 the quote is single, so the result is 7, the text's
  // size.
  std::size_t i = open + 1;
  while (i < s.size()) {
    if (s[i] == q) {
      if (i + 1 < s.size() && s[i + 1] == q) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The end of such a text: where it closes, or the end of s.
std::size_t QuotedEnd(std::string_view s, std::size_t open, char q) noexcept {
  std::size_t end = CloseOf(s, open, q);
  return end == std::string_view::npos ? s.size() : end;
}

// The end of the token that begins at i (i < s.size()), and its kind.
std::size_t Next(std::string_view s, std::size_t i, tokenKind& kind) noexcept {
  const char c = s[i];
  // Past the end, c1 is '\0', which none of the two-byte openers below test for, so a last byte is
  // read as a token with nothing after it.
  const char c1 = i + 1 < s.size() ? s[i + 1] : '\0';
  if (IsBlank(c)) {
    kind = tokenKind::space;
    return i + 1;
  }
  if (c == '-' && c1 == '-') {
    kind = tokenKind::space;
    // A line comment takes its newline with it; with no newline, it runs to the end.
    std::size_t nl = s.find('\n', i + 2);
    return nl == std::string_view::npos ? s.size() : nl + 1;
  }
  if (c == '/' && c1 == '*') {
    kind = tokenKind::space;
    std::size_t close = s.find("*/", i + 2);
    return close == std::string_view::npos ? s.size() : close + 2;
  }
  if (c == '\'') {
    kind = tokenKind::string;
    return QuotedEnd(s, i, '\'');
  }
  if (c == '"' || c == '`') {
    kind = tokenKind::quoted;
    return QuotedEnd(s, i, c);
  }
  if (c == '[') {
    kind = tokenKind::quoted;
    // Brackets have no escape: the first ']' closes, so "[a]]" gives the token "[a]" followed by a
    // "]" symbol.
    std::size_t close = s.find(']', i + 1);
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  // This test comes before the word case, or x'..' would lex as the word x followed by a string.
  // The quote's position, i + 1, is what QuotedEnd is given.
  if ((c == 'x' || c == 'X') && c1 == '\'') {
    kind = tokenKind::blob;
    return QuotedEnd(s, i + 1, '\'');
  }
  // Number scanning is loose: digits, dots and underscores all join, and the exponent digits are
  // optional, so "1.2.3" and "1e" are each one number token; numberOf is what rejects them.
  if (IsDigit(c) || (c == '.' && IsDigit(c1))) {
    kind = tokenKind::number;
    std::size_t j = i;
    // "0x" with no hex digits after it is still a two-byte number token, which numberOf refuses
    // because its digit part is empty.
    if (c == '0' && (c1 == 'x' || c1 == 'X')) {
      j += 2;
      while (j < s.size() && IsHexDigit(s[j])) ++j;
      return j;
    }
    while (j < s.size() && (IsDigit(s[j]) || s[j] == '.' || s[j] == '_')) ++j;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      ++j;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      while (j < s.size() && IsDigit(s[j])) ++j;
    }
    return j;
  }
  // Any other byte below 0x80 becomes a one-byte symbol, including control bytes such as form
  // feed, vertical tab and '\0'.
  if (!IsHigh(c) && !IsLetter(c) && c != '_' && c != '$') {
    kind = tokenKind::symbol;
    return i + 1;
  }
  kind = tokenKind::word;
  std::size_t j = i + 1;
  while (j < s.size() && IsWordByte(s[j])) ++j;
  return j;
}

// Whether a string or blob token, its quote at `open`, is closed by its own
// quote (an unclosed one runs to the end of its text).
bool Closed(std::string_view quoted, std::size_t open) noexcept {
  // An unclosed token also ends at the end of its text, so comparing its end with the size alone
  // would not tell the two apart; CloseOf returns npos for it instead. For "'open''", the last two
  // quotes read as a doubled quote, so the token is not closed. Only a closed token is known to
  // have the two quotes that callers strip.
  return CloseOf(quoted, open, '\'') == quoted.size();
}

std::string_view Trim(std::string_view s) noexcept {
  // Unlike IsBlank, this list includes form feed and vertical tab, so they are trimmed from the
  // edges of an element even though they lex as symbols.
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kWhite);
  return s.substr(b, e - b + 1);
}

bool IsSymbol(const token& t, char c) noexcept { return t.kind == tokenKind::symbol && t.text.size() == 1 && t.text[0] == c; }

// The tokens' texts joined and trimmed.
std::string JoinTrimmed(std::span<const token> tokens) {
  std::string out;
  for (const token& t : tokens) out.append(t.text);
  return std::string(Trim(out));
}

bool IsConstraintKeyword(std::string_view word) noexcept {
  for (std::string_view k : {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"})
    if (EqualAscii(word, k)) return true;
  return false;
}

// The name comes from the first non-space token, so a leading comment is skipped. A quoted first
// token is unquoted, so "\"a\"\"b\" int" is named a"b. A constraint keyword leaves the name empty.
// The loop stops at the first non-space token either way.
element ElementOf(std::span<const token> tokens) {
  element e;
  e.text = JoinTrimmed(tokens);
  e.checks = checksIn(tokens);
  for (const token& t : tokens) {
    if (t.kind == tokenKind::space) continue;
    if (!(t.kind == tokenKind::word && IsConstraintKeyword(t.text))) e.name = unquote(t.text);
    break;
  }
  return e;
}

}  // namespace

// Only ASCII letters are folded, by raising a-z to A-Z; bytes of 0x80 and above must match
// exactly.
bool EqualAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::vector<token> tokenize(std::string_view text) {
  std::vector<token> out;
  // Most tokens are a few bytes long; one reservation serves a whole text.
  out.reserve(text.size() / 3 + 1);
  for (std::size_t i = 0; i < text.size();) {
    tokenKind kind = tokenKind::symbol;
    std::size_t end = Next(text, i, kind);
    out.push_back({kind, text.substr(i, end - i)});
    i = end;
  }
  return out;
}

// Space tokens, meaning white space and comments, are dropped entirely, so "x is not null" and "x
// isnot null" fold alike. Words and unquoted names are lowercased, so "[Price]" and price match.
// Strings, numbers and blobs keep their bytes and case.
std::string Fold(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (const token& t : tokenize(sql)) {
    switch (t.kind) {
      case tokenKind::space: break;
      case tokenKind::word: out += Lower(t.text); break;
      case tokenKind::quoted: out += Lower(unquote(t.text)); break;
      default: out.append(t.text); break;
    }
  }
  return out;
}

std::string unquote(std::string_view quoted) {
  // A single byte cannot be both an opening and a closing quote, so it is returned unchanged.
  if (quoted.size() < 2) return std::string(quoted);
  const char q = quoted.front();
  // Brackets have no escape form, so only the outer pair is stripped: "[a]]" gives a].
  if (q == '[' && quoted.back() == ']') return std::string(quoted.substr(1, quoted.size() - 2));
  if ((q != '"' && q != '`') || quoted.back() != q) return std::string(quoted);
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // The first quote of a doubled pair is kept and the second is skipped.
    if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
  }
  return out;
}

std::optional<Literal> numberOf(std::string_view text, bool minus) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '_') s.push_back(c);
  const char* b = s.data();
  const char* e = s.data() + s.size();
  Literal v;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(b + 2, e, u, 16);
    // This refuses "0x" with no digits, any trailing non-hex byte, and values wider than 64 bits,
    // which from_chars reports as out of range.
    if (ec != std::errc() || p != e || b + 2 == e) return std::nullopt;
    // Hexadecimal integers are 64 bits taken as signed; negation wraps.
    v.kind = Literal::Kind::Integer;
    // The negation happens on the unsigned value. For example, -0x10 wraps to 2^64 - 16, which
    // reads as -16, and 0xFFFFFFFFFFFFFFFF reads as -1.
    v.integer = static_cast<std::int64_t>(minus ? 0 - u : u);
    return v;
  }
  // from_chars would accept a leading '-', so a sign is refused here; a sign can reach the value
  // only through minus.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::int64_t i = 0;
  // Only text that fits int64 exactly stays an integer. 9223372036854775808 overflows here and
  // falls through to a float, with its minus applied afterwards.
  if (auto [p, ec] = std::from_chars(b, e, i); ec == std::errc() && p == e) {
    v.kind = Literal::Kind::Integer;
    v.integer = minus ? -i : i;
    return v;
  }
  double f = 0;
  auto [p, ec] = std::from_chars(b, e, f);
  // A partial parse is refused, so "1.2.3" stops at its second dot and "1e" stops at the e.
  if (p != e || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is an infinity, too small rounds towards zero: the text
    // is well formed, so strtod gives that value.
    errno = 0;
    f = std::strtod(s.c_str(), nullptr);
  }
  v.kind = Literal::Kind::Float;
  v.real = minus ? -f : f;
  return v;
}

std::optional<Literal> literal(std::string_view sql) {
  // Space tokens are dropped first, so "- 5" reads as -5 and comments around a value are ignored.
  std::vector<token> tokens;
  for (const token& t : tokenize(sql))
    if (t.kind != tokenKind::space) tokens.push_back(t);
  // Exactly two tokens must be a sign followed by a number; "- -5" has three tokens and is
  // refused.
  if (tokens.size() == 2) {
    const token& sign = tokens[0];
    if ((IsSymbol(sign, '-') || IsSymbol(sign, '+')) && tokens[1].kind == tokenKind::number)
      return numberOf(tokens[1].text, sign.text[0] == '-');
    return std::nullopt;
  }
  if (tokens.size() != 1) return std::nullopt;
  const token& t = tokens[0];
  Literal v;
  switch (t.kind) {
    case tokenKind::word:
      // The default-constructed v has kind Null.
      if (EqualAscii(t.text, "NULL")) return v;
      if (EqualAscii(t.text, "TRUE") || EqualAscii(t.text, "FALSE")) {
        v.kind = Literal::Kind::Integer;
        v.integer = EqualAscii(t.text, "TRUE") ? 1 : 0;
        return v;
      }
      return std::nullopt;
    case tokenKind::string: {
      // A string that never closes is no value.
      if (!Closed(t.text, 0)) return std::nullopt;
      // With the two quotes stripped, each doubled quote is collapsed to one, so "'it''s'" gives
      // it's.
      std::string_view inner = t.text.substr(1, t.text.size() - 2);
      v.kind = Literal::Kind::Text;
      for (std::size_t i = 0; i < inner.size(); ++i) {
        v.bytes.push_back(inner[i]);
        if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
      }
      return v;
    }
    case tokenKind::number: return numberOf(t.text, false);
    case tokenKind::blob: {
      if (!Closed(t.text, 1)) return std::nullopt;
      // The hex digits lie between x' and the closing quote; an odd count, as in x'abc', cannot
      // form whole bytes.
      std::string_view hex = t.text.substr(2, t.text.size() - 3);
      if (hex.size() % 2 != 0) return std::nullopt;
      v.kind = Literal::Kind::Blob;
      v.bytes.reserve(hex.size() / 2);
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned byte = 0;
        auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
        // Both digits of each pair must parse: "zz" fails outright, and "az" stops after one
        // digit.
        if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
        v.bytes.push_back(static_cast<char>(byte));
      }
      return v;
    }
    default: return std::nullopt;
  }
}

std::vector<std::string> checksIn(std::span<const token> tokens) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != tokenKind::word || !EqualAscii(tokens[i].text, "CHECK")) continue;
    std::size_t open = i + 1;
    while (open < tokens.size() && tokens[open].kind == tokenKind::space) ++open;
    // CHECK must be followed, after any space, by '('; "CHECK b" and a trailing CHECK give no
    // text.
    if (open == tokens.size() || !IsSymbol(tokens[open], '(')) continue;
    int depth = 1;
    std::size_t close = open + 1;
    for (; close < tokens.size(); ++close) {
      // Parentheses inside strings or quoted names are not symbol tokens, so they do not change
      // the depth.
      if (IsSymbol(tokens[close], '(')) ++depth;
      else if (IsSymbol(tokens[close], ')') && --depth == 0) break;
    }
    if (close == tokens.size()) break;  // never closes: nothing further closes either
    out.push_back(JoinTrimmed(tokens.subspan(open + 1, close - open - 1)));
    // Scanning resumes after the matching ')', so a CHECK word nested inside this constraint is
    // not collected a second time.
    i = close;
  }
  return out;
}

std::vector<element> elements(std::string_view create_table) {
  std::vector<token> tokens = tokenize(create_table);
  std::span<const token> all(tokens);
  std::size_t i = 0;
  while (i < all.size() && !IsSymbol(all[i], '(')) ++i;
  std::vector<element> out;
  if (i == all.size()) return out;
  std::size_t start = ++i;
  int depth = 1;
  for (; i < all.size(); ++i) {
    const token& t = all[i];
    if (IsSymbol(t, '(')) {
      ++depth;
    } else if (IsSymbol(t, ')')) {
      if (--depth == 0) {
        // The matching ')' ends the last element and returns at once, so trailing text such as
        // STRICT is ignored. "()" gives one element with empty text and name.
        out.push_back(ElementOf(all.subspan(start, i - start)));
        return out;
      }
    } else if (IsSymbol(t, ',') && depth == 1) {
      out.push_back(ElementOf(all.subspan(start, i - start)));
      start = i + 1;
    }
  }
  return out;  // the parentheses never close: the elements ended by commas
}

}  // namespace quernhold::sqldb::internal::catalog
