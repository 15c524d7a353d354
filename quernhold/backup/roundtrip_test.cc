// The whole road of a backup: a running store with two engines' SQLite
// files, the store's snapshot of them, the archive, and a restore into an
// empty directory that reads back the same rows.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include "quernhold/backup/backup.h"
#include "quernhold/backup/zip.h"
#include "quernhold/engine.h"
#include "quernhold/internal/sqlite/copy.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/scripts.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/base/io.h"
#include "quernhold/store.h"

namespace quernhold::backup {
namespace {

namespace sq = internal::sqlite;

// One migration script; the Migrate and Verify calls below both use this list with the same
// numeric id.
constexpr sq::EmbeddedScript kSchema[] = {
    {"0001_schema.sql", "create table items (id integer primary key, body text not null) strict;"}};

// An engine that keeps one SQLite file and snapshots it with Copy.
class FileEngine final : public Engine, public Snapshotter {
 public:
  // The engine owns its sq::File, and Close releases it through the engine.
  FileEngine(std::string name, std::unique_ptr<sq::File> file) : name_(std::move(name)), file_(std::move(file)) {}
  Error Close(const Context&) override { return file_->Close(); }
  // sq::Copy writes the live file into the snapshot directory as name_.db. Its result is reported
  // as the file's schema, which the test below expects to be 1.
  Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir) override {
    const std::string name = name_ + ".db";
    auto schema = sq::Copy(ctx, file_->Path(), dir + "/" + name);
    if (!schema) return Fail(schema.error());
    return std::vector<SnapshotFile>{{name, name_, *schema, false}};
  }

 private:
  std::string name_;
  std::unique_ptr<sq::File> file_;
};

// The name is claimed in the store before the file is opened. The file is migrated, filled with
// rows "name-0" to "name-(rows-1)" in one transaction, and then attached, so the store's Snapshot
// includes it.
std::shared_ptr<FileEngine> OpenEngine(Store& store, const std::string& name, int rows) {
  const Context ctx;
  auto claim = store.Claim(name + ".db");
  EXPECT_TRUE(claim) << claim.error().Text();
  auto file = sq::File::Open(ctx, store.Dir() + "/" + name + ".db", {.Readers = 2});
  EXPECT_TRUE(file) << file.error().Text();
  EXPECT_FALSE((*file)->Migrate(ctx, 0x51484C44, sq::EmbeddedScripts(kSchema)));
  EXPECT_FALSE((*file)->Update(ctx, [&](sq::Tx& tx) -> Error {
    // Ids are assigned in insert order, so reading back by id gives exactly this sequence.
    for (int i = 0; i < rows; i++) {
      auto r = tx.ExecContext(ctx, "insert into items (body) values (?)", {name + "-" + std::to_string(i)});
      if (!r) return r.error();
    }
    return {};
  }));
  auto engine = std::make_shared<FileEngine>(name, std::move(*file));
  EXPECT_FALSE(store.Attach(engine));
  return engine;
}

// Rows of a restored file, read with the bare C API.
std::vector<std::string> Rows(const std::string& path) {
  sqlite3* db = nullptr;
  // Opened read-only, so checking the restored file cannot change it.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  // The integrity check runs first, so a damaged page fails here even if the later select happens
  // to succeed.
  sqlite3_prepare_v2(db, "pragma integrity_check", -1, &st, nullptr);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "select body from items order by id", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(RoundTrip, StoreSnapshotArchivedAndRestored) {
  internal::testutil::TempDir tmp;
  const Context ctx;
  auto store = Open(ctx, tmp.Join("store"));
  ASSERT_TRUE(store) << store.error().Text();
  OpenEngine(**store, "kv", 3);
  OpenEngine(**store, "jobs", 2);

  auto snap = (*store)->Snapshot(ctx);
  ASSERT_TRUE(snap) << snap.error().Text();
  ASSERT_EQ(snap->files.size(), 2u);
  // The test expects the files in the order the engines were attached: kv first, then jobs.
  EXPECT_EQ(snap->files[0].Name, "kv.db");
  EXPECT_EQ(snap->files[0].Schema, 1);

  StringWriter archive;
  // A fixed time is passed, so the archive does not depend on the clock at test time.
  ASSERT_FALSE(WriteSnapshot(ctx, snap->dir, snap->files, archive, Time::UnixMilli(1'772'366'400'000)));
  // Both the snapshot directory and the store are gone before the restore, so the rows can only
  // come from the archive bytes.
  std::filesystem::remove_all(snap->dir);
  ASSERT_FALSE((*store)->Close(ctx));

  ViewReaderAt source(archive.out);
  const std::string target = tmp.Join("restored");
  ASSERT_FALSE(Restore(ctx, target, source, static_cast<std::int64_t>(archive.out.size())));
  EXPECT_EQ(Rows(target + "/kv.db"), (std::vector<std::string>{"kv-0", "kv-1", "kv-2"}));
  EXPECT_EQ(Rows(target + "/jobs.db"), (std::vector<std::string>{"jobs-0", "jobs-1"}));

  // The restored directory opens as a store again, with its files migrated.
  auto again = Open(ctx, target);
  ASSERT_TRUE(again) << again.error().Text();
  // The restored kv.db is checked against the same id and scripts used to migrate it, so its
  // schema must have survived the archive.
  auto file = sq::File::Open(ctx, target + "/kv.db", {.Readers = 1});
  ASSERT_TRUE(file);
  EXPECT_FALSE((*file)->Verify(ctx, 0x51484C44, sq::EmbeddedScripts(kSchema)));
  EXPECT_FALSE((*file)->Close());
  EXPECT_FALSE((*again)->Close(ctx));
}

}  // namespace
}  // namespace quernhold::backup
