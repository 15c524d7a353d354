// Migrations and application ids: the states a file can be found in.

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::sqlite {
namespace testdata {
const Scripts& Migrations();
}  // namespace testdata
namespace {

using ::testing::HasSubstr;

// Each id is positive and below INT32_MAX, so ValidAppId accepts all three.
constexpr std::int64_t kKV = 0x514B5653;    // QKVS
constexpr std::int64_t kJobs = 0x514A4F42;  // QJOB
constexpr std::int64_t kSQL = 0x5153514C;   // QSQL

constexpr std::string_view kSchema = "create table a(id integer primary key) strict;";
// b refers to a, so the foreign key check after migrating has a reference to examine, and it finds
// no row that breaks it.
constexpr std::string_view kSecond = "create table b(id integer primary key, a integer references a(id)) strict;";
constexpr std::string_view kThird = "create table c(x integer) strict;";

class MigrateTest : public ::testing::Test {
 protected:
  // Each test gets its own file in a fresh temporary folder.
  void SetUp() override { file_ = Open("m.db"); }

  std::unique_ptr<File> Open(const std::string& name) {
    Config c;
    c.Readers = 2;
    auto f = File::Open(Context(), dir_.Join(name), c);
    EXPECT_TRUE(f.has_value()) << f.error().Text();
    return std::move(*f);
  }

  // Returns -1 when the query fails, so a failure shows up both in the EXPECT and as a value no
  // query here would return.
  std::int64_t Int(std::string_view query) {
    std::int64_t v = -1;
    Error err = file_->Lookup(Context(), [&](Reader& r) { return QueryRow(Context(), r, query).Scan(v); });
    EXPECT_FALSE(err) << err.Text();
    return v;
  }

  Error Exec(std::string_view text) {
    return file_->Update(Context(), [&](Tx& tx) -> Error {
      auto r = tx.ExecContext(Context(), text);
      return r ? Error() : r.error();
    });
  }

  testutil::TempDir dir_;
  std::unique_ptr<File> file_;
};

TEST_F(MigrateTest, FreshFileThenNothingMore) {
  const EmbeddedScript files[] = {{"0001_schema.sql", kSchema}};
  EmbeddedScripts scripts(files);
  // The first run claims the fresh file, creates the history and applies version 1.
  ASSERT_FALSE(file_->Migrate(Context(), kKV, scripts));
  EXPECT_EQ(Int("pragma application_id"), kKV);
  EXPECT_EQ(Int("select count(*) from _quernhold_migrations"), 1);
  std::int64_t version = 0;
  std::string name, sum;
  ASSERT_FALSE(file_->Lookup(Context(), [&](Reader& r) {
    return QueryRow(Context(), r, "select version, name, checksum from _quernhold_migrations").Scan(version, name, sum);
  }));
  EXPECT_EQ(version, 1);
  EXPECT_EQ(name, "0001_schema.sql");
  EXPECT_EQ(sum, internal::digest::Sum(kSchema));
  // A second run with the same scripts only checks them, so the history still holds one row.
  ASSERT_FALSE(file_->Migrate(Context(), kKV, scripts));
  EXPECT_EQ(Int("select count(*) from _quernhold_migrations"), 1);
  EXPECT_FALSE(file_->Verify(Context(), kKV, scripts));
  EXPECT_EQ(Int("pragma foreign_keys"), 1);  // readers keep theirs; the writer's is checked below
  // UpdatePrepared runs on the writer: the connection whose foreign keys migrateOn turned off and
  // then on again.
  ASSERT_FALSE(file_->UpdatePrepared(Context(), [](Writer& w) -> Error {
    std::int64_t on = 0;
    Error err = QueryRow(Context(), w, "pragma foreign_keys").Scan(on);
    EXPECT_EQ(on, 1);
    return err;
  }));
}

TEST_F(MigrateTest, FileStates) {
  const EmbeddedScript one[] = {{"0001_schema.sql", kSchema}};
  // Listed out of order on purpose; ListScripts sorts them, so 0002 is applied as version 2.
  const EmbeddedScript two[] = {{"0002_more.sql", kSecond}, {"0001_schema.sql", kSchema}};
  const EmbeddedScript three[] = {{"0001_schema.sql", kSchema}, {"0002_more.sql", kSecond}, {"0003_c.sql", kThird}};
  // Same name as version 1 with another body, so the digest no longer matches.
  const EmbeddedScript changed[] = {{"0001_schema.sql", "create table a(id integer primary key, z) strict;"},
                                    {"0002_more.sql", kSecond}};
  // Same body as version 1 under another name, which is also a mismatch at version 1.
  const EmbeddedScript renamed[] = {{"0001_first.sql", kSchema}, {"0002_more.sql", kSecond}};

  ASSERT_FALSE(file_->Migrate(Context(), kKV, EmbeddedScripts(one)));
  // Adding a script applies only it, as version 2.
  ASSERT_FALSE(file_->Migrate(Context(), kKV, EmbeddedScripts(two)));
  EXPECT_EQ(Int("select max(version) from _quernhold_migrations"), 2);
  EXPECT_EQ(Int("select count(*) from sqlite_schema where name = 'b'"), 1);

  struct Case {
    std::string what;
    std::function<Error()> run;
    const Error* sentinel;
    std::string text;
  };
  const Error none;
  // Each case runs against the file with two scripts applied under kKV, and none of them may
  // change it. 1363891795 is kKV, 0x514B5653, printed in decimal. "newer schema" gives one script
  // for two history rows. "verify missing" gives three scripts, so 0003_c.sql is the first one not
  // applied and none follow it.
  const std::vector<Case> cases = {
      {"same id", [&] { return file_->Migrate(Context(), kKV, EmbeddedScripts(two)); }, nullptr, ""},
      {"other id", [&] { return file_->Migrate(Context(), kJobs, EmbeddedScripts(two)); }, &ErrMigrationsMismatch,
       "migrations that do not match the file: SQLite file belongs to application 1363891795"},
      {"claim other id", [&] { return file_->Claim(Context(), kJobs); }, &ErrMigrationsMismatch,
       "migrations that do not match the file: SQLite file belongs to application 1363891795"},
      {"changed script", [&] { return file_->Migrate(Context(), kKV, EmbeddedScripts(changed)); },
       &ErrMigrationsMismatch, "migrations that do not match the file: migration 1 changed after application"},
      {"renamed script", [&] { return file_->Migrate(Context(), kKV, EmbeddedScripts(renamed)); },
       &ErrMigrationsMismatch, "migrations that do not match the file: migration 1 changed after application"},
      {"verify changed", [&] { return file_->Verify(Context(), kKV, EmbeddedScripts(changed)); },
       &ErrMigrationsMismatch, "migrations that do not match the file: migration 1 changed after application"},
      {"newer schema", [&] { return file_->Migrate(Context(), kKV, EmbeddedScripts(one)); }, &ErrMigrationsMismatch,
       "migrations that do not match the file: SQLite schema is newer than this reader"},
      {"verify newer", [&] { return file_->Verify(Context(), kKV, EmbeddedScripts(one)); }, &ErrMigrationsMismatch,
       "migrations that do not match the file: SQLite schema is newer than this reader"},
      {"verify missing", [&] { return file_->Verify(Context(), kKV, EmbeddedScripts(three)); },
       &ErrMigrationsNotApplied, "migrations the file has not applied: 0003_c.sql and 0 after it"},
      {"verify other id", [&] { return file_->Verify(Context(), kSQL, EmbeddedScripts(two)); }, &ErrMigrationsMismatch,
       "migrations that do not match the file: SQLite file belongs to application 1363891795"},
      {"no scripts", [&] { return file_->Migrate(Context(), kKV, EmbeddedScripts({})); }, nullptr,
       "migrate SQLite: missing scripts or application id"},
      {"no id", [&] { return file_->Migrate(Context(), 0, EmbeddedScripts(two)); }, nullptr,
       "migrate SQLite: missing scripts or application id"},
      {"verify no id", [&] { return file_->Verify(Context(), -1, EmbeddedScripts(two)); }, nullptr,
       "verify SQLite: missing scripts or application id"},
      {"claim no id", [&] { return file_->Claim(Context(), 0); }, nullptr, "claim SQLite: missing application id"},
  };
  // Texts are compared exactly, and sentinel errors are also checked with Is. Cases with no
  // sentinel must not wrap either migration sentinel.
  for (const Case& k : cases) {
    Error err = k.run();
    EXPECT_EQ(err ? err.Text() : "", k.text) << k.what;
    if (k.sentinel) {
      EXPECT_TRUE(Is(err, *k.sentinel)) << k.what;
    }
    if (k.sentinel == nullptr && err) {
      EXPECT_FALSE(Is(err, ErrMigrationsMismatch)) << k.what;
      EXPECT_FALSE(Is(err, ErrMigrationsNotApplied)) << k.what;
    }
  }
  // Nothing of the refused runs was written.
  EXPECT_EQ(Int("select count(*) from _quernhold_migrations"), 2);
  // The attempts with other ids left the id as it was.
  EXPECT_EQ(Int("pragma application_id"), kKV);
}

TEST_F(MigrateTest, FreshAndPopulatedFiles) {
  const EmbeddedScript three[] = {{"0001_schema.sql", kSchema}, {"0002_more.sql", kSecond}, {"0003_c.sql", kThird}};
  // A fresh file has id 0, so Verify reports the count of scripts rather than a name.
  Error err = file_->Verify(Context(), kKV, EmbeddedScripts(three));
  EXPECT_TRUE(Is(err, ErrMigrationsNotApplied));
  EXPECT_EQ(err.Text(), "migrations the file has not applied: 3, and the file none");

  // Applies only the first of the three scripts, leaving two that Verify reports as not applied.
  ASSERT_FALSE(file_->Migrate(Context(), kKV, EmbeddedScripts(std::span(three, 1))));
  err = file_->Verify(Context(), kKV, EmbeddedScripts(three));
  EXPECT_TRUE(Is(err, ErrMigrationsNotApplied));
  EXPECT_EQ(err.Text(), "migrations the file has not applied: 0002_more.sql and 1 after it");

  // A second file with a table made by hand and no application id.
  auto other = Open("hand.db");
  ASSERT_FALSE(other->Update(Context(), [](Tx& tx) -> Error {
    auto r = tx.ExecContext(Context(), "create table mine(x)");
    return r ? Error() : r.error();
  }));
  err = other->Migrate(Context(), kKV, EmbeddedScripts(three));
  EXPECT_EQ(err.Text(), "refuse to claim a populated SQLite file");
  EXPECT_FALSE(Is(err, ErrMigrationsMismatch));
  // Claim refuses the same file, since it runs the same ClaimWork check.
  EXPECT_EQ(other->Claim(Context(), kKV).Text(), "refuse to claim a populated SQLite file");

  // Claim on a fresh file stamps it and creates the history, nothing more.
  auto fresh = Open("claim.db");
  ASSERT_FALSE(fresh->Claim(Context(), kSQL));
  // Claiming again with the same id succeeds and changes nothing.
  ASSERT_FALSE(fresh->Claim(Context(), kSQL));
  // A file that was claimed but has an empty history takes all three scripts.
  ASSERT_FALSE(fresh->Migrate(Context(), kSQL, EmbeddedScripts(three)));

  // Scripts in a sub-folder are no scripts.
  const EmbeddedScript nested[] = {{"sub/0001_schema.sql", kSchema}, {"README", "x"}};
  // List gives neither the nested script nor README (as the root of FoldersOfATree shows), so the
  // list is empty and Migrate refuses.
  EXPECT_EQ(file_->Migrate(Context(), kKV, EmbeddedScripts(nested)).Text(),
            "migrate SQLite: missing scripts or application id");
}

TEST_F(MigrateTest, ForeignKeysCheckedAfterMigrating) {
  const EmbeddedScript bad[] = {
      {"0001_schema.sql",
       "create table parent(id integer primary key) strict;"
       "create table child(id integer primary key, parent integer references parent(id)) strict;"
       "insert into child values(1, 7);"}};
  // Parent 7 does not exist. The insert succeeds because foreign keys are off, and the check after
  // the scripts catches it.
  Error err = file_->Migrate(Context(), kKV, EmbeddedScripts(bad));
  EXPECT_EQ(err.Text(), "migrations leave 1 rows referring to nothing: child row 1 refers to no parent");
  // The whole run rolled back: no tables, no id.
  EXPECT_EQ(Int("pragma application_id"), 0);
  // No history table either: the claim was rolled back along with the script.
  EXPECT_EQ(Int("select count(*) from sqlite_schema"), 0);
  // And the writer has its foreign keys on again.
  ASSERT_FALSE(file_->UpdatePrepared(Context(), [](Writer& w) -> Error {
    std::int64_t on = 0;
    Error e = QueryRow(Context(), w, "pragma foreign_keys").Scan(on);
    EXPECT_EQ(on, 1);
    return e;
  }));

  const EmbeddedScript broken[] = {{"0001_schema.sql", "create table x(;"}};
  err = file_->Migrate(Context(), kKV, EmbeddedScripts(broken));
  // A script that fails to run is named in the error's prefix.
  EXPECT_THAT(err.Text(), ::testing::StartsWith("apply migration 0001_schema.sql: "));
}

TEST_F(MigrateTest, HostedHistory) {
  const EmbeddedScript host[] = {{"0001_schema.sql", kSchema}};
  const EmbeddedScript jobs[] = {{"0001_schema.sql", kThird}};
  // The host claims the file with kSQL, and the engine "jobs" then keeps its own history next to
  // the host's.
  ASSERT_FALSE(file_->Migrate(Context(), kSQL, EmbeddedScripts(host)));
  ASSERT_FALSE(file_->MigrateHosted(Context(), "jobs", EmbeddedScripts(jobs)));
  // The second hosted run only checks, so the engine's history stays at one row.
  ASSERT_FALSE(file_->MigrateHosted(Context(), "jobs", EmbeddedScripts(jobs)));
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_migrations"), 1);
  EXPECT_EQ(Int("select count(*) from _quernhold_migrations"), 1);
  EXPECT_EQ(Int("pragma application_id"), kSQL);
  // Refused: an upper-case letter, a leading digit, an empty name, 33 bytes and a hyphen.
  for (const std::string& bad : std::vector<std::string>{"Jobs", "1jobs", "", std::string(33, 'a'), "jo-bs"}) {
    EXPECT_EQ(file_->MigrateHosted(Context(), bad, EmbeddedScripts(jobs)).Text(),
              "migrate SQLite: missing scripts or an engine named " + Quote(bad));
  }
  const EmbeddedScript longest[] = {{"0001_schema.sql", "create table d(x integer) strict;"}};
  // 32 bytes is the longest name accepted. The script creates d, because c already exists from the
  // jobs engine.
  EXPECT_FALSE(file_->MigrateHosted(Context(), std::string(32, 'a'), EmbeddedScripts(longest)));
}

TEST_F(MigrateTest, EmbeddedAndFolderScripts) {
  // The scripts embedded at build time, in name order.
  auto names = testdata::Migrations().List();
  ASSERT_TRUE(names.has_value());
  // Listed in name order, which is also the version order.
  EXPECT_EQ(*names, (std::vector<std::string>{"0001_schema.sql", "0002_extra.sql"}));
  ASSERT_FALSE(file_->Migrate(Context(), kKV, testdata::Migrations()));
  EXPECT_EQ(Int("select count(*) from _quernhold_migrations"), 2);

  // The same scripts read from their folder verify the file.
  DirScripts dir(QH_SQLITE_TESTDATA "/migrations");
  // Same names and bodies read from a folder give the same digests, so the file verifies.
  EXPECT_FALSE(file_->Verify(Context(), kKV, dir));
  DirScripts missing(dir_.Join("absent"));
  // A folder that does not exist fails in List, which ListScripts wraps with its prefix.
  EXPECT_THAT(file_->Verify(Context(), kKV, missing).Text(), ::testing::StartsWith("list migrations: "));
}

// A tree's entries and folders, embedded or held in memory alike.
TEST(Scripts, FoldersOfATree) {
  const EmbeddedScript files[] = {{"README", "r"}, {"db/0001.sql", "a"}, {"db/v2/0002.sql", "b"}, {"db/0003.sql", "c"}};
  const EmbeddedScripts embedded(files);
  const MemoryScripts memory({{"README", "r"}, {"db/0001.sql", "a"}, {"db/v2/0002.sql", "b"}, {"db/0003.sql", "c"}});
  for (const Scripts* tree : {static_cast<const Scripts*>(&embedded), static_cast<const Scripts*>(&memory)}) {
    auto root = tree->Entries();
    ASSERT_TRUE(root);
    // The root holds only README and db; the files under db and db/v2 do not appear at the top
    // level.
    ASSERT_EQ(root->size(), 2u);
    std::map<std::string, bool> kinds;
    for (const auto& e : *root) kinds[e.name] = e.dir;
    EXPECT_EQ(kinds, (std::map<std::string, bool>{{"README", false}, {"db", true}}));
    // Root List is empty even though README is a file at the root.
    EXPECT_TRUE(tree->List()->empty());
    auto db = tree->Sub("db");
    ASSERT_TRUE(db) << db.error().Text();
    auto names = (*db)->List();
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"0001.sql", "0003.sql"}));
    EXPECT_EQ(*(*db)->Read("0003.sql"), "c");
    auto v2 = (*db)->Sub("v2");
    ASSERT_TRUE(v2);
    EXPECT_EQ(*(*v2)->Read("0002.sql"), "b");
    EXPECT_FALSE(tree->Sub("README"));
    EXPECT_FALSE(tree->Sub("nothing"));
    // Sub accepts one folder name only: a file, an absent name or a path with a slash all fail.
    EXPECT_FALSE(tree->Sub("db/v2"));
  }
}

// Files listed in code: a name given twice keeps its last body.
TEST(Scripts, AListKeepsTheLastBodyOfAName) {
  // A name given twice keeps only its last body, and List shows the name once.
  const MemoryScripts scripts{{"0001.sql", "create table a(x);"}, {"0001.sql", "create table b(x);"}};
  EXPECT_EQ(*scripts.List(), std::vector<std::string>{"0001.sql"});
  EXPECT_EQ(*scripts.Read("0001.sql"), "create table b(x);");
}

}  // namespace
}  // namespace quernhold::internal::sqlite
