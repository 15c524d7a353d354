/*
 * Finds the severity a log text names and reads a text into fields when it is exactly a compact
 * JSON object or a logfmt line. Levels use one scale: -8 trace, -4 debug, 0 info, 4 warning, 8
 * error, 12 fatal. LevelOf tries, in order, a field with a level key, a glog prefix, a Redis line,
 * a logfmt level key and finally a marked or capitalised level word. ExactFields and LogfmtFields
 * accept a text only when rebuilding it from the parsed pieces gives the text byte for byte, so no
 * part of the text is lost; fields are added to the builder only after that check. Continues
 * decides which lines join the record before them.
 */
#include "quernhold/records/line_level.h"

#include <array>
#include <string>

#include "quernhold/json/json.h"
#include "quernhold/records/console.h"
#include "quernhold/records/stamps.h"

namespace quernhold::records {
namespace {

// One spelling of a level and its value on the shared scale.
struct LevelWord {
  std::string_view word;
  std::int64_t level;
};

// Spellings are lower case and 3 to 8 letters long, which WordLevel's length check and buffer rely
// on.
constexpr std::array<LevelWord, 21> kLevelWords = {{
    {"trace", -8}, {"trc", -8},                                                                  //
    {"debug", -4}, {"dbg", -4},                                                                  //
    {"info", 0},   {"inf", 0},      {"notice", 0}, {"log", 0},                                   //
    {"warn", 4},   {"wrn", 4},      {"warning", 4},                                              //
    {"error", 8},  {"err", 8},      {"severe", 8},                                               //
    {"fatal", 12}, {"ftl", 12},     {"critical", 12}, {"crit", 12}, {"panic", 12}, {"alert", 12}, {"emerg", 12},
}};

constexpr std::array<std::string_view, 5> kLevelKeys = {"level", "lvl", "severity", "levelname", "log.level"};

// The level of a word, compared after lower-casing ASCII letters.
std::optional<std::int64_t> WordLevel(std::string_view w) {
  // Lengths outside 3..8 match no table word, and the bound keeps the copy inside the 8-byte
  // buffer.
  if (w.size() < 3 || w.size() > 8) return std::nullopt;
  char lower[8];
  for (std::size_t i = 0; i < w.size(); i++) {
    const char c = w[i];
    // Only ASCII capitals are folded; other bytes are kept, so such words do not match.
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  const std::string_view l(lower, w.size());
  for (const LevelWord& e : kLevelWords)
    if (e.word == l) return e.level;
  return std::nullopt;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A field's JSON value as a level: a level word in a string, or a number on
// pino's scale (10 trace .. 60 fatal).
std::optional<std::int64_t> ValueLevel(std::string_view v) {
  // A quoted value is looked up as a word without its quotes.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return WordLevel(v.substr(1, v.size() - 2));
  std::size_t i = 0;
  bool negative = false;
  // An optional sign; a sign with nothing after it is not a number.
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  if (i == v.size()) return std::nullopt;
  std::int64_t n = 0;
  for (; i < v.size(); i++) {
    if (!Digit(v[i])) return std::nullopt;
    // Digits stop adding once n reaches 1000, so a long digit string cannot overflow and still
    // maps to 12.
    if (n < 1000) n = n * 10 + (v[i] - '0');  // past 60 the exact value no longer matters
  }
  if (negative) n = -n;
  // Ranges on pino's scale: 30 maps to 0, 45 to 4, and any negative value to -8.
  if (n < 20) return -8;
  if (n < 30) return -4;
  if (n < 40) return 0;
  if (n < 50) return 4;
  if (n < 60) return 8;
  return 12;
}

// A letter I, W, E or F directly followed by a digit, as in "E0312 ...", which gives 8.
std::optional<std::int64_t> GlogLevel(std::string_view t) {
  if (t.size() < 2 || !Digit(t[1])) return std::nullopt;
  switch (t[0]) {
    case 'I': return 0;
    case 'W': return 4;
    case 'E': return 8;
    case 'F': return 12;
    default: return std::nullopt;
  }
}

// "1234:M 13 Dec 2026 21:07:03.042 * Ready": the mark after the time stamp.
std::optional<std::int64_t> RedisLevel(std::string_view t) {
  // The text before the first colon must be one or more digits, followed by one of M, C, S or X
  // and a blank.
  const std::size_t i = t.find(':');
  if (i == std::string_view::npos || i < 1 || t.size() < i + 3) return std::nullopt;
  for (std::size_t k = 0; k < i; k++)
    if (!Digit(t[k])) return std::nullopt;
  if (std::string_view("MCSX").find(t[i + 1]) == std::string_view::npos || t[i + 2] != ' ') return std::nullopt;
  // The pattern is looked up once and kept for later calls.
  static const std::string pattern = StampPatterns()[5];  // D N Y h:m:s
  const std::optional<Stamp> s = ReadStamp(t, static_cast<std::int64_t>(i + 3), pattern, 0);
  if (!s) return std::nullopt;
  const auto p = static_cast<std::size_t>(s->end);
  // After the time stamp come a blank, one mark and a blank; '.' and '-' give debug, '*' info and
  // '#' warning.
  if (p + 2 >= t.size() || t[p] != ' ' || t[p + 2] != ' ') return std::nullopt;
  switch (t[p + 1]) {
    case '.':
    case '-': return -4;
    case '*': return 0;
    case '#': return 4;
    default: return std::nullopt;
  }
}

// level=... or lvl=... at the start of the line or after a blank. Found: its
// value's level or none; not found: none, and `found` stays false.
std::optional<std::int64_t> LogfmtLevel(std::string_view l, bool& found) {
  // "level=" is tried before "lvl=", and only the first occurrence of each key is looked at.
  for (std::string_view key : {std::string_view("level="), std::string_view("lvl=")}) {
    const std::size_t at = l.find(key);
    // A key counts only at the start of the line or after a blank, so "xlevel=" is not a match.
    if (at == std::string_view::npos || (at != 0 && l[at - 1] != ' ')) continue;
    found = true;
    std::string_view v = l.substr(at + key.size());
    // The value ends at a blank or tab and loses its quotes: in "ts=1 level=\"WARN\" msg=x" the
    // value is WARN, giving 4.
    v = v.substr(0, v.find_first_of(" \t"));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return WordLevel(v);
  }
  return std::nullopt;
}

// The length of a terminal control sequence (ESC [ bytes 0x20..0x3F, then
// one byte 0x40..0x7E) at the start of s, or 0.
std::size_t ColourLength(std::string_view s) {
  // "\x1b[31m" gives 5; a parameter byte outside 0x20..0x3F, or a missing final byte, gives 0.
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
  for (std::size_t i = 2; i < s.size(); i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x40 && b <= 0x7e) return i + 1;
    if (b < 0x20 || b > 0x3f) return 0;
  }
  return 0;
}

// Whether s ends with one whole control sequence (from its last ESC on).
bool EndsWithColour(std::string_view s) {
  // Only the text from the last ESC on is checked, and it must be a single whole sequence.
  const std::size_t esc = s.rfind('\x1b');
  return esc != std::string_view::npos && ColourLength(s.substr(esc)) == s.size() - esc;
}

// A level word counts as marked in brackets, as in "[WARN]", or between colour sequences, where
// blanks may stand between the opening sequence and the word but the closing sequence must follow
// the word directly.
bool Marked(std::string_view w, std::size_t start, std::size_t end) {
  if (start > 0 && w[start - 1] == '[' && end < w.size() && w[end] == ']') return true;
  std::string_view before = w.substr(0, start);
  while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
  return EndsWithColour(before) && ColourLength(w.substr(end)) != 0;
}

// All capitals and at least 3 letters; "LOG" counts only when a colon follows, as in "LOG:".
bool Capitals(std::string_view word, std::string_view after) {
  if (word.size() < 3) return false;
  for (char c : word)
    if (c < 'A' || c > 'Z') return false;
  return word != "LOG" || (!after.empty() && after.front() == ':');
}

// The first run of letters that is a level word and is marked or in capitals decides; "ERROR boom"
// gives 8, while "error boom" gives none.
std::optional<std::int64_t> WordsLevel(std::string_view w) {
  for (std::size_t i = 0; i < w.size();) {
    if (Letter(w[i])) {
      std::size_t j = i;
      while (j < w.size() && Letter(w[j])) j++;
      const std::string_view word = w.substr(i, j - i);
      if (const std::optional<std::int64_t> l = WordLevel(word); l && (Marked(w, i, j) || Capitals(word, w.substr(j))))
        return l;
      i = j;
      continue;
    }
    // A colour sequence is skipped whole, so its final letter is not read as the start of a word:
    // "\x1b[31mERROR" yields the word ERROR rather than mERROR.
    const std::size_t n = w[i] == '\x1b' ? ColourLength(w.substr(i)) : 0;
    i += n == 0 ? 1 : n;
  }
  return std::nullopt;
}

}  // namespace

// When fields are given only they are looked at: the first field with a level key decides, and if
// it has none the text is not tried either.
std::optional<std::int64_t> LevelOf(std::string_view text, const FieldBuilder* fields) {
  if (fields != nullptr) {
    for (std::size_t i = 0; i < fields->size(); i++) {
      const std::string_view key = fields->Key(i);
      for (std::string_view k : kLevelKeys)
        if (key == k) return ValueLevel(fields->Value(i));
    }
    return std::nullopt;
  }
  if (std::optional<std::int64_t> l = GlogLevel(text)) return l;
  if (std::optional<std::int64_t> l = RedisLevel(text)) return l;
  // The logfmt and word searches look only at the first line, and the word search only at its
  // first 96 bytes.
  const std::string_view first = text.substr(0, text.find('\n'));
  bool found = false;
  if (std::optional<std::int64_t> l = LogfmtLevel(first, found)) return l;
  return WordsLevel(first.substr(0, 96));
}

// The text must be a JSON object of 1 to 128 members written with no blanks and with names escaped
// the way json::AppendString writes them; "{\"a\": 1}" is refused for its blank.
bool ExactFields(std::string_view t, FieldBuilder& out) {
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
  Result<std::vector<json::RawMember>> members = json::RawMembers(t);
  if (!members || members->empty() || members->size() > 128) return false;
  // Rebuilt compactly it must be the text itself.
  std::string rebuilt;
  rebuilt.reserve(t.size());
  rebuilt += '{';
  for (const json::RawMember& m : *members) {
    if (rebuilt.size() > 1) rebuilt += ',';
    json::AppendString(rebuilt, m.name);
    rebuilt += ':';
    rebuilt += m.value;
  }
  rebuilt += '}';
  // Any difference from the compact rebuilt form means the fields would not give back the text, so
  // the text is left as it is.
  if (rebuilt != t) return false;
  for (const json::RawMember& m : *members) {
    out.BeginField({}, m.name);
    out.bytes() += m.value;
    out.EndValue();
  }
  return true;
}

namespace {

// A byte that may stand in a bare key or value: above a blank, not a quote and not DEL; bytes from
// 0x80 up count as bare.
bool BareByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > ' ' && b != '"' && b != 0x7f;
}

// The next key=value pair at the start of s: key, JSON value, and the rest.
struct Pair {
  std::string_view key;
  std::string value;
  std::string_view rest;
};

// The key runs to the first '=' and must be bare bytes, so a key with a blank fails.
std::optional<Pair> NextPair(std::string_view s) {
  const std::size_t eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  Pair p;
  p.key = s.substr(0, eq);
  for (char c : p.key)
    if (!BareByte(c)) return std::nullopt;
  std::string_view v = s.substr(eq + 1);
  if (!v.empty() && v.front() == '"') {
    std::size_t i = 1;
    while (i < v.size() && v[i] != '"') i += v[i] == '\\' ? 2 : 1;
    if (i >= v.size()) return std::nullopt;
    const std::string_view quoted = v.substr(0, i + 1);
    if (!json::Valid(quoted)) return std::nullopt;
    p.value = std::string(quoted);
    p.rest = v.substr(i + 1);
    return p;
  }
  const std::size_t end = std::min(v.find(' '), v.size());
  const std::string_view bare = v.substr(0, end);
  for (char c : bare)
    if (!BareByte(c)) return std::nullopt;
  // true, false, null and JSON numbers keep their raw form, so n=12 gives 12, while host=a.b is
  // stored as a JSON string.
  if (bare == "true" || bare == "false" || bare == "null" ||
      (!bare.empty() && (bare.front() == '-' || Digit(bare.front())) && json::Valid(bare))) {
    p.value = std::string(bare);
  } else {
    AppendJSONString(p.value, bare);
  }
  p.rest = v.substr(end);
  return p;
}

// How a pair's value is written back: bare whenever it can be.
void AppendLogfmtValue(std::string& out, std::string_view v) {
  // Anything that is not a quoted string, such as a number, is written as it stands.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
    out += v;
    return;
  }
  std::string text(v.substr(1, v.size() - 2));
  // Escapes are undone only when there is a backslash; text that fails to unquote keeps its quoted
  // form.
  if (text.find('\\') != std::string::npos) {
    Result<std::string> unquoted = json::Unquote(v);
    if (!unquoted) {
      out += v;
      return;
    }
    text = std::move(*unquoted);
  }
  // A string with any byte that is not bare, a blank for instance, stays quoted.
  for (char c : text)
    if (!BareByte(c)) {
      out += v;
      return;
    }
  out += text;
}

}  // namespace

