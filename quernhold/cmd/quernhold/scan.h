// Finding the schema checks of a C++ test file: a small tokenizer of C++
// (comments, string, raw string and character literals, preprocessor lines)
// and the calls of quernhold::sqldbtest::CheckSchema among its tokens, with
// the TEST, TEST_F or TEST_P body that holds each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::cmd::scan {

enum class Kind { Identifier, String, Char, Number, Punct, Include };

struct Token {
  Kind kind;
  std::string text;  // as written; a String's value (without quotes, escapes resolved where simple)
  int line = 0;      // 1-based
  int column = 0;    // 1-based, in bytes
};

// The tokens of a source file. An unterminated comment or literal fails with
// "<line>:<column>: <what>" at the place it starts. Preprocessor lines give
// one Include token for an #include (its header name as text) and nothing
// else.
Result<std::vector<Token>> Tokenize(std::string_view source);

// One call of CheckSchema found in a file.
struct Call {
  std::string database;  // the first argument when a string literal; else empty
  bool literal = false;
  std::string test;  // "Suite.Name" of the enclosing TEST body; empty for any other place
  // The body is a TEST_P's: its tests are named "Prefix/Suite.Name/Param",
  // one per instance and parameter.
  bool parameterised = false;
  int line = 0;
};

// The check's header, which a file must include for its calls to count.
inline constexpr std::string_view kHeader = "quernhold/sqldbtest/sqldbtest.h";

// The calls of the check in a file's tokens: written
// quernhold::sqldbtest::CheckSchema, sqldbtest::CheckSchema, or bare after a
// using-declaration or using-directive that reaches it; none when the file
// does not include kHeader.
std::vector<Call> Calls(const std::vector<Token>& tokens);

}  // namespace quernhold::cmd::scan
