// Reading a catalogue from SQLite's schema table and its pragma functions.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/sqldb/internal/catalog/catalog.h"
#include "quernhold/sqldb/internal/catalog/lexer.h"
#include "quernhold/sqldb/internal/catalog/names.h"

namespace quernhold::sqldb::internal::catalog {
namespace {

using quernhold::internal::sqlite::Arg;
using quernhold::internal::sqlite::Reader;
using quernhold::internal::sqlite::Rows;

// The tables, and which of them are tables proper (not views, virtual or
// shadow tables) with their flags, joined here by name: joined in SQL, the
// pragma would run once a row of the schema table, or the schema table be
// indexed anew for each read.
constexpr std::string_view kTables =
    "select name, sql from sqlite_schema\n"
    "\t\twhere type = 'table' and name not like 'sqlite\\_%' escape '\\'\n"
    "\t\t\tand name not like '\\_quernhold\\_%' escape '\\'\n"
    "\t\torder by rowid";
constexpr std::string_view kTableList =
    "select name, wr, strict from pragma_table_list where schema = 'main' and type = 'table'";
// The pragma functions' rows are put in order here rather than by SQLite's
// sorter, which costs more than the rows themselves.
constexpr std::string_view kColumns =
    "select name, type, \"notnull\", coalesce(dflt_value, ''), pk, cid\n"
    "\t\tfrom pragma_table_xinfo(?)";
// The indexes of one table with their key columns, in one statement; their
// SQL comes from one pass over the schema table (kIndexSQL), since joining
// the schema table here would scan it once per table.
constexpr std::string_view kIndexes =
    "select l.name, l.\"unique\", l.origin, l.partial, coalesce(x.name, ''), x.cid, x.seqno\n"
    "\t\tfrom pragma_index_list(?) as l join pragma_index_xinfo(l.name) as x on x.key = 1";
constexpr std::string_view kIndexSQL = "select name, coalesce(sql, '') from sqlite_schema where type = 'index'";
constexpr std::string_view kForeignKeys =
    "select id, \"table\", \"from\", coalesce(\"to\", ''), on_update, on_delete, seq\n"
    "\t\tfrom pragma_foreign_key_list(?)";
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
  struct Row {
    std::int64_t cid, pk;
    Column column;
  };
  std::vector<Row> read;
  Error err = Each(ctx, reader, kColumns, {t.Name}, [&](Rows& rows) -> Error {
    Row r{};
    Column& c = r.column;
    if (Error e = rows.Scan(c.Name, c.Type, c.NotNull, c.Default, r.pk, r.cid)) return e;
    c.Type = Upper(c.Type);
    if (auto d = definitions.find(FoldKey(c.Name)); d != definitions.end()) c.Definition = d->second;
    read.push_back(std::move(r));
    return {};
  });
  if (err) return err;
  std::stable_sort(read.begin(), read.end(), [](const Row& a, const Row& b) { return a.cid < b.cid; });
  std::vector<std::pair<std::int64_t, std::string>> key;
  for (Row& r : read) {
    if (r.pk > 0) key.emplace_back(r.pk, r.column.Name);
    t.Columns.push_back(std::move(r.column));
  }
  std::stable_sort(key.begin(), key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [position, name] : key) t.PrimaryKey.push_back(std::move(name));
  return {};
}

Error ReadIndexes(const Context& ctx, Reader& reader, const Schema& schema, Table& t) {
  struct Row {
    std::string column;
    std::int64_t seqno;
    Index index;
  };
  std::vector<Row> read;
  Error err = Each(ctx, reader, kIndexes, {t.Name}, [&](Rows& rows) -> Error {
    Row r{};
    Index& i = r.index;
    std::int64_t cid = 0;
    if (Error e = rows.Scan(i.Name, i.Unique, i.Origin, i.Partial, r.column, cid, r.seqno)) return e;
    // An expression is an empty name.
    if (cid == -2) r.column.clear();
    read.push_back(std::move(r));
    return {};
  });
  if (err) return err;
  // By name (SQLite's binary order), then key position.
  std::stable_sort(read.begin(), read.end(), [](const Row& a, const Row& b) {
    if (int c = a.index.Name.compare(b.index.Name); c != 0) return c < 0;
    return a.seqno < b.seqno;
  });
  for (Row& r : read) {
    if (t.Indexes.empty() || t.Indexes.back().Name != r.index.Name) {
      if (auto s = schema.index_sql.find(r.index.Name); s != schema.index_sql.end()) r.index.SQL = s->second;
      t.Indexes.push_back(std::move(r.index));
    }
    t.Indexes.back().Columns.push_back(std::move(r.column));
  }
  return {};
}

Error ReadForeignKeys(const Context& ctx, Reader& reader, Table& t) {
  struct Row {
    std::int64_t id, seq;
    std::string parent, from, to, on_update, on_delete;
  };
  std::vector<Row> read;
  Error err = Each(ctx, reader, kForeignKeys, {t.Name}, [&](Rows& rows) -> Error {
    Row r{};
    if (Error e = rows.Scan(r.id, r.parent, r.from, r.to, r.on_update, r.on_delete, r.seq)) return e;
    read.push_back(std::move(r));
    return {};
  });
  if (err) return err;
  std::stable_sort(read.begin(), read.end(),
                   [](const Row& a, const Row& b) { return a.id != b.id ? a.id < b.id : a.seq < b.seq; });
  for (std::size_t i = 0; i < read.size(); ++i) {
    Row& r = read[i];
    // A row of another id than the previous row's starts a foreign key.
    if (i == 0 || r.id != read[i - 1].id)
      t.References.push_back({{}, std::move(r.parent), {}, std::move(r.on_delete), std::move(r.on_update)});
    Reference& ref = t.References.back();
    ref.From.push_back(std::move(r.from));
    if (!r.to.empty()) ref.To.push_back(std::move(r.to));
  }
  return {};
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
  struct Flags {
    bool without_rowid, strict;
  };
  std::unordered_map<std::string, Flags> flags;
  Error err = Each(ctx, reader, kTableList, {}, [&](Rows& rows) -> Error {
    std::string name;
    Flags f{};
    if (Error e = rows.Scan(name, f.without_rowid, f.strict)) return e;
    flags.insert_or_assign(std::move(name), f);
    return {};
  });
  if (err) return Fail(err);
  Catalog catalog;
  err = Each(ctx, reader, kTables, {}, [&](Rows& rows) -> Error {
    Table t;
    if (Error e = rows.Scan(t.Name, t.SQL)) return e;
    auto f = flags.find(t.Name);
    if (f == flags.end()) return {};
    t.WithoutRowID = f->second.without_rowid;
    t.Strict = f->second.strict;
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

}  // namespace quernhold::sqldb::internal::catalog
