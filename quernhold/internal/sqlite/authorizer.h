// Checks on statements whose text comes from outside the engine that runs
// them (an application's SQL, a client's query). SQLite asks an authorizer
// about every action of a statement while it prepares it, and again when it
// prepares it anew after a change of schema; one refused action fails the
// statement. A read may also be held to statements that cannot write. The
// access layer's own statements, and those of the engines, run unchecked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quernhold::internal::sqlite {

// One action SQLite asks about, with its arguments as SQLite gives them.
struct Action {
  int code = 0;                // SQLite's action code: SQLITE_INSERT, SQLITE_PRAGMA, SQLITE_TRANSACTION, ...
  std::string_view arg1;       // by code: a table, index, trigger, view, pragma, function or file name
  std::string_view arg2;       // by code: a column, a pragma's value, a savepoint's name ...
  std::string_view database;   // "main", "temp", or empty
  std::string_view inside;     // the innermost trigger or view that asks, empty at the statement's level
};

// A policy: decides every action of a checked statement. It answers nothing
// (an empty text) to allow the action, or the reason the statement is
// refused, which the statement's error then carries. It runs on the thread
// that prepares the statement, and may run for many connections at once.
struct Authorizer {
  std::function<std::string(const Action&)> decide;
  // The most bytes of SQLite's memory a statement held to this policy may
  // take while it runs, from its prepare to its reset (heap.h); past it the
  // statement fails. 0: no bound. (Counted by the engine that runs the
  // statement.)
  std::int64_t memory = 0;
  // The most bytes of statements held to this policy that one connection
  // keeps prepared in its cache, each weighed as SQLite weighs a prepared
  // statement (its program and what it holds): the least recently used of
  // them leave to make room, and a statement larger than this is prepared
  // for its one use. 0: they are kept as any other statement.
  std::int64_t kept = 0;
  // Whether statements held to this policy run with SQLite's costly
  // functions replaced by ones that stop with their statement (functions.h).
  // A connection takes those on before it prepares such a statement and
  // keeps them until it closes; statements of other policies run with
  // SQLite's own, and the plans SQLite makes with them (a prefix LIKE or
  // GLOB read as an index range), but inside a transaction that has taken
  // the replacements on already.
  bool bounded = false;
};

// What a connection's cache holds elsewhere (a memory budget) for a
// statement it keeps prepared; given back when destroyed.
class KeptHold {
 public:
  virtual ~KeptHold() = default;
};

// What a checked statement must pass. A prepared statement keeps the
// authorizer it was checked by: a connection's statement cache reuses it
// only for the same authorizer, compared by identity.
struct Checks {
  std::shared_ptr<const Authorizer> authorizer;  // none: every action allowed
  bool read_only = false;  // refuse a statement that may write (sqlite3_stmt_readonly)
  // For a statement whose authorizer bounds what is kept: holds its bytes
  // for as long as the cache keeps it, or gives none when they cannot be
  // held now, and the statement is then prepared for its one use. Unset:
  // nothing is held.
  std::function<std::unique_ptr<KeptHold>(std::int64_t bytes)> hold;
};

}  // namespace quernhold::internal::sqlite
