// FTS5 on a connection with every query text read before FTS5 parses it:
// a text whose tree would be taller than kFts5MaxDepth (fts5_query.h) fails
// its statement with "fts5 expression tree is too large (maximum depth
// 256)", whoever gave it and however it was made (a literal, an argument, a
// value read from a table, a text built as the statement runs), instead of
// overflowing the stack of the thread that runs the statement.
//
// Likewise a table's tokenizer: one that wraps another (FTS5's porter, or an
// application's) finds it by name through FTS5's programming interface and
// creates it inside its own creation, so "porter porter ... ascii" nests
// one level a word. The guarded interface counts those levels on the
// creating thread and refuses a chain longer than kFts5TokenizerChain,
// failing the table's CREATE or connection with kFts5TokenizersTooDeep.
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
struct fts5_api;

namespace quernhold::internal::sqlite {

// The text of the refusal.
inline constexpr const char* kFts5TooDeep = "fts5 expression tree is too large (maximum depth 256)";

// The longest chain of tokenizers one table's tokenizer may be: the
// outermost and those it wraps, one in another ("porter porter ... ascii"
// is a porter tokenizer wrapping one for each further "porter"). FTS5
// creates, tokenizes through and deletes the chain recursively, one level
// a tokenizer.
inline constexpr int kFts5TokenizerChain = 64;
// The refusal of a longer chain, as the table is created or connected.
inline constexpr const char* kFts5TokenizersTooDeep =
    "fts5: a tokenizer wrapping more than 63 others, one in another (porter porter ...)";

// Guards FTS5 on db, a new connection that has run no statement yet.
Error GuardFts5(sqlite3* db);

// FTS5's programming interface on db, as its fts5() function hands it out
// (a guarded connection's is the guarded state's), or null.
fts5_api* Fts5ApiOf(sqlite3* db);

}  // namespace quernhold::internal::sqlite
