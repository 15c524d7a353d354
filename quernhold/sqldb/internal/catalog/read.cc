// Reading a catalogue from SQLite's schema table and its pragma functions.

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/pool.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/internal/sqlite/statement_cache.h"
#include "quernhold/sqldb/internal/catalog/catalog.h"
#include "quernhold/sqldb/internal/catalog/lexer.h"
#include "quernhold/sqldb/internal/catalog/names.h"

namespace quernhold::sqldb::internal::catalog {
namespace {

using quernhold::internal::sqlite::Arg;
using quernhold::internal::sqlite::Reader;
using quernhold::internal::sqlite::Rows;

constexpr std::string_view kTables =
    "select s.name, s.sql, t.wr, t.strict from sqlite_schema as s\n"
    "\t\tjoin pragma_table_list as t on t.schema = 'main' and t.name = s.name\n"
    "\t\twhere s.type = 'table' and t.type = 'table' and s.name not like 'sqlite\\_%' escape '\\'\n"
    "\t\t\tand s.name not like '\\_quernhold\\_%' escape '\\'\n"
    "\t\torder by s.rowid";
constexpr std::string_view kColumns =
    "select name, type, \"notnull\", coalesce(dflt_value, ''), pk\n"
    "\t\tfrom pragma_table_xinfo(?) order by cid";
// The indexes of one table; their SQL comes from one pass over the schema
// table (kIndexSQL), since joining the schema table here would scan it once
// per table.
constexpr std::string_view kIndexes =
    "select name, \"unique\", origin, partial from pragma_index_list(?) order by name";
constexpr std::string_view kIndexSQL = "select name, coalesce(sql, '') from sqlite_schema where type = 'index'";
constexpr std::string_view kIndexColumns =
    "select coalesce(name, ''), cid from pragma_index_xinfo(?) where key = 1 order by seqno";
constexpr std::string_view kForeignKeys =
    "select id, \"table\", \"from\", coalesce(\"to\", ''), on_update, on_delete\n"
    "\t\tfrom pragma_foreign_key_list(?) order by id, seq";
// Every trigger in one pass, by the table it is on.
constexpr std::string_view kTriggers =
    "select tbl_name, sql from sqlite_schema where type = 'trigger' order by rowid";

// Runs a query and calls fn on each row until it fails. A failure of the
// query, of fn, of the iteration or of closing the rows is the result.
template <class F>
Error Each(const Context& ctx, Reader& reader, std::string_view query, std::initializer_list<Arg> args, F&& fn) {
  auto rows = reader.QueryContext(ctx, query, args);
  if (!rows) return rows.error();
  Error err;
  while (rows->Next())
    if ((err = fn(*rows))) break;
  if (!err) err = rows->Err();
  Error closed = rows->Close();
  if (!err) return closed;
  if (!closed) return err;
  return Join({err, closed});
}

// SQLite matches names ignoring the case of ASCII letters only.
std::string SqliteKey(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return key;
}

// What is read once for the whole catalogue.
struct Schema {
  std::unordered_map<std::string, std::string> index_sql;                  // by index name
  std::unordered_map<std::string, std::vector<std::string>> triggers;      // by table key
};

Error ReadColumns(const Context& ctx, Reader& reader, Table& t) {
  std::unordered_map<std::string, std::string> definitions;
  for (element& e : elements(t.SQL)) {
    for (std::string& c : e.checks) t.Checks.push_back(std::move(c));
    if (!e.name.empty()) definitions.try_emplace(FoldKey(e.name), std::move(e.text));
  }
  std::vector<std::pair<std::int64_t, std::string>> key;
  Error err = Each(ctx, reader, kColumns, {t.Name}, [&](Rows& rows) -> Error {
    Column c;
    std::int64_t pk = 0;
    if (Error e = rows.Scan(c.Name, c.Type, c.NotNull, c.Default, pk)) return e;
    c.Type = Upper(c.Type);
    if (auto d = definitions.find(FoldKey(c.Name)); d != definitions.end()) c.Definition = d->second;
    if (pk > 0) key.emplace_back(pk, c.Name);
    t.Columns.push_back(std::move(c));
    return {};
  });
  if (err) return err;
  std::stable_sort(key.begin(), key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [position, name] : key) t.PrimaryKey.push_back(std::move(name));
  return {};
}

Error ReadIndexes(const Context& ctx, Reader& reader, const Schema& schema, Table& t) {
  Error err = Each(ctx, reader, kIndexes, {t.Name}, [&](Rows& rows) -> Error {
    Index i;
    if (Error e = rows.Scan(i.Name, i.Unique, i.Origin, i.Partial)) return e;
    if (auto s = schema.index_sql.find(i.Name); s != schema.index_sql.end()) i.SQL = s->second;
    t.Indexes.push_back(std::move(i));
    return {};
  });
  if (err) return err;
  for (Index& i : t.Indexes) {
    err = Each(ctx, reader, kIndexColumns, {i.Name}, [&](Rows& rows) -> Error {
      std::string name;
      std::int64_t cid = 0;
      if (Error e = rows.Scan(name, cid)) return e;
      if (cid == -2) name.clear();
      i.Columns.push_back(std::move(name));
      return {};
    });
    if (err) return err;
  }
  return {};
}

Error ReadForeignKeys(const Context& ctx, Reader& reader, Table& t) {
  bool first = true;
  std::int64_t last = 0;
  return Each(ctx, reader, kForeignKeys, {t.Name}, [&](Rows& rows) -> Error {
    std::int64_t id = 0;
    std::string parent, from, to, on_update, on_delete;
    if (Error e = rows.Scan(id, parent, from, to, on_update, on_delete)) return e;
    if (first || id != last) {
      t.References.push_back({{}, std::move(parent), {}, std::move(on_delete), std::move(on_update)});
      first = false;
      last = id;
    }
    Reference& r = t.References.back();
    r.From.push_back(std::move(from));
    if (!to.empty()) r.To.push_back(std::move(to));
    return {};
  });
}

Error ReadSchema(const Context& ctx, Reader& reader, Schema& schema) {
  Error err = Each(ctx, reader, kIndexSQL, {}, [&](Rows& rows) -> Error {
    std::string name, sql;
    if (Error e = rows.Scan(name, sql)) return e;
    schema.index_sql.insert_or_assign(std::move(name), std::move(sql));
    return {};
  });
  if (err) return err;
  return Each(ctx, reader, kTriggers, {}, [&](Rows& rows) -> Error {
    std::string table, sql;
    if (Error e = rows.Scan(table, sql)) return e;
    schema.triggers[SqliteKey(table)].push_back(std::move(sql));
    return {};
  });
}

}  // namespace

Result<Catalog> Read(const Context& ctx, Reader& reader) {
  Catalog catalog;
  Error err = Each(ctx, reader, kTables, {}, [&](Rows& rows) -> Error {
    Table t;
    if (Error e = rows.Scan(t.Name, t.SQL, t.WithoutRowID, t.Strict)) return e;
    catalog.Tables.push_back(std::move(t));
    return {};
  });
  if (err) return Fail(err);
  Schema schema;
  if (Error e = ReadSchema(ctx, reader, schema)) return Fail(e);
  for (Table& t : catalog.Tables) {
    Error e = ReadColumns(ctx, reader, t);
    if (!e) e = ReadIndexes(ctx, reader, schema, t);
    if (!e) e = ReadForeignKeys(ctx, reader, t);
    if (e) return Fail(Errorf("read table %s: %w", t.Name, e));
    // A trigger names its table as its text wrote it, which SQLite matches
    // ignoring ASCII case.
    if (auto tr = schema.triggers.find(SqliteKey(t.Name)); tr != schema.triggers.end()) t.Triggers = tr->second;
  }
  return catalog;
}

Result<Catalog> Declare(const Context& ctx, std::string_view sql) {
  namespace sqlite = quernhold::internal::sqlite;
  // One connection, so that every statement sees the same database in memory.
  // It may attach nothing: a schema has no business with other files (an
  // ATTACH or VACUUM INTO would reach the file system).
  auto pool = sqlite::Pool::Open(
      ":memory:", 0,
      [](sqlite3* db) -> Error {
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        return {};
      },
      1, 1);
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