// Pairs must be separated by exactly one blank; a leading or trailing blank, or a 129th pair,
// makes the whole line fail.
bool LogfmtFields(std::string_view t, FieldBuilder& out) {
  std::vector<Pair> pairs;
  std::string_view rest = t;
  for (;;) {
    std::optional<Pair> p = NextPair(rest);
    if (!p || pairs.size() == 128) return false;
    rest = p->rest;
    pairs.push_back(std::move(*p));
    if (rest.empty()) break;
    if (rest.front() != ' ') return false;
    rest.remove_prefix(1);
  }
  // A single pair is not taken as logfmt.
  if (pairs.size() < 2) return false;
  std::string rebuilt;
  rebuilt.reserve(t.size());
  for (const Pair& p : pairs) {
    if (!rebuilt.empty()) rebuilt += ' ';
    rebuilt += p.key;
    rebuilt += '=';
    AppendLogfmtValue(rebuilt, p.value);
  }
  // A value quoted where it could be bare fails here: k="12" rebuilds as k=12, so that line stays
  // text.
  if (rebuilt != t) return false;
  for (const Pair& p : pairs) {
    out.BeginField({}, p.key);
    out.bytes() += p.value;
    out.EndValue();
  }
  return true;
}

// The head is the text before the first colon, or the whole line when there is none:
// "java.lang.IllegalStateException: x" and "ValueError: bad" continue, while "Error" after a blank
// in the head does not.
bool Continues(std::string_view line) {
  for (std::string_view prefix : {std::string_view("Caused by: "), std::string_view("Traceback (most recent call last):"),
                                  std::string_view("goroutine ")})
    if (line.starts_with(prefix)) return true;
  const std::string_view head = line.substr(0, line.find(':'));
  for (char c : head)
    if (!Letter(c) && !Digit(c) && c != '.' && c != '_' && c != '$') return false;
  for (std::string_view suffix : {std::string_view("Error"), std::string_view("Exception"), std::string_view("Warning"),
                                  std::string_view("Throwable")})
    if (head.ends_with(suffix)) return true;
  return false;
}

}  // namespace quernhold::records
