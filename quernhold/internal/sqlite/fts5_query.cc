#include "quernhold/internal/sqlite/fts5_query.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quernhold::internal::sqlite {
namespace {

enum class Tok { LP, RP, LCP, RCP, Colon, Comma, Plus, Star, Minus, Caret, String, And, Or, Not, End, Bad };

// FTS5's bareword bytes: letters, digits, '_', 0x1A and every byte of a
// multi-byte character.
bool Bareword(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == 0x1A;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Token {
  Tok kind = Tok::End;
  std::string_view text;
};

// FTS5's tokens of a query, one ahead.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) { next_ = Scan(); }

  Token Next() {
    Token t = next_;
    next_ = Scan();
    return t;
  }
  Tok Peek() const { return next_.kind; }

 private:
  Token Scan() {
    while (at_ < text_.size() && Space(text_[at_])) at_++;
    if (at_ == text_.size()) return {Tok::End, {}};
    const std::size_t start = at_;
    const char c = text_[at_++];
    switch (c) {
      case '(': return {Tok::LP, text_.substr(start, 1)};
      case ')': return {Tok::RP, text_.substr(start, 1)};
      case '{': return {Tok::LCP, text_.substr(start, 1)};
      case '}': return {Tok::RCP, text_.substr(start, 1)};
      case ':': return {Tok::Colon, text_.substr(start, 1)};
      case ',': return {Tok::Comma, text_.substr(start, 1)};
      case '+': return {Tok::Plus, text_.substr(start, 1)};
      case '*': return {Tok::Star, text_.substr(start, 1)};
      case '-': return {Tok::Minus, text_.substr(start, 1)};
      case '^': return {Tok::Caret, text_.substr(start, 1)};
      case '"':
        // A doubled quote is a quote inside the string.
        while (at_ < text_.size()) {
          if (text_[at_++] == '"') {
            if (at_ < text_.size() && text_[at_] == '"') {
              at_++;
              continue;
            }
            return {Tok::String, text_.substr(start, at_ - start)};
          }
        }
        at_ = text_.size();
        return {Tok::Bad, {}};  // unterminated
      default: break;
    }
    if (!Bareword(static_cast<unsigned char>(c))) {
      at_ = text_.size();
      return {Tok::Bad, {}};
    }
    while (at_ < text_.size() && Bareword(static_cast<unsigned char>(text_[at_]))) at_++;
    const std::string_view word = text_.substr(start, at_ - start);
    if (word == "AND") return {Tok::And, word};
    if (word == "OR") return {Tok::Or, word};
    if (word == "NOT") return {Tok::Not, word};
    return {Tok::String, word};
  }

  std::string_view text_;
  std::size_t at_ = 0;
  Token next_;
};

// A node of the tree as far as its height goes.
struct Node {
  Tok kind;  // String for a leaf, else the operator
  int height;
};

int Precedence(Tok op) { return op == Tok::Or ? 1 : op == Tok::And ? 2 : 3; }

Node Combine(Tok op, Node left, Node right) {
  if (op == Tok::Not) return {op, std::max(left.height, right.height) + 1};
  // AND and OR adopt the children of a child of their own kind.
  const int l = left.kind == op ? left.height : left.height + 1;
  const int r = right.kind == op ? right.height : right.height + 1;
  return {op, std::max(l, r)};
}

// More open parentheses and operators than FTS5's parser holds (it holds
// 100 entries): FTS5 has refused the text before this point.
constexpr std::size_t kNesting = 512;

bool StartsPhraseGroup(Tok t) { return t == Tok::String || t == Tok::Caret || t == Tok::Minus || t == Tok::LCP; }

// The rest of a phrase after its first string: "*", then "+ string *"...
bool PhraseTail(Reader& r) {
  if (r.Peek() == Tok::Star) r.Next();
  while (r.Peek() == Tok::Plus) {
    r.Next();
    if (r.Next().kind != Tok::String) return false;
    if (r.Peek() == Tok::Star) r.Next();
  }
  return true;
}

// A column filter starting at first: a name, "-" name, "{" names "}" or
// "-{" names "}".
bool Columns(Reader& r, Tok first) {
  Tok t = first;
  if (t == Tok::Minus) {
    t = r.Next().kind;
    if (t == Tok::String) return true;
  }
  if (t == Tok::String) return true;
  if (t != Tok::LCP) return false;
  if (r.Next().kind != Tok::String) return false;
  while (r.Peek() == Tok::String) r.Next();
  return r.Next().kind == Tok::RCP;
}

// A phrase, "^" phrase, or NEAR(phrase... [, n]) starting at first.
bool PhraseGroup(Reader& r, const Token& first) {
  if (first.kind == Tok::Caret) {
    if (r.Next().kind != Tok::String) return false;
    return PhraseTail(r);
  }
  if (first.kind != Tok::String) return false;
  if (r.Peek() != Tok::LP) return PhraseTail(r);
  if (first.text != "NEAR") return false;
  r.Next();
  do {
    if (r.Next().kind != Tok::String || !PhraseTail(r)) return false;
  } while (r.Peek() == Tok::String);
  Tok t = r.Next().kind;
  if (t == Tok::Comma) {
    if (r.Next().kind != Tok::String) return false;
    t = r.Next().kind;
  }
  return t == Tok::RP;
}

class Parse {
 public:
  explicit Parse(std::string_view query) : r_(query) {}

