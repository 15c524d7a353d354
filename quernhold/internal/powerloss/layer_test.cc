#include "quernhold/internal/powerloss/layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quernhold/base/errors.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::powerloss {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& data, bool sync) {
  auto f = files::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_FALSE(files::WriteAll(f->fd(), data, path));
  if (sync) {
    ASSERT_FALSE(f->Sync());
  }
}

std::unique_ptr<Layer> MustStart(const std::string& root, Plan plan = {}) {
  auto l = Layer::Start(root, plan);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : nullptr;
}

class LayerTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return tmp_.Join(name); }
  testutil::TempDir tmp_;
};

TEST_F(LayerTest, WhatWasThereAtTheStartAndWasSyncedSurvives) {
  Put(P("old"), "before", false);
  auto layer = MustStart(tmp_.path());
  ASSERT_TRUE(layer);
  Put(P("old"), "after, never synced", false);
  Put(P("synced"), "kept", true);
  ASSERT_FALSE(files::SyncDir(tmp_.path()));
  Put(P("synced"), "kept, then rewritten without a sync", false);
  auto counts = layer->Restore();
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(Slurp(P("old")), "before");
  EXPECT_EQ(Slurp(P("synced")), "kept");
  EXPECT_EQ(counts->files, 2);
  EXPECT_EQ(counts->unsynced_files, 2);
}

// Folder changes last only once the folder is synced, whatever the file's
// own syncs.
TEST_F(LayerTest, FolderChangesAreUndoneUnlessTheFolderWasSynced) {
  ASSERT_FALSE(files::MkdirAll(P("d"), 0755));
  Put(P("d/gone"), "x", true);
  Put(P("d/renamed"), "r", true);
  Put(P("keep"), "k", true);
  ASSERT_FALSE(files::SyncDir(P("d")));
  auto layer = MustStart(tmp_.path());
  ASSERT_TRUE(layer);
  Put(P("d/new"), "synced file, unsynced folder", true);
  ASSERT_EQ(::unlink(P("d/gone").c_str()), 0);
  ASSERT_EQ(::rename(P("d/renamed").c_str(), P("d/moved").c_str()), 0);
  ASSERT_FALSE(files::MkdirAll(P("sub/deeper"), 0755));
  Put(P("sub/deeper/f"), "f", true);
  ASSERT_FALSE(files::SyncDir(P("sub/deeper")));  // its parents never synced
  ASSERT_EQ(::unlink(P("keep").c_str()), 0);
  ASSERT_FALSE(files::SyncDir(tmp_.path()));  // the removal of keep lasts
  ASSERT_TRUE(layer->Restore());
  EXPECT_EQ(Slurp(P("d/gone")), "x");
  EXPECT_EQ(Slurp(P("d/renamed")), "r");
  EXPECT_FALSE(fs::exists(P("d/moved")));
  EXPECT_FALSE(fs::exists(P("d/new")));
  EXPECT_FALSE(fs::exists(P("keep")));
  EXPECT_TRUE(fs::exists(P("sub")));  // the root's sync kept the folder, empty
  EXPECT_FALSE(fs::exists(P("sub/deeper")));
}

