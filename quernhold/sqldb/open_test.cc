/*
 * Tests opening SQL databases in a store: which names are accepted, how the migration scripts are
 * found in a tree, the ways scripts are applied or only verified, copies and snapshots, closing
 * while a call is inside, and checking a declared schema against the file. SqlFixture supplies the
 * store, its directory, a log and helpers. OpenStore is called between steps so that a database
 * left open by one step is not in use in the next.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include "quernhold/sqldb/state.h"
#include "quernhold/sqldb/test_util.h"

namespace quernhold::sqldb::testing {
namespace {

namespace fs = std::filesystem;

// The pattern alone decides: a leading digit is accepted, a leading '_' or '-' is not, and 64
// bytes is the longest.
TEST(Names, ThePatternDecides) {
  const std::string longest(64, 'a');
  for (std::string name : std::vector<std::string>{"a", "0db", "a_b-c", longest}) EXPECT_TRUE(detail::ValidName(name)) << name;
  for (std::string name : {"", "A", "_x", "-x", "a.b", "a/b", "ab\xc3\xa9"}) EXPECT_FALSE(detail::ValidName(name)) << name;
  EXPECT_FALSE(detail::ValidName(longest + "a"));
}

TEST_F(SqlFixture, OpenRefusesABadNameAndOpensGoodOnes) {
  // Every refused name gets the same message format, the empty name included.
  for (std::string name : std::vector<std::string>{"A", "_x", "a.b", std::string(65, 'a'), ""}) {
    auto db = Open(kBg, *store_, name, nullptr);
    ASSERT_FALSE(db);
    EXPECT_TRUE(Is(db.error(), ErrInvalidRequest));
    EXPECT_EQ(db.error().Text(), Sprintf("invalid request: database name %q", name));
  }
  for (std::string name : std::vector<std::string>{"a", "0db", std::string(64, 'z')}) {
    auto db = Open(kBg, *store_, name, nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_TRUE(fs::exists(Path(name)));
  }
  auto opened = log_->Find("opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Text("engine"), "sql");
  EXPECT_EQ(opened->Text("database"), "a");
  EXPECT_EQ(opened->Text("path"), Path("a"));
}

TEST(FindMigrations, TheFirstLevelWithScripts) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::string found;  // the script listed there, or "" for a refusal
    int dirs = 0;
  };
  // At the root, a script wins over a sibling folder. A non-script file such as README does not
  // stop the descent. A folder named x.sql is descended into rather than taken as a script.
  const Case cases[] = {
      {"scripts at the root", {{"0001_a.sql", "x"}, {"sub/0002.sql", "y"}}, "0001_a.sql"},
      {"one folder", {{"db/0001_b.sql", "x"}, {"README", "r"}}, "0001_b.sql"},
      {"a chain of folders", {{"a/b/c/0001_c.sql", "x"}}, "0001_c.sql"},
      {"two folders", {{"a/0001.sql", "x"}, {"b/0001.sql", "y"}}, "", 2},
      {"none", {{"README", "x"}}, "", 0},
      {"a folder named .sql", {{"x.sql/0001.sql", "x"}}, "0001.sql"},
  };
  for (const Case& c : cases) {
    internal::sqlite::MemoryScripts tree(c.files);
    auto found = detail::FindMigrations(&tree);
    if (c.found.empty()) {
      ASSERT_FALSE(found) << c.what;
      EXPECT_TRUE(Is(found.error(), ErrInvalidRequest)) << c.what;
      EXPECT_NE(found.error().Text().find(Sprintf("and %d directories", c.dirs)), std::string::npos)
          << found.error().Text();
      EXPECT_NE(found.error().Text().find("no \".sql\" files"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(found) << c.what << ": " << found.error().Text();
    // List shows only the scripts of the level found, not those of subfolders, so each case
    // expects exactly one.
    auto names = found->scripts->List();
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u) << c.what;
    EXPECT_EQ((*names)[0], c.found) << c.what;
  }
  // A null tree means no migrations rather than an error, and scripts stays null.
  auto none = detail::FindMigrations(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scripts, nullptr);
}

TEST(FindMigrations, AFolderOnDisk) {
  internal::testutil::TempDir tmp;
  fs::create_directories(tmp.Join("m/schema"));
  // old.sql is a directory, so it is neither a script nor a reason to stop. The search goes from m
  // into schema, m's only folder, and stops at the script there.
  fs::create_directories(tmp.Join("m/schema/old.sql"));  // a folder, not a script
  { std::ofstream(tmp.Join("m/schema/0001_a.sql")) << "create table t(a);"; }
  internal::sqlite::DirScripts tree(tmp.Join("m"));
  auto found = detail::FindMigrations(&tree);
  ASSERT_TRUE(found) << found.error().Text();
  auto names = found->scripts->List();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"0001_a.sql"});
}

// Covers no scripts, scripts applied, ApplyNone with scripts (verified only), ApplyNone without
// scripts, and finally a script whose text changed after it was applied.
TEST_F(SqlFixture, TheFourWaysOfMigrations) {
  auto v1 = ScriptsOf({{"0001.sql", "create table t(a integer);"}});
  auto v2 = ScriptsOf({{"0001.sql", "create table t(a integer);"}, {"0002.sql", "create table u(b integer);"}});
  // No migrations, no ApplyNone: a new file is stamped as an SQL database.
  {
    auto db = Open(kBg, *store_, "w", nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_FALSE((*db)->Close(kBg));
  }
  // The file is opened with SQLite directly to read the application id that was written when the
  // file was stamped.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(Path("w").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "pragma application_id", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 0x5153514C);
  sqlite3_finalize(st);
  sqlite3_close(raw);

  OpenStore();  // the claim lasts as long as the store
  // Migrations: applied, also to the stamped file.
  {
    auto db = Open(kBg, *store_, "w", v1.get());
    ASSERT_TRUE(db) << db.error().Text();
    // Migrated gives no error when every script given is applied. v2 has a script the file lacks,
    // so it is reported as not applied.
    EXPECT_FALSE((*db)->Migrated(kBg, v1.get()));
    Error newer = (*db)->Migrated(kBg, v2.get());
    EXPECT_TRUE(Is(newer, ErrInvalidRequest) && Is(newer, ErrMigrationsNotApplied)) << newer.Text();
  }
  OpenStore();
  // ApplyNone with migrations: verified, never applied.
  {
    // With ApplyNone, v2's unapplied script makes the open fail instead of running it; v1, whose
    // scripts are all applied, opens.
    auto db = Open(kBg, *store_, "w", v2.get(), nullptr, {ApplyNone()});
    ASSERT_FALSE(db);
    EXPECT_TRUE(Is(db.error(), ErrInvalidRequest));
    EXPECT_TRUE(Is(db.error(), ErrMigrationsNotApplied));
    EXPECT_TRUE(db.error().Text().starts_with("invalid request: sql \"w\": ")) << db.error().Text();
    auto same = Open(kBg, *store_, "w", v1.get(), nullptr, {ApplyNone()});
    ASSERT_TRUE(same) << same.error().Text();
  }
  OpenStore();
  // ApplyNone without migrations: nothing is asked of the file.
  {
    auto db = Open(kBg, *store_, "w", nullptr, nullptr, {ApplyNone()});
    ASSERT_TRUE(db) << db.error().Text();
  }
  OpenStore();
  // A script that changed since it was applied.
  auto changed = ScriptsOf({{"0001.sql", "create table t(a text);"}});
  auto db = Open(kBg, *store_, "w", changed.get());
  ASSERT_FALSE(db);
  EXPECT_TRUE(Is(db.error(), ErrInvalidRequest));
  EXPECT_TRUE(Is(db.error(), internal::sqlite::ErrMigrationsMismatch));
}

// An application's scripts under this package's names: a list of one file
// (a braced list that must not be ambiguous), a list of two, a map and a
// folder.
TEST_F(SqlFixture, ScriptsWrittenInCodeOrReadFromAFolder) {
  constexpr std::string_view kItems = "create table items(id integer primary key, name text);";
  const MemoryScripts one{{"0001_items.sql", kItems}};
  const MemoryScripts two({{"0001_items.sql", kItems}, {"0002_notes.sql", "create table notes(id integer primary key);"}});
  std::map<std::string, std::string> files{{"0001_items.sql", std::string(kItems)}};
  const MemoryScripts mapped(files);
  internal::testutil::TempDir tmp;
  fs::create_directories(tmp.Join("m"));
  { std::ofstream(tmp.Join("m/0001_items.sql")) << kItems; }
  const DirScripts folder(tmp.Join("m"));
  struct Case {
    std::string name;
    const Scripts* scripts;
    std::int64_t tables;
  };
  // Each case opens its own database under its own name. It counts tables whose names do not start
  // with '_' and compares the count with its expected number.
  for (const Case& c : {Case{"one", &one, 1}, Case{"two", &two, 2}, Case{"mapped", &mapped, 1},
                        Case{"folder", &folder, 1}}) {
    auto db = Open(kBg, *store_, c.name, c.scripts);
    ASSERT_TRUE(db) << c.name << ": " << db.error().Text();
    auto res = (*db)->Exec(kBg, "insert into items(name) values (?)", {"pen"});
    ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
    // The first insert gets id 1, showing that items was created by the scripts and was empty.
    EXPECT_EQ(res->last_insert_id, 1) << c.name;
    auto rows = Query(kBg, **db, "select count(*) from sqlite_schema where type = 'table' and name not like '\\_%' escape '\\'");
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(rows->Values.at(0).at(0), Value::Int(c.tables)) << c.name;
    EXPECT_FALSE((*db)->Migrated(kBg, c.scripts)) << c.name;
  }
}

TEST_F(SqlFixture, ApplyNoneOnAMissingFileLeavesNothing) {
  auto scripts = ScriptsOf({{"0001.sql", "create table t(a);"}});
  // A missing file with ApplyNone fails as not applied and no file is created.
  auto db = Open(kBg, *store_, "gone", scripts.get(), nullptr, {ApplyNone()});
  ASSERT_FALSE(db);
  EXPECT_TRUE(Is(db.error(), ErrInvalidRequest));
  EXPECT_TRUE(Is(db.error(), ErrMigrationsNotApplied));
  EXPECT_TRUE(db.error().Text().ends_with("the file is not there")) << db.error().Text();
  EXPECT_FALSE(fs::exists(Path("gone")));
  // The claim was given back: the database opens now.
  EXPECT_TRUE(Open(kBg, *store_, "gone", scripts.get()));
}

TEST_F(SqlFixture, ASecondOpenAndACopyOfAnOpenDatabaseAreInUse) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  // A second open of an open database is refused as in use, and so is a copy of it.
  auto again = Open(kBg, *store_, "items", nullptr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrInUse));
  auto copy = Copy(kBg, *store_, "items", dir_.Join("copy"));
  ASSERT_FALSE(copy);
  EXPECT_TRUE(Is(copy.error(), ErrInUse));
  EXPECT_TRUE(copy.error().Text().starts_with("copy sql \"items\": ")) << copy.error().Text();
}

TEST_F(SqlFixture, CopyAndSnapshot) {
  {
    auto db = OpenItems();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(kBg, "insert into items(name) values (?)", {"pen"}));
    // The snapshot lists one entry per database, named under the engine's folder, with engine
    // "sql" and schema 1.
    auto snap = db->Snapshot(kBg, dir_.Join("snap"));
    ASSERT_TRUE(snap) << snap.error().Text();
    ASSERT_EQ(snap->size(), 1u);
    EXPECT_EQ((*snap)[0].Name, "sql/items.db");
    EXPECT_EQ((*snap)[0].Engine, "sql");
    EXPECT_EQ((*snap)[0].Schema, 1);
    EXPECT_TRUE(fs::exists(dir_.Join("snap/sql/items.db")));
  }
  OpenStore();  // a fresh store: items is not open there
  auto copy = Copy(kBg, *store_, "items", dir_.Join("copy"));
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(copy->Name, "sql/items.db");
  EXPECT_EQ(copy->Schema, 1);
  EXPECT_TRUE(fs::exists(dir_.Join("copy/sql/items.db")));
  // Copying a database that has no file fails with the database name in the message. A name
  // containing a path fails as an invalid request.
  auto missing = Copy(kBg, *store_, "nothing", dir_.Join("copy2"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("copy sql \"nothing\": ")) << missing.error().Text();
  auto bad = Copy(kBg, *store_, "../x", dir_.Join("copy3"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidRequest));
  // The copy gave its claim back.
  EXPECT_TRUE(OpenItems());
}

// One thread holds a View open. Close with a canceled context returns ErrCanceled, but new calls
// are already refused; a later Close finishes.
TEST_F(SqlFixture, CloseWaitsForCallsInsideThenClosesOnce) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  std::atomic<bool> inside{false}, leave{false};
  std::thread t([&] {
    Error err = db->View(kBg, [&](Tx&) -> Error {
      inside = true;
      while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
    EXPECT_FALSE(err) << err.Text();
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Close is given a context that is already canceled, so it returns without waiting for the View.
  auto [ended, cancel] = WithCancel(kBg);
  cancel();
  EXPECT_TRUE(db->Close(ended).SameAs(ErrCanceled));
  // Closed to new calls already.
  auto refused = db->Exec(kBg, "insert into items(name) values ('x')");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrStoreClosed));
  EXPECT_EQ(refused.error().Text(), "store is closed: sql \"items\"");
  // A guest engine still finds the file until the close has finished.
  EXPECT_NE(db->SQLiteFile(), nullptr);
  leave = true;
  t.join();
  // Once the View returns, Close finishes. A further Close also returns no error and does not log
  // again, so there is exactly one "closed" entry.
  EXPECT_FALSE(db->Close(kBg));
  EXPECT_EQ(db->SQLiteFile(), nullptr);
  EXPECT_FALSE(db->Close(kBg));
  EXPECT_EQ(log_->Count("closed"), 1u);
}

// A declared schema is compared with the file at open. Differences refuse the open and are
// reported one per line. Differing CHECK constraints alone do not refuse it, and a schema that
// does not parse is refused.
TEST_F(SqlFixture, DeclaredSchemaIsChecked) {
  auto scripts = ScriptsOf({{"0001.sql", "create table users(id integer primary key, name text not null);"}});
  ASSERT_TRUE(Open(kBg, *store_, "s", scripts.get()));
  OpenStore();
  // A declared column the file lacks: one line per difference.
  Schema lacking{{{"users", "app.User"}},
                 "create table users(id integer primary key, name text not null, email text);"};
  auto db = Open(kBg, *store_, "s", scripts.get(), &lacking);
  ASSERT_FALSE(db);
  EXPECT_TRUE(Is(db.error(), ErrInvalidRequest));
  const std::string& text = db.error().Text();
  EXPECT_TRUE(text.starts_with("invalid request: sql \"s\": the file does not match the schema:\n  ")) << text;
  EXPECT_NE(text.find("email"), std::string::npos) << text;
  EXPECT_NE(text.find("app.User"), std::string::npos) << text;
  // The claim was given back; CHECKs alone differing do not matter.
  Schema checks{{{"users", ""}},
                "create table users(id integer primary key, name text not null check (length(name) > 0));"};
  auto ok = Open(kBg, *store_, "s", scripts.get(), &checks);
  ASSERT_TRUE(ok) << ok.error().Text();
  OpenStore();
  Schema broken{{}, "create tabel nonsense"};
  auto bad = Open(kBg, *store_, "s", scripts.get(), &broken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidRequest));
  EXPECT_TRUE(bad.error().Text().starts_with("invalid request: sql \"s\": ")) << bad.error().Text();
}

// Site is given this line's location, so its text must hold the test body's function name, this
// file's base name and that line.
TEST(Site, NamesTheFunctionFileAndLine) {
  auto here = std::source_location::current();
  std::string site = detail::Site(here);
  EXPECT_NE(site.find("TestBody"), std::string::npos) << site;
  EXPECT_NE(site.find(Sprintf("(open_test.cc:%d)", here.line())), std::string::npos) << site;
}

}  // namespace
}  // namespace quernhold::sqldb::testing
