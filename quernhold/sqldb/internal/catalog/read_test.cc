/*
 * Tests reading a catalogue: a schema is run into a real SQLite file, read back through a reader
 * connection, and compared with the catalogue that Declare builds from the same text in memory.
 * Describe flattens a catalogue into text, so the two can be compared in one equality and printed
 * when they differ. Declare's refusals are checked for schemas that fail to run or reach outside.
 * A wrapping reader that refuses one kind of query shows that a failure is reported under the name
 * of the table being read.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/sqldb/internal/catalog/catalog.h"

namespace quernhold::sqldb::internal::catalog {
namespace {

namespace sqlite = quernhold::internal::sqlite;
using quernhold::internal::testutil::TempDir;

// Writes one line per table, then indented lines for its columns, primary key, references,
// indexes, checks and triggers, in catalogue order. A difference in order therefore also shows up
// as a difference in text.
std::string Describe(const Catalog& c) {
  std::string out;
  for (const Table& t : c.Tables) {
    out += Sprintf("table %s strict=%v wr=%v sql=%q\n", t.Name, t.Strict, t.WithoutRowID, t.SQL);
    for (const Column& col : t.Columns)
      out += Sprintf("  column %s type=%q notnull=%v default=%q def=%q\n", col.Name, col.Type, col.NotNull,
                     col.Default, col.Definition);
    // The pk line is written even when the key is empty, so a table without a primary key shows a
    // bare "pk".
    out += "  pk";
    for (const std::string& k : t.PrimaryKey) out += " " + k;
    out += "\n";
    for (const Reference& r : t.References) {
      out += "  ref";
      for (const std::string& f : r.From) out += " " + f;
      out += " -> " + r.Table;
      for (const std::string& to : r.To) out += " " + to;
      out += Sprintf(" del=%s upd=%s\n", r.OnDelete, r.OnUpdate);
    }
    for (const Index& i : t.Indexes) {
      out += Sprintf("  index %s unique=%v origin=%s partial=%v sql=%q cols", i.Name, i.Unique, i.Origin, i.Partial,
                     i.SQL);
      // Column names are quoted so that an expression's empty name shows as "" rather than
      // vanishing from the line.
      for (const std::string& col : i.Columns) out += Sprintf(" %q", col);
      out += "\n";
    }
    for (const std::string& ch : t.Checks) out += Sprintf("  check %q\n", ch);
    for (const std::string& tr : t.Triggers) out += Sprintf("  trigger %q\n", tr);
  }
  return out;
}

// A real SQLite file holding the schema, read through a reader connection in
// one read transaction.
Result<Catalog> ReadFile(const TempDir& dir, const std::string& schema) {
  // The file is opened with one reader connection; Read runs on the reader that ViewPrepared
  // passes to its callback.
  auto file = sqlite::File::Open(Context(), dir.Join("a.db"), sqlite::Config{.Readers = 1});
  if (!file) return Fail(file.error());
  // The schema runs in one write transaction; if it fails, err is set and Read is never reached.
  Error err = (*file)->Update(Context(), [&](sqlite::Tx& tx) -> Error {
    auto r = tx.ExecContext(Context(), schema);
    return r ? Error() : r.error();
  });
  // cat starts as the failure of the update and is replaced only when the update succeeded.
  Result<Catalog> cat = Fail(err);
  if (!err) {
    err = (*file)->ViewPrepared(Context(), [&](sqlite::Reader& r) -> Error {
      cat = Read(Context(), r);
      return cat ? Error() : cat.error();
    });
  }
  // The file is closed on every path, and a close failure takes precedence over both the catalogue
  // and any earlier error.
  Error closed = (*file)->Close();
  if (closed) return Fail(closed);
  return cat;
}

// Linear search by exact, case-sensitive name that returns null when the name is absent; the test
// dereferences the result directly.
const Table* Find(const Catalog& c, std::string_view name) {
  for (const Table& t : c.Tables)
    if (t.Name == name) return &t;
  return nullptr;
}

// Covers a strict WITHOUT ROWID table, a composite key written out of column order, expression,
// partial and unique indexes, a UNIQUE constraint, composite and single-column foreign keys,
// column and table checks, generated columns, and a trigger naming its table in other case. It
// also has a view, a virtual table and an underscore-prefixed table, which must all be skipped.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE kv (k TEXT PRIMARY KEY, v ANY) STRICT, WITHOUT ROWID;
CREATE TABLE t (a int, b, c TEXT DEFAULT 'x', PRIMARY KEY (b, a));
CREATE INDEX t_lower ON t (lower(c));
CREATE INDEX t_part ON t (c) WHERE c IS NOT NULL;
CREATE UNIQUE INDEX t_ca ON t (c, a);
CREATE TABLE parent (id INTEGER PRIMARY KEY, p1, p2, UNIQUE (p1, p2));
CREATE TABLE child (
  x, y,
  z REFERENCES parent,
  FOREIGN KEY (x, y) REFERENCES parent (p1, p2) ON DELETE CASCADE
);
CREATE TABLE ch (a INT CHECK (a > 0), b INT, "c" CHECK(c<>''), CHECK (b < a));
CREATE TABLE g (a INT, b INT GENERATED ALWAYS AS (a * 2) VIRTUAL, c AS (a + 1) STORED NOT NULL);
CREATE TRIGGER ch_one AFTER INSERT ON CH BEGIN SELECT 1; END;
CREATE TRIGGER ch_two AFTER DELETE ON ch BEGIN SELECT 2; END;
CREATE VIEW v AS SELECT * FROM t;
CREATE VIRTUAL TABLE docs USING fts5(body);
CREATE TABLE _quernhold_migrations (n);
)sql";

TEST(Read, FileAndDeclaredSchema) {
  TempDir dir;
  auto file = ReadFile(dir, std::string(kSchema));
  ASSERT_TRUE(file) << file.error().Text();
  auto declared = Declare(Context(), kSchema);
  ASSERT_TRUE(declared) << declared.error().Text();
  // The same schema reads the same from a file and from memory.
  EXPECT_EQ(Describe(*file), Describe(*declared));
  const Catalog& c = *file;

  // Tables come in the schema table's rowid order, which here is the order they were created in.
  std::vector<std::string> names;
  for (const Table& t : c.Tables) names.push_back(t.Name);
  // No view, virtual table, shadow table or table of the store.
  EXPECT_EQ(names, (std::vector<std::string>{"kv", "t", "parent", "child", "ch", "g"})) << Describe(c);

  const Table& kv = *Find(c, "kv");
  EXPECT_TRUE(kv.Strict);
  EXPECT_TRUE(kv.WithoutRowID);
  // The stored SQL is the statement as written, without its trailing semicolon.
  EXPECT_EQ(kv.SQL, "CREATE TABLE kv (k TEXT PRIMARY KEY, v ANY) STRICT, WITHOUT ROWID");

  const Table& t = *Find(c, "t");
  EXPECT_FALSE(t.Strict || t.WithoutRowID);
  // The key follows the PRIMARY KEY clause, b then a, not the order of the columns.
  EXPECT_EQ(t.PrimaryKey, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(t.Columns.size(), 3u);
  // Type is upper-cased from "int". Default is SQLite's text of the default, so c's keeps its
  // quotes as 'x'. Definition is the column's own text from the CREATE statement.
  EXPECT_EQ(t.Columns[0], (Column{"a", "INT", false, "", "a int"}));
  EXPECT_EQ(t.Columns[1], (Column{"b", "", false, "", "b"}));
  EXPECT_EQ(t.Columns[2], (Column{"c", "TEXT", false, "'x'", "c TEXT DEFAULT 'x'"}));
  ASSERT_EQ(t.Indexes.size(), 4u) << Describe(c);
  // By name: SQLite's own index of the primary key, then the three.
  EXPECT_EQ(t.Indexes[0], (Index{"sqlite_autoindex_t_1", {"b", "a"}, true, "pk", false, ""}));
  EXPECT_EQ(t.Indexes[1], (Index{"t_ca", {"c", "a"}, true, "c", false, "CREATE UNIQUE INDEX t_ca ON t (c, a)"}));
  // The key column of an expression reads as an empty name.
  EXPECT_EQ(t.Indexes[2], (Index{"t_lower", {""}, false, "c", false, "CREATE INDEX t_lower ON t (lower(c))"}));
  EXPECT_EQ(t.Indexes[3],
            (Index{"t_part", {"c"}, false, "c", true, "CREATE INDEX t_part ON t (c) WHERE c IS NOT NULL"}));
  EXPECT_TRUE(t.Indexes[1].Plain());
  EXPECT_FALSE(t.Indexes[2].Plain());
  EXPECT_FALSE(t.Indexes[3].Plain());

  const Table& parent = *Find(c, "parent");
  EXPECT_EQ(parent.PrimaryKey, (std::vector<std::string>{"id"}));
  ASSERT_EQ(parent.Indexes.size(), 1u);
  // A UNIQUE constraint also makes an automatic index, this one with origin "u".
  EXPECT_EQ(parent.Indexes[0], (Index{"sqlite_autoindex_parent_1", {"p1", "p2"}, true, "u", false, ""}));

  const Table& child = *Find(c, "child");
  // child declares no primary key, so the list is empty even though the table has a rowid.
  EXPECT_TRUE(child.PrimaryKey.empty());
  ASSERT_EQ(child.References.size(), 2u) << Describe(c);
  // SQLite numbers foreign keys from the last written.
  EXPECT_EQ(child.References[0], (Reference{{"x", "y"}, "parent", {"p1", "p2"}, "CASCADE", "NO ACTION"}));
  EXPECT_EQ(child.References[1], (Reference{{"z"}, "parent", {}, "NO ACTION", "NO ACTION"}));
  EXPECT_EQ(child.Columns[0].Definition, "x");
  EXPECT_EQ(child.Columns[2].Definition, "z REFERENCES parent");

  const Table& ch = *Find(c, "ch");
  // Column checks and the table check are gathered in written order; the quotes around "c" stay in
  // its Definition.
  EXPECT_EQ(ch.Checks, (std::vector<std::string>{"a > 0", "c<>''", "b < a"}));
  EXPECT_EQ(ch.Columns[2].Definition, "\"c\" CHECK(c<>'')");
  // The trigger written on "CH" is the table ch's too.
  EXPECT_EQ(ch.Triggers, (std::vector<std::string>{"CREATE TRIGGER ch_one AFTER INSERT ON CH BEGIN SELECT 1; END",
                                                   "CREATE TRIGGER ch_two AFTER DELETE ON ch BEGIN SELECT 2; END"}));

  const Table& g = *Find(c, "g");
  ASSERT_EQ(g.Columns.size(), 3u) << Describe(c);
  EXPECT_EQ(g.Columns[1].Name, "b");
  EXPECT_EQ(g.Columns[1].Definition, "b INT GENERATED ALWAYS AS (a * 2) VIRTUAL");
  EXPECT_EQ(g.Columns[2].Name, "c");
  EXPECT_TRUE(g.Columns[2].NotNull);
}

// Each schema must fail with an error that starts with its prefix. A prefix ending in ": " fixes
// only the kind of failure, not SQLite's wording.
TEST(Declare, Failures) {
  struct Case {
    std::string sql;
    std::string prefix;
  };
  TempDir dir;
  const std::string outside = dir.Join("outside.db");
  const Case cases[] = {
      {"CREATE TABLE t (a,", "the schema does not run: "},
      {"CREATE TABLE t (a); CREATE TABLE t (b);", "the schema does not run: table t already exists"},
      {"CREATE TABLE t (a); CREATE TABLE u (a REFERENCES t (a)) STRICT;", "the schema does not run: "},
      // A schema reaches no other file.
      {"ATTACH '" + outside + "' AS o; CREATE TABLE o.t (a);", "the schema does not run: not authorized"},
      {"CREATE TABLE t (a); VACUUM INTO '" + outside + "';", "the schema does not run: "},
      // Nor does it change the process's directories or hand SQLite code.
      {"PRAGMA temp_store_directory = '" + dir.path() + "';", "the schema does not run: not authorized"},
      {"SELECT fts3_tokenizer('t', x'4141414141414141');", "the schema does not run: not authorized"},
      {"SELECT load_extension('x');", "the schema does not run: not authorized"},
  };
  for (const Case& c : cases) {
    auto got = Declare(Context(), c.sql);
    ASSERT_FALSE(got) << c.sql;
    EXPECT_EQ(got.error().Text().substr(0, c.prefix.size()), c.prefix) << got.error().Text();
  }
  // None of the cases, ATTACH and VACUUM INTO among them, left the outside file behind.
  EXPECT_FALSE(std::filesystem::exists(outside));

  // An empty schema is not an error and declares no tables.
  auto empty = Declare(Context(), "");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->Tables.empty());
}

// A reader whose queries of one kind fail.
class FailingReader final : public sqlite::Reader {
 public:
  // Holds the inner reader by reference and the pattern as a view, so both must outlive the
  // wrapper; the test passes string literals.
  FailingReader(sqlite::Reader& inner, std::string_view fails) : inner_(inner), fails_(fails) {}

 protected:
  Result<sqlite::Rows> DoQuery(const Context& ctx, std::string_view query,
                               std::span<const sqlite::Arg> args) override {
    // Any query whose text contains fails_ is refused before it reaches SQLite. Every other query
    // passes straight through to the inner reader.
    if (query.find(fails_) != std::string_view::npos) return Fail(Error::New("refused"));
    return inner_.QueryContext(ctx, query, args);
  }

 private:
  sqlite::Reader& inner_;
  std::string_view fails_;
};

// Each of the three per-table queries is refused in turn. Tables are read in order, so first fails
// before second is read, and the error carries first's name.
TEST(Read, FailureNamesTheTable) {
  TempDir dir;
  auto file = sqlite::File::Open(Context(), dir.Join("a.db"), sqlite::Config{.Readers = 1});
  ASSERT_TRUE(file);
  ASSERT_FALSE((*file)->Update(Context(), [&](sqlite::Tx& tx) -> Error {
    auto r = tx.ExecContext(Context(), "CREATE TABLE first (a); CREATE TABLE second (b)");
    return r ? Error() : r.error();
  }));
  for (std::string_view step : {"pragma_table_xinfo", "pragma_index_list", "pragma_foreign_key_list"}) {
    Error err = (*file)->ViewPrepared(Context(), [&](sqlite::Reader& r) -> Error {
      FailingReader failing(r, step);
      auto cat = Read(Context(), failing);
      return cat ? Error() : cat.error();
    });
    // The text is exactly Read's wrapping of the refusal, with nothing added by ViewPrepared.
    EXPECT_EQ(err.Text(), "read table first: refused") << step;
  }
  ASSERT_FALSE((*file)->Close());
}

}  // namespace
}  // namespace quernhold::sqldb::internal::catalog