TEST_F(LayerTest, FoldersMadeDurablyOutliveTheCut) {
  ASSERT_FALSE(files::MkdirAll(P("a"), 0755));
  ASSERT_FALSE(files::MkdirAll(P("b"), 0755));
  auto layer = MustStart(tmp_.path());
  ASSERT_TRUE(layer);
  ASSERT_FALSE(files::MkdirAll(P("a/plain/deeper"), 0755));
  ASSERT_FALSE(files::MkdirAllDurable(P("b/durable/deeper"), 0755));
  ASSERT_FALSE(files::MkdirAllDurable(P("b/durable/deeper"), 0755));  // there already
  ASSERT_TRUE(layer->Restore());
  layer.reset();
  EXPECT_FALSE(fs::exists(P("a/plain")));
  EXPECT_TRUE(fs::is_directory(P("b/durable/deeper")));
  ASSERT_FALSE(files::RemoveContents(tmp_.path()));
  // A call cut short, by a failed sync or a process that died at it, leaves
  // folders whose names are not durable; the next call, finding them there,
  // makes them durable all the same.
  for (std::int64_t failed = 1; failed <= 3; ++failed) {
    SCOPED_TRACE(failed);
    auto failing = MustStart(tmp_.path(), {.fail_sync = failed});
    ASSERT_TRUE(failing);
    EXPECT_TRUE(files::MkdirAllDurable(P("a/b/c"), 0755));
    EXPECT_EQ(failing->failed(), 1);
    ASSERT_FALSE(files::MkdirAllDurable(P("a/b/c"), 0755));
    ASSERT_TRUE(failing->Restore());
    failing.reset();
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));
    ASSERT_FALSE(files::RemoveContents(tmp_.path()));
  }
}

TEST_F(LayerTest, ASyncedFolderKeepsItsNewFilesWithTheirSyncedContents) {
  auto layer = MustStart(tmp_.path());
  ASSERT_TRUE(layer);
  Put(P("a"), "synced", true);
  Put(P("b"), "never synced", false);
  ASSERT_EQ(::link(P("a").c_str(), P("a2").c_str()), 0);
  ASSERT_FALSE(files::SyncDir(tmp_.path()));
  ASSERT_EQ(::rename(P("a").c_str(), P("c").c_str()), 0);  // undone
  ASSERT_TRUE(layer->Restore());
  EXPECT_EQ(Slurp(P("a")), "synced");
  EXPECT_EQ(Slurp(P("a2")), "synced");
  EXPECT_TRUE(fs::exists(P("b")));
  EXPECT_EQ(Slurp(P("b")), "");  // its entry lasted, its data did not
  EXPECT_FALSE(fs::exists(P("c")));
}

// A tear keeps a prefix, in file order, of the pages changed since the last
// sync: never a later page without the earlier ones.
TEST_F(LayerTest, TearsKeepAPrefixOfTheUnsyncedPages) {
  const std::string was = testutil::RandomBytes(8 * kPage, 1);
  std::string now = was;
  for (int page : {1, 3, 4, 6}) now.replace(page * kPage, kPage, testutil::RandomBytes(kPage, 10 + page));
  now += testutil::RandomBytes(kPage / 2, 99);  // grown by half a page
  struct Case {
    Tear tear;
    std::uint64_t seed;
  };
  int torn = 0;
  for (const Case c : {Case{Tear::Drop, 1}, Case{Tear::Keep, 1}, Case{Tear::Prefix, 1}, Case{Tear::Prefix, 2},
                       Case{Tear::Prefix, 3}, Case{Tear::Prefix, 4}, Case{Tear::Prefix, 5}, Case{Tear::Prefix, 6}}) {
    SCOPED_TRACE(static_cast<int>(c.tear) * 100 + static_cast<int>(c.seed));
    Put(P("f"), was, true);
    auto layer = MustStart(tmp_.path(), {.tear = c.tear, .seed = c.seed});
    ASSERT_TRUE(layer);
    Put(P("f"), now, false);
    auto counts = layer->Restore();
    ASSERT_TRUE(counts);
    const std::string got = Slurp(P("f"));
    EXPECT_EQ(counts->kept_pages + counts->dropped_pages, 5);
    if (c.tear == Tear::Drop) {
      EXPECT_EQ(got, was);
    }
    if (c.tear == Tear::Keep) {
      EXPECT_EQ(got, now);
    }
    // Page by page: the kept changes come first, then only old pages.
    std::int64_t kept = 0;
    bool old_seen = false;
    for (int page : {1, 3, 4, 6, 8}) {
      const auto off = static_cast<std::size_t>(page * kPage);
      const bool is_new = got.size() > off && std::string_view(got).substr(off, kPage) == std::string_view(now).substr(off, kPage);
      if (is_new) {
        EXPECT_FALSE(old_seen) << "page " << page << " kept after a dropped one";
        kept++;
      } else {
        old_seen = true;
        EXPECT_EQ(std::string_view(got).substr(off, kPage), std::string_view(was).substr(std::min(off, was.size()), kPage));
      }
    }
    EXPECT_EQ(kept, counts->kept_pages);
    if (counts->torn_files > 0) torn++;
  }
  EXPECT_GT(torn, 0) << "no seed tore the file";
}

