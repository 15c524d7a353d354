/*
 * Turns C++ source into tokens and then finds the CheckSchema calls among them. The Lexer moves a
 * single index through the text, and every move goes through Advance, so each token and each error
 * carries the line and byte column where it started. Comments vanish, and a preprocessor line
 * leaves an Include token only for an #include. Calls runs on Tokenize's output: it needs an
 * Include of kHeader, tracks brace depth to know which TEST body holds each call, and tracks using
 * lines to decide whether an unqualified CheckSchema counts.
 */
#include "quernhold/cmd/quernhold/scan.h"

#include "quernhold/base/format.h"

namespace quernhold::cmd::scan {

namespace {

// Bytes 0x80 and above count as identifier characters, so a UTF-8 sequence inside a name stays
// within one Identifier token.
bool IdentStart(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool IdentChar(unsigned char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    bool line_start = true;  // only white space since the last newline
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        Advance(1);
        line_start = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        Advance(1);
        continue;
      }
      if (c == '\\' && Peek(1) == '\n') {
        Advance(2);
        continue;
      }
      if (c == '/' && Peek(1) == '/') {
        SkipLineComment();
        continue;
      }
      if (c == '/' && Peek(1) == '*') {
        if (Error e = SkipBlockComment()) return std::unexpected(e);
        continue;
      }
      const bool at_line_start = line_start;
      line_start = false;
      if (c == '#' && at_line_start) {
        if (Error e = Directive(out)) return std::unexpected(e);
        // Directive stops on the newline without consuming it, and the next pass through the loop
        // consumes it.
        line_start = true;
        continue;
      }
      if (IdentStart(static_cast<unsigned char>(c))) {
        if (Error e = IdentifierOrLiteral(out)) return std::unexpected(e);
        continue;
      }
      // ".5" starts a number, while "." followed by anything but a digit falls through to
      // punctuation.
      if (Digit(static_cast<unsigned char>(c)) || (c == '.' && Digit(static_cast<unsigned char>(Peek(1))))) {
        Number(out);
        continue;
      }
      if (c == '"') {
        if (Error e = Quoted(out, '"', i_)) return std::unexpected(e);
        continue;
      }
      if (c == '\'') {
        if (Error e = Quoted(out, '\'', i_)) return std::unexpected(e);
        continue;
      }
      Token t{Kind::Punct, std::string(1, c), line_, col_};
      // Only "::" and "->" are joined: "a->b" gives a, ->, b, while "<<" comes out as two "<"
      // tokens.
      if ((c == ':' && Peek(1) == ':') || (c == '-' && Peek(1) == '>')) t.text += Peek(1);
      Advance(t.text.size());
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  // Past the end this gives '\0', so a lookahead test simply fails. A NUL byte inside the source
  // reads the same way.
  char Peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  // Stops at the end of input, so an n that runs past it only moves i_ to the end.
  void Advance(std::size_t n) {
    for (std::size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_) {
      if (s_[i_] == '\n') {
        ++line_;
        col_ = 1;
      } else {
        ++col_;
      }
    }
  }
  Error At(int line, int col, std::string_view what) const { return Errorf("%d:%d: %s", line, col, what); }

  // Leaves i_ on the newline, so Run's newline branch still sets line_start.
  void SkipLineComment() {
    // A backslash before the newline continues a // comment.
    while (i_ < s_.size() && s_[i_] != '\n') Advance(s_[i_] == '\\' && Peek(1) == '\n' ? 2 : 1);
  }
  Error SkipBlockComment() {
    const int line = line_, col = col_;
    Advance(2);
    while (i_ < s_.size()) {
      if (s_[i_] == '*' && Peek(1) == '/') {
        Advance(2);
        return {};
      }
      Advance(1);
    }
    return At(line, col, "a comment that does not end");
  }

  // A preprocessor line, continuations and comments included. #include
  // gives its header name.
  Error Directive(std::vector<Token>& out) {
    const int line = line_, col = col_;
    Advance(1);
    std::string text;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '\\' && Peek(1) == '\n') {
        Advance(2);
        // A continuation or a block comment becomes one space, which keeps the words on either
        // side apart.
        text += ' ';
        continue;
      }
      if (s_[i_] == '/' && Peek(1) == '/') {
        SkipLineComment();
        break;
      }
      if (s_[i_] == '/' && Peek(1) == '*') {
        if (Error e = SkipBlockComment()) return e;
        text += ' ';
        continue;
      }
      text += s_[i_];
      Advance(1);
    }
    std::string_view v = text;
    auto trim = [&] {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    };
    trim();
    // After trimming, "#  include <a.h>" matches. "#include_next <a.h>" leaves "_next ..." and
    // gives no token, and so does a computed "#include NAME".
    if (!v.starts_with("include")) return {};
    v.remove_prefix(7);
    trim();
    if (v.empty()) return {};
    const char close = v.front() == '<' ? '>' : v.front() == '"' ? '"' : '\0';
    if (!close) return {};
    std::size_t end = v.find(close, 1);
    // The error points at the '#' of the directive.
    if (end == std::string_view::npos) return At(line, col, "an #include whose name does not end");
    out.push_back(Token{Kind::Include, std::string(v.substr(1, end - 1)), line, col});
    return {};
  }

