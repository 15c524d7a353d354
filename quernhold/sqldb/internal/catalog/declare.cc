// Running a declared schema in a database of its own in memory.

#include <sqlite3.h>

#include <string_view>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/pool.h"
#include "quernhold/internal/sqlite/statement_cache.h"
#include "quernhold/sqldb/internal/catalog/catalog.h"

namespace quernhold::sqldb::internal::catalog {
namespace {

bool Named(const char* name, const char* want) { return name != nullptr && sqlite3_stricmp(name, want) == 0; }

// What a schema's SQL may not do: reach other files (ATTACH, VACUUM INTO),
// change the process's directories, load code or hand SQLite a tokenizer by
// its address.
int Refuse(void*, int action, const char* a, const char* b, const char*, const char*) noexcept {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH: return SQLITE_DENY;
    case SQLITE_PRAGMA:
      return Named(a, "temp_store_directory") || Named(a, "data_store_directory") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_FUNCTION:
      return Named(b, "fts3_tokenizer") || Named(b, "load_extension") ? SQLITE_DENY : SQLITE_OK;
    default: return SQLITE_OK;
  }
}

Error Confine(sqlite3* db) {
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (int rc = sqlite3_set_authorizer(db, Refuse, nullptr); rc != SQLITE_OK)
    return Errorf("confine the schema's database: %s", sqlite3_errstr(rc));
  return {};
}

}  // namespace

Result<Catalog> Declare(const Context& ctx, std::string_view sql) {
  namespace sqlite = quernhold::internal::sqlite;
  // One connection, so that every statement sees the same database in memory.
  auto pool = sqlite::Pool::Open(":memory:", 0, Confine, 1, 1);
  if (!pool) return Fail(pool.error());
  Result<Catalog> result = [&]() -> Result<Catalog> {
    auto conn = (*pool)->Pin(ctx);
    if (!conn) return Fail(sqlite::Ended(ctx, conn.error()));
    sqlite::PreparedConn reader(16);
    reader.Attach(std::move(*conn));
    Result<Catalog> r = [&]() -> Result<Catalog> {
      if (auto ran = reader.conn()->ExecScript(ctx, sql); !ran)
        return Fail(Errorf("the schema does not run: %w", sqlite::Ended(ctx, ran.error())));
      return Read(ctx, reader);
    }();
    if (Error closed = reader.Close(**pool)) {
      if (r) return Fail(closed);
      return Fail(Join({r.error(), closed}));
    }
    return r;
  }();
  if (Error closed = (*pool)->Close()) {
    if (result) return Fail(closed);
    return Fail(Join({result.error(), closed}));
  }
  return result;
}

}  // namespace quernhold::sqldb::internal::catalog