// Pages reach the disk in any order: a scattered tear keeps any subset of
// the unsynced pages, each whole.
TEST_F(LayerTest, ScatteredTearsKeepAnySubsetOfTheUnsyncedPages) {
  const std::string was = testutil::RandomBytes(8 * kPage, 1);
  std::string now = was;
  for (int page : {1, 3, 4, 6}) now.replace(page * kPage, kPage, testutil::RandomBytes(kPage, 10 + page));
  now += testutil::RandomBytes(kPage / 2, 99);
  int out_of_order = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Put(P("f"), was, true);
    auto layer = MustStart(tmp_.path(), {.tear = Tear::Scatter, .seed = seed});
    ASSERT_TRUE(layer);
    Put(P("f"), now, false);
    auto counts = layer->Restore();
    ASSERT_TRUE(counts);
    const std::string got = Slurp(P("f"));
    EXPECT_EQ(counts->kept_pages + counts->dropped_pages, 5);
    std::int64_t kept = 0;
    bool dropped_before = false;
    for (int page : {1, 3, 4, 6, 8}) {
      const auto off = static_cast<std::size_t>(page * kPage);
      const auto new_page = std::string_view(now).substr(off, kPage);
      if (got.size() > off && std::string_view(got).substr(off, kPage) == new_page) {
        kept++;
        if (dropped_before) out_of_order++;
        continue;
      }
      dropped_before = true;
      if (off < was.size()) {
        EXPECT_EQ(std::string_view(got).substr(off, kPage), std::string_view(was).substr(off, kPage)) << "page " << page;
      }
    }
    EXPECT_EQ(kept, counts->kept_pages);
    // Everything outside the changed pages is as synced.
    for (int page : {0, 2, 5, 7}) {
      const auto off = static_cast<std::size_t>(page * kPage);
      EXPECT_EQ(std::string_view(got).substr(off, kPage), std::string_view(was).substr(off, kPage)) << "page " << page;
    }
  }
  EXPECT_GT(out_of_order, 0) << "no seed kept a page after a dropped one";
}

// The folder changes made since the folders' syncs, undone or kept: an
// unlink, a rename over a file whose data never reached the disk, a plain
// rename, a file synced in a folder never synced, a new folder. A synced
// folder's entries and a synced file's data last either way.
class NamesTest : public LayerTest {
 protected:
  // The tree before the layer starts.
  void Lay() {
    ASSERT_FALSE(files::MkdirAll(P("d"), 0755));
    Put(P("gone"), "g", true);
    Put(P("target"), "old", true);
    Put(P("moved"), "m", true);
  }
  // The changes, under a layer started on the tree above.
  void Change() {
    ASSERT_EQ(::unlink(P("gone").c_str()), 0);
    Put(P("target.tmp"), "new, never synced", false);
    ASSERT_EQ(::rename(P("target.tmp").c_str(), P("target").c_str()), 0);
    ASSERT_EQ(::rename(P("moved").c_str(), P("there").c_str()), 0);
    Put(P("fresh"), "f", true);
    ASSERT_FALSE(files::MkdirAll(P("sub"), 0755));
    Put(P("sub/f"), "s", true);
    ASSERT_FALSE(files::SyncDir(P("sub")));
    Put(P("d/kept"), "k", true);
    ASSERT_FALSE(files::SyncDir(P("d")));  // syncs of other files and folders
  }
  static bool Exists(const std::string& path) { return fs::exists(path); }
};

