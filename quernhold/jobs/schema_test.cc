// jobs.db's schema: a fresh file migrates under the engine's application id,
// the count and step triggers keep their tables in step, and the same script
// runs hosted in an SQL database's file reached through the Database seam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quernhold/internal/sqlite/database.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
const internal::sqlite::Scripts& Migrations();

namespace {

namespace sqlite = internal::sqlite;

constexpr std::int64_t kJobsAppID = 0x514A4F42;  // QJOB
constexpr std::int64_t kHostAppID = 0x5153514C;  // QSQL, the SQL database engine's

std::unique_ptr<sqlite::File> OpenFile(const std::string& path) {
  sqlite::Config c;
  c.Readers = 4;
  c.PageSize = 4096;
  auto f = sqlite::File::Open(Context(), path, c);
  EXPECT_TRUE(f.has_value()) << f.error().Text();
  return f ? std::move(*f) : nullptr;
}

std::int64_t Int(sqlite::File& f, std::string_view query) {
  std::int64_t v = -1;
  Error err = f.Lookup(Context(), [&](sqlite::Reader& r) { return sqlite::QueryRow(Context(), r, query).Scan(v); });
  EXPECT_FALSE(err) << query << ": " << err.Text();
  return v;
}

Error Exec(sqlite::File& f, std::string_view statement) {
  return f.Update(Context(), [&](sqlite::Tx& tx) -> Error {
    auto r = tx.ExecContext(Context(), statement);
    return r ? Error() : r.error();
  });
}

TEST(SchemaTest, FreshFileMigratesUnderItsApplicationID) {
  internal::testutil::TempDir dir;
  auto f = OpenFile(dir.Join("jobs.db"));
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Migrate(Context(), kJobsAppID, Migrations()));
  // Opening again finds every script applied and applies nothing twice.
  ASSERT_FALSE(f->Migrate(Context(), kJobsAppID, Migrations()));
  EXPECT_FALSE(f->Verify(Context(), kJobsAppID, Migrations()));
  // Another engine's id does not claim it.
  EXPECT_TRUE(f->Migrate(Context(), kHostAppID, Migrations()));

  EXPECT_EQ(Int(*f, "pragma application_id"), kJobsAppID);
  EXPECT_EQ(Int(*f, "pragma page_size"), 4096);
  EXPECT_EQ(Int(*f, "select count(*) from sqlite_schema where type = 'table' and name like '\\_quernhold\\_jobs%' escape '\\'"), 9);
  EXPECT_EQ(Int(*f, "select count(*) from sqlite_schema where type = 'trigger'"), 3);
  EXPECT_EQ(Int(*f, "select count(*) from sqlite_schema where type = 'index' and sql is not null"), 3);
  EXPECT_EQ(Int(*f, "select count(*) from pragma_table_list where name like '\\_quernhold\\_jobs%' escape '\\' and strict = 1"), 9);
  EXPECT_EQ(Int(*f, "select value from _quernhold_jobs_meta where name = 'ids'"), 0);
  EXPECT_EQ(Int(*f, "select count(*) from pragma_table_info('_quernhold_jobs_leases') where name = 'token'"), 1);
  EXPECT_FALSE(f->Close());
}

TEST(SchemaTest, TriggersKeepCountsAndSteps) {
  internal::testutil::TempDir dir;
  auto f = OpenFile(dir.Join("jobs.db"));
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Migrate(Context(), kJobsAppID, Migrations()));
  ASSERT_FALSE(Exec(*f, "insert into _quernhold_jobs_queues (id, name, kind) values (1, 'mail', 'queue')"));
  ASSERT_FALSE(Exec(*f, "insert into _quernhold_jobs (queue, next, id, at, attempt) values (1, 10, 1, 10, 0), (1, 20, 2, 20, 0)"));
  ASSERT_FALSE(Exec(*f, "insert into _quernhold_jobs_steps (job, name, answer, at) values (1, 'a', x'31', 5), (2, 'a', x'32', 5)"));
  EXPECT_EQ(Int(*f, "select waiting from _quernhold_jobs_queues where id = 1"), 2);
  // A job that moves fires neither count trigger.
  ASSERT_FALSE(Exec(*f, "update _quernhold_jobs set next = 30 where id = 1"));
  EXPECT_EQ(Int(*f, "select waiting from _quernhold_jobs_queues where id = 1"), 2);
  ASSERT_FALSE(Exec(*f, "delete from _quernhold_jobs where id = 1"));
  EXPECT_EQ(Int(*f, "select waiting from _quernhold_jobs_queues where id = 1"), 1);
  EXPECT_EQ(Int(*f, "select count(*) from _quernhold_jobs_steps"), 1);
  // Strict tables and the count's check refuse what does not belong.
  EXPECT_TRUE(Exec(*f, "update _quernhold_jobs_queues set waiting = -1 where id = 1"));
  EXPECT_TRUE(Exec(*f, "insert into _quernhold_jobs (queue, next, id, at, attempt) values (1, 'soon', 3, 0, 0)"));
  // A key names at most one failed job of a queue.
  ASSERT_FALSE(Exec(*f, "insert into _quernhold_jobs_failed (queue, id, key, at, attempt, failed, error) values (1, 5, 'k', 0, 1, 0, 'x')"));
  EXPECT_TRUE(Exec(*f, "insert into _quernhold_jobs_failed (queue, id, key, at, attempt, failed, error) values (1, 6, 'k', 0, 1, 0, 'x')"));
  EXPECT_FALSE(f->Close());
}

TEST(SchemaTest, HostedInAnotherEnginesFile) {
  internal::testutil::TempDir dir;
  auto store = ::quernhold::Open(Context(), dir.Join("store"), {.Manual = true});
  ASSERT_TRUE(store) << store.error().Text();
  auto db = sqldb::Open(Context(), **store, "app", nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  sqlite::Database& in = **db;
  sqlite::File* f = in.SQLiteFile();
  ASSERT_NE(f, nullptr);
  ASSERT_FALSE(f->MigrateHosted(Context(), "jobs", Migrations()));
  ASSERT_FALSE(f->MigrateHosted(Context(), "jobs", Migrations()));
  // The host keeps its application id; the jobs' history is a table of its own.
  EXPECT_EQ(Int(*f, "pragma application_id"), kHostAppID);
  EXPECT_EQ(Int(*f, "select count(*) from _quernhold_jobs_migrations"), 2);
  EXPECT_EQ(Int(*f, "select count(*) from sqlite_schema where type = 'table' and name = '_quernhold_jobs_meta'"), 1);
  ASSERT_FALSE((*db)->Close(Context()));
  EXPECT_EQ(in.SQLiteFile(), nullptr);
  EXPECT_FALSE((*store)->Close(Context()));
}

}  // namespace
}  // namespace quernhold::jobs
