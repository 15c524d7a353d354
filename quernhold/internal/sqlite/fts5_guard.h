// FTS5 on a connection with every query text read before FTS5 parses it:
// a text whose tree would be taller than kFts5MaxDepth (fts5_query.h) fails
// its statement with "fts5 expression tree is too large (maximum depth
// 256)", whoever gave it and however it was made (a literal, an argument, a
// value read from a table, a text built as the statement runs), instead of
// overflowing the stack of the thread that runs the statement.
//
// SQLite's FTS5 is compiled into the library and offers no hook between a
// MATCH value and its parser. The guard registers, in place of the built-in
// "fts5" module, the same module whose filter method first reads the
// values FTS5 takes as queries, then calls FTS5's own. FTS5's state for the
// connection (its tokenizers, auxiliary functions and open cursors) is kept
// by a private in-memory connection that lives as long as the guarded one:
// the built-in module's state ends as the module is replaced, so
// "fts5vocab" and the fts5() function that hands out FTS5's programming
// interface are registered again over the kept state.
#pragma once

#include "quernhold/base/errors.h"

struct sqlite3;

namespace quernhold::internal::sqlite {

// The text of the refusal.
inline constexpr const char* kFts5TooDeep = "fts5 expression tree is too large (maximum depth 256)";

// Guards FTS5 on db, a new connection that has run no statement yet.
Error GuardFts5(sqlite3* db);

}  // namespace quernhold::internal::sqlite
