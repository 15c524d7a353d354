// The guard of a data connection's SQL: such a connection reads and changes
// rows of the application's tables and nothing else. A statement passes
// three walls before it runs: a check of its text (one statement, an allowed
// first keyword, no reserved name), a check of the program SQLite compiles
// for it (read with EXPLAIN in one read transaction, with its arguments),
// and, as it is prepared and prepared again, the data policy (no DDL, no
// ATTACH, no PRAGMA, no write to the store's own tables or SQLite's, no
// function or table that reaches past the rows). Every refusal wraps
// errRowsOnly (wire code "permission") and leads with the wall it met.
// While it runs a data statement holds at most
// kStatementMemory of SQLite's memory ("limit" past it); what stays
// prepared of such statements counts in the store's budget.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/sqldb/sqldb.h"

namespace quernhold::server::detail {

enum class TokenKind : std::uint8_t { Space = 0, Word, Quoted, String, Semicolon, Other, Bad };

struct SQLToken {
  TokenKind kind = TokenKind::Space;
  std::string_view text;
};

// The kind and length of the token at the start of a non-empty text.
std::pair<TokenKind, std::size_t> NextToken(std::string_view text);
// The tokens of text without space and comments.
std::vector<SQLToken> TokensOf(std::string_view text);
// Whether a token names a reserved table (the page table, a pragma's table).
bool IsReservedName(const SQLToken& t);
// The text check: none, or a refusal.
Error ReadDataSQL(std::string_view sql);
// The most bytes of SQLite's memory one data statement holds while it runs.
inline constexpr std::int64_t kStatementMemory = std::int64_t{64} << 20;
// The most bytes of data statements (and of the guard's EXPLAIN of them)
// one connection of a database keeps prepared, held from the store's
// budget while kept.
inline constexpr std::int64_t kKeptStatements = std::int64_t{1} << 20;
// The policy a data connection's statements are prepared under, held to
// kStatementMemory while they run and to kKeptStatements while kept, and run
// with SQLite's costly functions replaced by ones that stop with them (an
// admin's statements run with SQLite's own).
const std::shared_ptr<const sqldb::Authorizer>& DataPolicy();
// The whole guard before a data statement runs: the text check, then the
// program check in one read transaction of db.
Error CheckDataSQL(const Context& ctx, sqldb::DB& db, std::string_view sql, std::span<const sqldb::Arg> args);
// A failure of a statement run under DataPolicy: the policy's refusal
// becomes a refusal of the guard; any other error is returned unchanged.
// (A statement under the caller policy keeps that policy's refusal.)
Error PolicyRefusal(const Error& err);

}  // namespace quernhold::server::detail