  Error IdentifierOrLiteral(std::vector<Token>& out) {
    const int line = line_, col = col_;
    const std::size_t start = i_;
    std::size_t j = i_;
    while (j < s_.size() && IdentChar(static_cast<unsigned char>(s_[j]))) ++j;
    std::string_view word = s_.substr(start, j - start);
    const char next = j < s_.size() ? s_[j] : '\0';
    // Encoding prefixes of literals: u8, u, U, L, each optionally raw (R).
    const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
    // A raw prefix only counts when a quote follows at once. A lone R before anything else is an
    // ordinary identifier.
    const bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
    if (raw && next == '"') {
      Advance(j - i_);
      return Raw(out, line, col);
    }
    if (prefix && (next == '"' || next == '\'')) {
      Advance(j - i_);
      // The token takes the prefix's position, and its text holds only the literal's contents,
      // without the prefix.
      return Quoted(out, next, start, line, col);
    }
    Advance(j - i_);
    out.push_back(Token{Kind::Identifier, std::string(word), line, col});
    return {};
  }

  void Number(std::vector<Token>& out) {
    const int line = line_, col = col_;
    const std::size_t start = i_;
    // A pp-number: digits, letters, dots, digit separators and signed exponents.
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // A sign joins the number only right after e, E, p or P. "1e-5" is one token, while "1-5"
      // gives Number 1, Punct -, Number 5.
      if ((c == '+' || c == '-') && i_ > start &&
          (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E' || s_[i_ - 1] == 'p' || s_[i_ - 1] == 'P')) {
        Advance(1);
        continue;
      }
      // A digit separator is taken only when an identifier character follows, so "1'000" stays one
      // token.
      if (c == '\'' && i_ + 1 < s_.size() && IdentChar(static_cast<unsigned char>(s_[i_ + 1]))) {
        Advance(1);
        continue;
      }
      if (!IdentChar(static_cast<unsigned char>(c)) && c != '.') break;
      Advance(1);
    }
    out.push_back(Token{Kind::Number, std::string(s_.substr(start, i_ - start)), line, col});
  }

  Error Quoted(std::vector<Token>& out, char quote, std::size_t, int line = 0, int col = 0) {
    if (line == 0) {
      line = line_;
      col = col_;
    }
    Advance(1);
    std::string value;
    while (true) {
      // A literal cannot cross a newline unless a backslash-newline joins the lines.
      if (i_ >= s_.size() || s_[i_] == '\n')
        return At(line, col, quote == '"' ? "a string literal that does not end" : "a character literal that does not end");
      const char c = s_[i_];
      if (c == quote) {
        Advance(1);
        break;
      }
      if (c == '\\') {
        const char e = Peek(1);
        if (e == '\n') {
          Advance(2);
          continue;
        }
        // Only these escapes are decoded. Any other keeps its backslash, so "\x41" gives the four
        // characters \x41.
        switch (e) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case '\\': value += '\\'; break;
          case '"': value += '"'; break;
          case '\'': value += '\''; break;
          case '\0': return At(line, col, "a string literal that does not end");
          default: value += '\\'; value += e; break;
        }
        Advance(2);
        continue;
      }
      value += c;
      Advance(1);
    }
    out.push_back(Token{quote == '"' ? Kind::String : Kind::Char, std::move(value), line, col});
    return {};
  }

  // R"delim( ... )delim"; i_ at the opening quote.
  Error Raw(std::vector<Token>& out, int line, int col) {
    Advance(1);
    std::string delim;
    while (i_ < s_.size() && s_[i_] != '(') {
      const char c = s_[i_];
      // The delimiter is refused once it already holds 16 characters, and it may not contain a
      // space, ')', backslash, tab or newline.
      if (c == ' ' || c == ')' || c == '\\' || c == '\n' || c == '\t' || delim.size() >= 16)
        return At(line, col, "a raw string literal with a bad delimiter");
      delim += c;
      Advance(1);
    }
    if (i_ >= s_.size()) return At(line, col, "a raw string literal that does not end");
    Advance(1);
    const std::string close = ")" + delim + "\"";
    // The first ")delim\"" closes the literal, and the text before it is taken verbatim, newlines
    // included. Advance still counts those newlines.
    const std::size_t end = s_.find(close, i_);
    if (end == std::string_view::npos) return At(line, col, "a raw string literal that does not end");
    std::string value(s_.substr(i_, end - i_));
    Advance(end + close.size() - i_);
    out.push_back(Token{Kind::String, std::move(value), line, col});
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1, col_ = 1;
};

