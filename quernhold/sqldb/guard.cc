// What a caller's statement may do on a database's connections, which every
// caller shares: the reader connections, the writer that group commit and
// transactions share, and the transaction the engine runs a call in.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "quernhold/base/format.h"
#include "quernhold/sqldb/state.h"

namespace quernhold::sqldb::detail {
namespace {

namespace sqlite = ::quernhold::internal::sqlite;

bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

template <std::size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& names) noexcept {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return EqualFoldASCII(name, n); });
}

// Pragmas that only read, whatever their argument (a table, an index, a
// count of errors to list).
constexpr std::array<std::string_view, 19> kReadingPragmas = {
    "collation_list", "compile_options", "data_version", "database_list", "foreign_key_check",
    "foreign_key_list", "freelist_count", "function_list", "index_info", "index_list",
    "index_xinfo", "integrity_check", "module_list", "page_count", "pragma_list",
    "quick_check", "table_info", "table_list", "table_xinfo",
};

// Settings a caller may read (given no value) and never set: each set
// would change the connection every caller shares, or the file.
constexpr std::array<std::string_view, 17> kReadableSettings = {
    "application_id", "auto_vacuum", "automatic_index", "busy_timeout", "cache_size", "encoding",
    "foreign_keys", "journal_mode", "max_page_count", "page_size", "query_only", "recursive_triggers",
    "schema_version", "secure_delete", "synchronous", "temp_store", "user_version",
};

std::string Pragma(const sqlite::Action& a) {
  if (OneOf(a.arg1, kReadingPragmas)) return {};
  if (a.arg2.empty() && OneOf(a.arg1, kReadableSettings)) return {};
  return Sprintf("PRAGMA %s %s; a statement may read a setting and run the pragmas that only read",
                 a.arg1, a.arg2.empty() ? "may change the shared connection or touch files"
                                        : "would change the shared connection or the file");
}

constexpr std::string_view kTemporary =
    "temporary tables, indexes, views and triggers would stay on a connection every caller shares";

// The temporary database, whatever a statement calls it: SQLite asks about
// "create table temp.t" as a plain create there.
bool InTemp(const sqlite::Action& a) noexcept { return EqualFoldASCII(a.database, "temp"); }

// A schema table, whose rows are the objects of its database.
bool SchemaTable(std::string_view table) noexcept {
  return OneOf(table, std::array<std::string_view, 4>{"sqlite_master", "sqlite_schema", "sqlite_temp_master",
                                                      "sqlite_temp_schema"});
}

std::string Decide(const sqlite::Action& a) {
  switch (a.code) {
    case SQLITE_TRANSACTION:
      return "BEGIN, COMMIT and ROLLBACK are the engine's: every call runs in a transaction of its own, "
             "and Tx runs statements in one";
    case SQLITE_SAVEPOINT:
      return "SAVEPOINT, RELEASE and ROLLBACK TO are the engine's: Tx runs statements in one transaction";
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return "ATTACH and DETACH would reach other files from a connection every caller shares";
    case SQLITE_PRAGMA: return Pragma(a);
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW: return std::string(kTemporary);
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
      if (InTemp(a)) return std::string(kTemporary);
      return {};
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // Every object made in the temporary database is a row of its schema
      // table (a trigger named temp.t on a table of main too).
      if (InTemp(a) && SchemaTable(a.arg1)) return std::string(kTemporary);
      return {};
    case SQLITE_FUNCTION:
      if (EqualFoldASCII(a.arg2, "fts3_tokenizer"))
        return "fts3_tokenizer hands SQLite a tokenizer by its address, or tells one's address";
      return {};
    default: return {};
  }
}

}  // namespace

const std::shared_ptr<const sqlite::Authorizer>& CallerAuthorizer() {
  static const auto authorizer = std::make_shared<const sqlite::Authorizer>(sqlite::Authorizer{Decide});
  return authorizer;
}

}  // namespace quernhold::sqldb::detail
