// What the check works out for one database, and the answer line it appends
// for the migrate and schema commands (package use).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/sqldb/internal/catalog/catalog.h"
#include "quernhold/sqldb/sqldb.h"

namespace quernhold::sqldbtest::detail {

namespace catalog = ::quernhold::sqldb::internal::catalog;

struct Answer {
  std::string database;
  std::string dir;
  std::int64_t migrations = 0;
  std::vector<std::string> differences;
  std::vector<std::string> notes;
  std::string wrote;
  std::string sql;
  bool unfinished = false;
  std::string schema;
  std::string error;
};
// The answer as one JSON line, newline included.
std::string Line(const Answer& a);

// What the migrations make beside what the schema declares.
struct Compared {
  std::int64_t migrations = 0;
  catalog::Catalog declared;
  std::vector<catalog::Difference> differences;  // those that keep a file from serving the schema
  std::vector<catalog::Difference> notes;        // the rest
};
Result<Compared> Compare(const Context& ctx, std::string_view name, const sqldb::Scripts& migrations,
                         const sqldb::Schema& schema);
// One difference for a person, the table's declaring type named.
std::string Sentence(const catalog::Difference& d, const sqldb::Schema& schema);

// The next migration's SQL from the differences; unfinished when some of
// them need the developer (SQLite alters them only by rebuilding a table).
struct Draft {
  std::string sql;
  bool unfinished = false;
};
Draft Next(const Compared& c, const sqldb::Schema& schema);
// The next migration's file name: its number follows the highest of the
// existing names (keeping their width), what made a file-name word.
Result<std::string> NextName(const sqldb::Scripts& migrations, std::string_view what);

}  // namespace quernhold::sqldbtest::detail