// Out-of-range indexes give false, so callers can look ahead without checking bounds.
bool Is(const std::vector<Token>& t, std::size_t i, Kind kind, std::string_view text) {
  return i < t.size() && t[i].kind == kind && t[i].text == text;
}
bool Punct(const std::vector<Token>& t, std::size_t i, std::string_view text) { return Is(t, i, Kind::Punct, text); }
bool Ident(const std::vector<Token>& t, std::size_t i, std::string_view text) {
  return Is(t, i, Kind::Identifier, text);
}

// Whether tokens from i read "[::] [quernhold ::] sqldbtest ::" ending just
// before end.
bool Qualified(const std::vector<Token>& t, std::size_t end) {
  // Only the two tokens before end are tested. Whatever precedes sqldbtest is never looked at.
  return end >= 2 && Punct(t, end - 1, "::") && Ident(t, end - 2, "sqldbtest");
}

// TEST(Suite, Name) { at i: the name of the test and the index of its "{".
bool TestHead(const std::vector<Token>& t, std::size_t i, std::string& name, std::size_t& brace, bool& param) {
  if (!(Ident(t, i, "TEST") || Ident(t, i, "TEST_F") || Ident(t, i, "TEST_P"))) return false;
  // A TEST name reached through "::", "." or "->" is not a test head.
  if (i > 0 && (Punct(t, i - 1, "::") || Punct(t, i - 1, ".") || Punct(t, i - 1, "->"))) return false;
  // The head must be exactly seven tokens. "TEST(Db, Opens) {" gives name "Db.Opens" and brace
  // i+6, and the size check keeps t[i+2] and t[i+4] in range.
  if (!Punct(t, i + 1, "(") || i + 6 >= t.size() || t[i + 2].kind != Kind::Identifier || !Punct(t, i + 3, ",") ||
      t[i + 4].kind != Kind::Identifier || !Punct(t, i + 5, ")") || !Punct(t, i + 6, "{"))
    return false;
  name = t[i + 2].text + "." + t[i + 4].text;
  brace = i + 6;
  param = Ident(t, i, "TEST_P");
  return true;
}

}  // namespace

Result<std::vector<Token>> Tokenize(std::string_view source) { return Lexer(source).Run(); }

std::vector<Call> Calls(const std::vector<Token>& t) {
  std::vector<Call> calls;
  bool included = false;
  for (const Token& k : t)
    if (k.kind == Kind::Include && (k.text == kHeader || k.text.ends_with("/" + std::string(kHeader)))) included = true;
  if (!included) return calls;
  bool bare = false;  // a using brings CheckSchema into reach unqualified
  int depth = 0;
  int test_depth = -1;  // the depth inside the current TEST body; -1 outside
  std::string test;
  bool param = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (Punct(t, i, "{")) {
      ++depth;
      continue;
    }
    if (Punct(t, i, "}")) {
      // The brace that closes the test body ends the test, and later calls get an empty test name.
      if (depth == test_depth) {
        test_depth = -1;
        test.clear();
      }
      // An unmatched "}" never takes depth below zero.
      if (depth > 0) --depth;
      continue;
    }
    std::string name;
    std::size_t brace = 0;
    // Heads are ignored inside a test body. Depth is raised here because i jumps to the "{" and
    // the loop's ++i then steps past it.
    if (test_depth < 0 && TestHead(t, i, name, brace, param)) {
      test = std::move(name);
      depth += 1;
      test_depth = depth;
      i = brace;
      continue;
    }
    if (Ident(t, i, "using")) {
      // using [::]quernhold::sqldbtest::CheckSchema;  using sqldbtest::CheckSchema;
      // using namespace [::]quernhold::sqldbtest;
      std::size_t j = i + 1;
      while (j < t.size() && !Punct(t, j, ";")) ++j;
      // bare never goes back to false, so a using inside any block still counts for every later
      // call in the file. Without a ';', j is the token count and the last tokens of the file are
      // read.
      if (j >= 2 && Ident(t, j - 1, "CheckSchema") && Qualified(t, j - 1)) bare = true;
      if (j >= 1 && Ident(t, i + 1, "namespace") && Ident(t, j - 1, "sqldbtest")) bare = true;
      continue;
    }
    if (!Ident(t, i, "CheckSchema") || !Punct(t, i + 1, "(")) continue;
    const bool qualified = Qualified(t, i);
    const bool member = i > 0 && (Punct(t, i - 1, "::") || Punct(t, i - 1, ".") || Punct(t, i - 1, "->"));
    // A qualified call always counts. An unqualified one counts only after a using, and only when
    // it is not a member call such as "obj.CheckSchema(".
    if (!qualified && (member || !bare)) continue;
    // The TEST_P flag applies only inside a test body.
    Call c{.test = test, .parameterised = !test.empty() && param, .line = t[i].line};
    // t[i+1] is "(", so t[i+2] is the first argument. It is recorded only when it is a lone string
    // literal followed by ',' or ')', so "\"a\" \"b\"" is not recorded.
    if (i + 3 < t.size() && t[i + 2].kind == Kind::String && (Punct(t, i + 3, ",") || Punct(t, i + 3, ")"))) {
      c.database = t[i + 2].text;
      c.literal = true;
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

}  // namespace quernhold::cmd::scan