TEST_F(NamesTest, UndoneOrKeptAsPlanned) {
  struct Case {
    Names names;
    bool kept;
  };
  for (const Case c : {Case{Names::Synced, false}, Case{Names::Cut, true}}) {
    SCOPED_TRACE(static_cast<int>(c.names));
    Lay();
    auto layer = MustStart(tmp_.path(), {.tear = Tear::Drop, .names = c.names});
    ASSERT_TRUE(layer);
    Change();
    auto counts = layer->Restore();
    ASSERT_TRUE(counts) << counts.error().Text();
    layer.reset();
    EXPECT_EQ(Exists(P("gone")), !c.kept);
    EXPECT_EQ(Slurp(P("target")), c.kept ? "" : "old");  // the new file's data never reached the disk
    EXPECT_FALSE(Exists(P("target.tmp")));
    EXPECT_EQ(Exists(P("moved")), !c.kept);
    EXPECT_EQ(Exists(P("there")), c.kept);
    EXPECT_EQ(Slurp(P(c.kept ? "there" : "moved")), "m");
    EXPECT_EQ(Exists(P("fresh")), c.kept);
    EXPECT_EQ(Exists(P("sub/f")), c.kept);
    if (c.kept) {
      EXPECT_EQ(Slurp(P("fresh")), "f");
      EXPECT_EQ(Slurp(P("sub/f")), "s");
    }
    EXPECT_EQ(Slurp(P("d/kept")), "k");
    EXPECT_GT(counts->changed_names, 0);
    EXPECT_EQ(counts->kept_names, c.kept ? counts->changed_names : 0);
    ASSERT_FALSE(files::RemoveContents(tmp_.path()));
  }
}

// Drawn at random, a rename still moves its file whole: the file is under
// one of its names, never both or neither, and a file renamed over keeps
// its name with one of the two files.
TEST_F(NamesTest, ARandomDrawKeepsRenamesWhole) {
  int kept = 0, undone = 0, mixed = 0;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    Lay();
    auto layer = MustStart(tmp_.path(), {.tear = Tear::Keep, .names = Names::Any, .seed = seed});
    ASSERT_TRUE(layer);
    Change();
    auto counts = layer->Restore();
    ASSERT_TRUE(counts) << counts.error().Text();
    layer.reset();
    EXPECT_NE(Exists(P("moved")), Exists(P("there")));
    EXPECT_EQ(Slurp(P(Exists(P("moved")) ? "moved" : "there")), "m");
    const std::string target = Slurp(P("target"));
    EXPECT_TRUE(target == "old" || target == "new, never synced") << target;
    EXPECT_FALSE(Exists(P("target.tmp")));
    EXPECT_EQ(Slurp(P("d/kept")), "k");
    if (counts->kept_names == counts->changed_names) {
      kept++;
    } else if (counts->kept_names == 0) {
      undone++;
    } else {
      mixed++;
    }
    ASSERT_FALSE(files::RemoveContents(tmp_.path()));
  }
  EXPECT_GT(mixed, 0) << "no draw kept some changes and undid others";
  EXPECT_GE(kept + undone + mixed, 16);
}

TEST_F(LayerTest, TheCutComesAtThePlannedEventOfEitherKind) {
  auto layer = MustStart(tmp_.path(), {.at_event = 2});
  ASSERT_TRUE(layer);
  Put(P("f"), "one", true);
  EXPECT_FALSE(layer->cut());
  EXPECT_TRUE(files::SyncDir(tmp_.path()));  // the second event: the power goes before it
  EXPECT_TRUE(layer->cut());
  EXPECT_EQ(layer->events(), 2);
}