  Fts5Shape Run() {
    bool operand = true;  // an operand comes next, else an operator
    while (true) {
      if (ops_.size() > kNesting) return {kFts5MaxDepth + 1, false};
      const Token t = r_.Next();
      if (operand) {
        if (t.kind == Tok::LP) {
          ops_.push_back(Tok::LP);
          continue;
        }
        switch (Phrases(t)) {
          case Read::Paren: ops_.push_back(Tok::LP); continue;
          case Read::Refused: return Refused();
          case Read::Run: operand = false; continue;
        }
      }
      switch (t.kind) {
        case Tok::And:
        case Tok::Or:
        case Tok::Not:
          while (!ops_.empty() && ops_.back() != Tok::LP && Precedence(ops_.back()) >= Precedence(t.kind)) Reduce();
          ops_.push_back(t.kind);
          operand = true;
          break;
        case Tok::RP:
          while (!ops_.empty() && ops_.back() != Tok::LP) Reduce();
          if (ops_.empty()) return Refused();
          ops_.pop_back();
          break;
        case Tok::End:
          while (!ops_.empty() && ops_.back() != Tok::LP) Reduce();
          if (!ops_.empty()) return Refused();
          return {tallest_, true};
        default: return Refused();
      }
    }
  }

 private:
  enum class Read { Run, Paren, Refused };

  void Push(Node n) {
    tallest_ = std::max(tallest_, n.height);
    operands_.push_back(n);
  }

  void Reduce() {
    const Tok op = ops_.back();
    ops_.pop_back();
    const Node right = operands_.back();
    operands_.pop_back();
    const Node left = operands_.back();
    operands_.pop_back();
    Push(Combine(op, left, right));
  }

  // A run of phrase groups, each with its column filter, pushed as one
  // operand (their implicit AND); or a column filter followed by "(".
  Read Phrases(Token t) {
    int leaves = 0;
    while (true) {
      if (t.kind == Tok::Minus || t.kind == Tok::LCP || (t.kind == Tok::String && r_.Peek() == Tok::Colon)) {
        if (!Columns(r_, t.kind) || r_.Next().kind != Tok::Colon) return Stop(leaves);
        t = r_.Next();
        if (t.kind == Tok::LP) return leaves == 0 ? Read::Paren : Stop(leaves);
      }
      if (!PhraseGroup(r_, t)) return Stop(leaves);
      leaves++;
      if (!StartsPhraseGroup(r_.Peek())) break;
      t = r_.Next();
    }
    Push(leaves > 1 ? Node{Tok::And, 1} : Node{Tok::String, 0});
    return Read::Run;
  }

  Read Stop(int leaves) {
    if (leaves > 0) Push(leaves > 1 ? Node{Tok::And, 1} : Node{Tok::String, 0});
    return Read::Refused;
  }

  // FTS5 refuses the text here. Its parser may still reduce what it holds
  // before it notices, and frees every node built: count every operator
  // held as reduced, across parentheses, which bounds any such reduction.
  Fts5Shape Refused() {
    while (!ops_.empty()) {
      if (ops_.back() == Tok::LP || operands_.size() < 2) {
        ops_.pop_back();
        continue;
      }
      Reduce();
    }
    return {tallest_, false};
  }

  Reader r_;
  std::vector<Tok> ops_;
  std::vector<Node> operands_;
  int tallest_ = 0;
};

}  // namespace

Fts5Shape ReadFts5Query(std::string_view query) {
  query = query.substr(0, query.find('\0'));
  return Parse(query).Run();
}

}  // namespace quernhold::internal::sqlite
