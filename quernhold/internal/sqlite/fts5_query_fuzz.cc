// The reading of FTS5 query texts against FTS5 itself, on arbitrary bytes:
// a text FTS5's grammar takes is read as parsed, a text read as refused is
// one FTS5 refuses, and one FTS5 refuses for its syntax is not read as
// parsed. A guarded connection answers as the built-in FTS5 up to the
// bound and refuses past it. (Inputs are short: FTS5 itself walks them.)
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/internal/sqlite/fts5_guard.h"
#include "quernhold/internal/sqlite/fts5_query.h"

namespace {

sqlite3* Open(bool guard) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) __builtin_trap();
  if (guard && quernhold::internal::sqlite::GuardFts5(db)) __builtin_trap();
  char* message = nullptr;
  if (sqlite3_exec(db,
                   "create virtual table t using fts5(x, y);"
                   "insert into t values ('a b c', 'd e'), ('near far', 'x y'), ('NOT AND OR', 'a');",
                   nullptr, nullptr, &message) != SQLITE_OK)
    __builtin_trap();
  return db;
}

// The count of rows, or FTS5's error.
std::string Match(sqlite3* db, std::string_view query) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "select count(*) from t where t match ?1", -1, &st, nullptr) != SQLITE_OK)
    __builtin_trap();
  sqlite3_bind_text(st, 1, query.data(), static_cast<int>(query.size()), SQLITE_STATIC);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) out = std::to_string(sqlite3_column_int64(st, 0));
  else out = std::string("error: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sqlite = ::quernhold::internal::sqlite;
  static sqlite3* plain = Open(false);
  static sqlite3* guarded = Open(true);
  if (size > 4096) return 0;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const sqlite::Fts5Shape shape = sqlite::ReadFts5Query(query);
  const std::string theirs = Match(plain, query);
  const bool refused = theirs.starts_with("error: ");
  if (!refused && !shape.parsed) __builtin_trap();
  if (shape.parsed && (theirs.starts_with("error: fts5: syntax error") || theirs == "error: unterminated string"))
    __builtin_trap();
  const std::string ours = Match(guarded, query);
  if (shape.height > sqlite::kFts5MaxDepth) {
    if (ours != std::string("error: ") + sqlite::kFts5TooDeep) __builtin_trap();
  } else if (ours != theirs) {
    __builtin_trap();
  }
  return 0;
}