TEST_F(LayerTest, TheCutComesAtThePlannedSyncAndLaterSyncsFail) {
  auto layer = MustStart(tmp_.path(), {.at_sync = 3});
  ASSERT_TRUE(layer);
  Put(P("f"), "one", true);
  ASSERT_FALSE(files::SyncDir(tmp_.path()));
  EXPECT_FALSE(layer->cut());
  auto f = files::File::Open(P("f"), O_WRONLY | O_TRUNC);
  ASSERT_TRUE(f);
  ASSERT_FALSE(files::WriteAll(f->fd(), "two", "f"));
  Error err = f->Sync();  // the third: the power goes before it
  EXPECT_TRUE(Is(err, files::ErrnoError(EIO)) || err.Text().find("input/output error") != std::string::npos)
      << err.Text();
  EXPECT_TRUE(layer->cut());
  ASSERT_FALSE(files::WriteAll(f->fd(), "three", "f"));
  EXPECT_TRUE(f->Sync());
  EXPECT_EQ(layer->syncs(), 4);
  ASSERT_TRUE(layer->Restore());
  EXPECT_EQ(Slurp(P("f")), "one");
}

// A sync the plan fails makes nothing durable, and the power stays on:
// later syncs work and count.
TEST_F(LayerTest, AFailedSyncMakesNothingDurableAndThePowerStaysOn) {
  auto layer = MustStart(tmp_.path(), {.fail_sync = 3});
  ASSERT_TRUE(layer);
  Put(P("f"), "one", true);
  ASSERT_FALSE(files::SyncDir(tmp_.path()));
  auto f = files::File::Open(P("f"), O_WRONLY | O_TRUNC);
  ASSERT_TRUE(f);
  ASSERT_FALSE(files::WriteAll(f->fd(), "two", "f"));
  EXPECT_TRUE(f->Sync());  // the third sync
  EXPECT_FALSE(layer->cut());
  EXPECT_EQ(layer->failed(), 1);
  Put(P("g"), "g", true);
  ASSERT_FALSE(files::SyncDir(tmp_.path()));
  EXPECT_EQ(layer->syncs(), 5);
  ASSERT_EQ(layer->own_syncs().size(), 5u);
  EXPECT_EQ(layer->own_syncs()[2].sync, 3);
  ASSERT_TRUE(layer->Restore());
  EXPECT_EQ(Slurp(P("f")), "one");
  EXPECT_EQ(Slurp(P("g")), "g");
}

// A killed process leaves every change to read and nothing more durable
// than it synced; the layer watches on from that tree.
TEST_F(LayerTest, AKilledProcessLeavesItsChangesToReadAndTheDiskAsSynced) {
  Put(P("old"), "synced before", true);
  auto layer = MustStart(tmp_.path(), {.at_sync = 3});
  ASSERT_TRUE(layer);
  Put(P("old"), "rewritten, never synced", false);
  ASSERT_FALSE(files::MkdirAll(P("made"), 0755));
  Put(P("made/f"), "f", true);  // its folder's entry never synced
  Put(P("kept"), "k", true);
  ASSERT_TRUE(files::SyncDir(tmp_.path()));  // the third sync: killed before it
  auto left = layer->Revive({});
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_FALSE(layer->cut());
  EXPECT_EQ(Slurp(P("old")), "rewritten, never synced");
  EXPECT_EQ(Slurp(P("made/f")), "f");
  EXPECT_EQ(Slurp(P("kept")), "k");
  EXPECT_GT(left->changed_names, 0);
  // The next process syncs the root only: made and kept last, made's file
  // does not, nor old's new contents.
  ASSERT_FALSE(files::SyncDir(tmp_.path()));
  EXPECT_EQ(layer->syncs(), 1);
  ASSERT_TRUE(layer->Restore());
  EXPECT_EQ(Slurp(P("old")), "synced before");
  EXPECT_TRUE(fs::is_directory(P("made")));
  EXPECT_FALSE(fs::exists(P("made/f")));
  EXPECT_EQ(Slurp(P("kept")), "k");
}

