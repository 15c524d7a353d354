/*
 * Opens a connection of its own on a SQLite file for each call, so tests can read or change an
 * engine's file beside the engine's own connection. Failures are reported through gtest
 * expectations and assertions.
 */
#include "quernhold/internal/testutil/store_fixture.h"

#include <sqlite3.h>

namespace quernhold::internal::testutil {

std::int64_t CountIn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::int64_t n = -1;
  // n stays -1 when the statement gives no row.
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

void ExecIn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  // Waits up to 5000 ms on a lock held by another connection, such as the engine's, rather than
  // failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

}  // namespace quernhold::internal::testutil
