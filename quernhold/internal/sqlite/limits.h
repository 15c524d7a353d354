// What bounds the depth SQLite recurses to on every connection, and the
// stack a thread needs to prepare and run any statement within those
// bounds. SQLite's parser keeps its own stack, but its name resolution and
// code generator recurse once per term of an expression chain ("1+1+...")
// and once per SELECT nested inside another: through a subquery, the left
// part of a compound, or a common table expression that reads the one
// before it. Parentheses nest only as deep as the parser's stack lets
// them; a chain of common table expressions has no bound of SQLite's, so
// the access layer sets one: the SELECTs (and VALUES) of one statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quernhold::internal::sqlite {

// SQLite's own defaults, set on every connection whatever the library was
// built with: the deepest expression tree and the longest compound SELECT.
inline constexpr int kExprDepth = 1000;
inline constexpr int kCompoundSelect = 500;
// The most SELECT and VALUES keywords one statement may hold: a compound as
// long as SQLite takes, or as many selects nested in any way.
inline constexpr int kSelects = 500;

// The deepest JSON that SQLite reads (arrays and objects nested), and so
// the most steps a path of json_set or json_insert may have, in every
// statement: SQLite makes the steps a JSON lacks one recursive call each
// (some 130 bytes of stack a step), and could not read back a result
// deeper than this.
inline constexpr int kJsonDepth = 2000;
inline constexpr int kJsonPathSteps = kJsonDepth;
// The most work one json_patch call may do, in comparisons of two members
// (JsonPatchWork): under a tenth of a second (bench_sql_calls).
inline constexpr std::int64_t kJsonPatchWork = 50'000'000;

// The stack of a thread that prepares and runs callers' statements: about
// two and a half times the deepest that any statement within the bounds
// above was measured to touch (bench_sql_stack, Release build: 3.2 MB for
// SQLite's own LIKE or GLOB, which recurse once per wildcard, over a
// pattern of the longest SQLite takes, 24,999 wildcards in 50,000 bytes;
// 716 KB for the deepest expression at the end of a chain of nested
// windows). Sanitizer builds raise it further (SpawnDetached). Reserved
// address space, not resident memory: only the pages a statement touches
// cost memory.
inline constexpr std::size_t kStatementStack = 8 * 1024 * 1024;

// The most SELECT and VALUES keywords that any one statement of text holds
// (statements end at a semicolon; a trigger's body counts per statement of
// it). Strings, quoted names and comments are skipped as SQLite's tokenizer
// skips them, so that no keyword SQLite reads escapes the count.
int SelectsPerStatement(std::string_view text) noexcept;

}  // namespace quernhold::internal::sqlite