TEST_F(LayerTest, FilesOutsideTheRootAreSyncedForReal) {
  ASSERT_FALSE(files::MkdirAll(P("in"), 0755));
  auto layer = MustStart(P("in"), {.at_sync = 1});
  ASSERT_TRUE(layer);
  Put(P("out"), "x", true);  // no failure: not the layer's
  ASSERT_FALSE(files::SyncDir(tmp_.path()));
  EXPECT_FALSE(layer->cut());
  EXPECT_EQ(layer->syncs(), 0);
}

TEST_F(LayerTest, OneLayerAtATime) {
  auto layer = MustStart(tmp_.path());
  ASSERT_TRUE(layer);
  EXPECT_FALSE(Layer::Start(tmp_.path(), {}));
}

// SQLite through the shim: a committed transaction is there after the cut,
// one in flight is wholly there or wholly gone, and the file is sound.
class SqliteTest : public LayerTest {
 protected:
  sqlite3* OpenDb(const char* sync) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(P("t.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    Exec(db, std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + sync);
    return db;
  }
  static int Exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  static std::string One(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "prepare failed";
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    return out;
  }
};

TEST_F(SqliteTest, CommittedRowsSurviveEveryCutAndNoTransactionIsHalfThere) {
  std::int64_t syncs = 0, writes = 0;
  {  // a run without a cut, to count the events
    auto layer = MustStart(tmp_.path());
    sqlite3* db = OpenDb("FULL");
    Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    for (int i = 0; i < 6; ++i) Exec(db, "BEGIN; INSERT INTO t(v) VALUES(randomblob(3000)); INSERT INTO t(v) VALUES('x'); COMMIT");
    sqlite3_close(db);
    syncs = layer->syncs();
    writes = layer->writes();
    fs::remove_all(tmp_.path());
    fs::create_directory(tmp_.path());
  }
  ASSERT_GT(syncs, 6);
  for (std::int64_t at = 1; at <= syncs + writes; ++at) {
    SCOPED_TRACE(at);
    Plan plan{.tear = Tear::Prefix, .seed = static_cast<std::uint64_t>(at)};
    (at <= syncs ? plan.at_sync : plan.at_write) = at <= syncs ? at : at - syncs;
    auto layer = MustStart(tmp_.path(), plan);
    sqlite3* db = OpenDb("FULL");
    int acked = Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)") == SQLITE_OK && !layer->cut() ? 0 : -1;
    for (int i = 0; acked >= 0 && i < 6; ++i) {
      if (Exec(db, "BEGIN; INSERT INTO t(v) VALUES(randomblob(3000)); INSERT INTO t(v) VALUES('x'); COMMIT") != SQLITE_OK ||
          layer->cut()) break;
      acked++;
    }
    sqlite3_close(db);
    ASSERT_TRUE(layer->Restore());
    layer.reset();
    db = OpenDb("FULL");
    EXPECT_EQ(One(db, "PRAGMA integrity_check"), "ok");
    if (acked >= 0) {
      const int rows = std::atoi(One(db, "SELECT count(*) FROM t").c_str());
      EXPECT_GE(rows, 2 * acked);
      EXPECT_EQ(rows % 2, 0) << "half a transaction";
    }
    sqlite3_close(db);
    fs::remove_all(tmp_.path());
    fs::create_directory(tmp_.path());
  }
}

// Without syncs nothing is promised: the layer drops what SQLite never
// synced, which shows that its writes really go through the shim.
TEST_F(SqliteTest, UnsyncedCommitsAreLost) {
  auto layer = MustStart(tmp_.path());
  sqlite3* db = OpenDb("FULL");
  Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t(v) VALUES('synced')");
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, "INSERT INTO t(v) VALUES('never synced')");
  sqlite3_close(db);
  ASSERT_TRUE(layer->Restore());
  layer.reset();
  db = OpenDb("FULL");
  EXPECT_EQ(One(db, "SELECT group_concat(v) FROM t"), "synced");
  sqlite3_close(db);
}

}  // namespace
}  // namespace quernhold::internal::powerloss
