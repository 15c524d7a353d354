// The package's small SQL lexer and what is built on it: tokens of a text,
// the literal value of a default, the elements (column definitions and table
// constraints) of a CREATE TABLE text and the CHECK constraints inside one.
// It knows tokens and parentheses only; it never fails and reads no byte
// past the end of its input, whatever the text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quernhold::sqldb::internal::catalog {

enum class tokenKind : std::uint8_t {
  word = 1,    // a name or keyword
  quoted = 2,  // "...", `...` or [...]
  string = 3,  // '...'
  number = 4,
  blob = 5,    // x'...'
  symbol = 6,  // one other byte below 0x80; also form feed and vertical tab
  space = 7,   // white space and comments
};

// One token: its kind and its bytes exactly as written (a view of the text).
struct token {
  tokenKind kind;
  std::string_view text;
};

// The tokens of text in order; their texts joined give text back exactly.
std::vector<token> tokenize(std::string_view text);

// A quoted name without its quotes ("a""b" reads a"b); anything else as is.
std::string unquote(std::string_view quoted);

// The value of a literal default.
struct Literal {
  enum class Kind : std::uint8_t { Null, Integer, Float, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // Text and Blob
};

// The value of a default's SQL text, or none when the text is not a literal.
std::optional<Literal> literal(std::string_view sql);

// A number token's value, negated when a minus sign went before it; none when
// the text is not a number.
std::optional<Literal> numberOf(std::string_view text, bool minus);

// One column definition or table constraint of a CREATE TABLE text.
struct element {
  std::string text;                 // trimmed of surrounding white space
  std::string name;                 // the column's name unquoted; empty for a constraint
  std::vector<std::string> checks;  // the texts inside its CHECK constraints
};

std::vector<element> elements(std::string_view create_table);

// The texts inside the parentheses of every CHECK among an element's tokens.
std::vector<std::string> checksIn(std::span<const token> tokens);

// Whether a and b are equal ignoring the case of ASCII letters (keywords).
bool EqualAscii(std::string_view a, std::string_view b) noexcept;

}  // namespace quernhold::sqldb::internal::catalog
