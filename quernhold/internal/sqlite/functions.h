// SQLite's functions whose one call costs the product of its arguments'
// lengths, replaced on a connection. SQLite's progress handler, which stops
// a statement whose context has ended, never runs inside one call: LIKE
// and GLOB try the pattern at every place in the text, instr and replace
// compare the pattern at every byte, and trim, ltrim and rtrim of two
// arguments test every character of the set at every step. The
// replacements give SQLite's results exactly (its reading of UTF-8, its
// ASCII-only case folding, ESCAPE, GLOB's classes, NULLs and blobs), search
// in linear time where SQLite compares at every byte, never recurse, and
// stop, failing the statement with SQLITE_INTERRUPT, once the statement's
// context has ended. (An overloaded LIKE or GLOB is not turned into an
// index range by SQLite's planner: a connection takes them on only for the
// statements that need them, Conn::Bound.)
#pragma once

#include "quernhold/base/errors.h"

struct sqlite3;

namespace quernhold::internal::sqlite {

class Conn;

// Registers the replacements on db, whose statements run on conn. Fails
// while a statement of db runs (SQLite's message says so).
Error ReplaceCostlyFunctions(sqlite3* db, const Conn& conn);

}  // namespace quernhold::internal::sqlite
