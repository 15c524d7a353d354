// Store::Snapshot: the folder, the engines' files in order, the clean-up of a
// failed snapshot, its place in the shutdown, and the removal at open of the
// folders a crash left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "quernhold/internal/files/files.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/store.h"

namespace quernhold {
namespace {

using internal::testutil::TempDir;

const Context kBg;

// An engine that snapshots by writing one file named after itself, or fails.
class FileEngine : public Engine, public Snapshotter {
 public:
  FileEngine(std::string name, Error err = {}) : name_(std::move(name)), err_(std::move(err)) {}
  Error Close(const Context&) override {
    closed_during_snapshot = in_snapshot.load();
    closed.store(true);
    return {};
  }
  Result<std::vector<SnapshotFile>> Snapshot(const Context&, const std::string& dir) override {
    in_snapshot.store(true);
    if (entered) entered->Fire();
    if (release) release->Wait();
    std::ofstream(dir + "/" + name_ + ".db") << name_;
    in_snapshot.store(false);
    if (err_) return Fail(err_);
    return std::vector<SnapshotFile>{{name_ + ".db", name_, 1, false}};
  }
  Signal* entered = nullptr;  // fired when Snapshot begins
  Signal* release = nullptr;  // when set, Snapshot waits for it
  std::atomic<bool> in_snapshot{false};
  std::atomic<bool> closed{false};
  bool closed_during_snapshot = false;

 private:
  std::string name_;
  Error err_;
};

// An engine without snapshots.
class PlainEngine : public Engine {
 public:
  Error Close(const Context&) override { return {}; }
};

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<Store> MustOpen(const std::string& dir) {
  auto s = Open(kBg, dir, {});
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(Snapshot, CollectsTheEnginesFilesInAttachmentOrder) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store->Attach(std::make_shared<FileEngine>("kv")).ok());
  ASSERT_TRUE(store->Attach(std::make_shared<PlainEngine>()).ok());
  ASSERT_TRUE(store->Attach(std::make_shared<FileEngine>("jobs")).ok());

  auto snap = store->Snapshot(kBg);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->files, (std::vector<SnapshotFile>{{"kv.db", "kv", 1, false}, {"jobs.db", "jobs", 1, false}}));
  // A fresh folder directly inside the store directory, private to its owner.
  const std::string prefix = tmp.path() + "/.snapshot-";
  ASSERT_TRUE(snap->dir.starts_with(prefix)) << snap->dir;
  EXPECT_GT(snap->dir.size(), prefix.size());
  EXPECT_EQ(snap->dir.find('/', prefix.size()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(snap->dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Entries(snap->dir), (std::vector<std::string>{"jobs.db", "kv.db"}));

  // A second snapshot gets a folder of its own.
  auto again = store->Snapshot(kBg);
  ASSERT_TRUE(again);
  EXPECT_NE(again->dir, snap->dir);
  EXPECT_TRUE(store->Close(kBg).ok());
}

TEST(Snapshot, AFailingEngineRemovesTheFolder) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  const Error boom = Error::New("jobs snapshot failed");
  auto after = std::make_shared<FileEngine>("blobs");
  Signal never;  // the engine after the failing one must not be asked
  after->entered = &never;
  ASSERT_TRUE(store->Attach(std::make_shared<FileEngine>("kv")).ok());
  ASSERT_TRUE(store->Attach(std::make_shared<FileEngine>("jobs", boom)).ok());
  ASSERT_TRUE(store->Attach(after).ok());

  auto snap = store->Snapshot(kBg);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(Is(snap.error(), boom));
  EXPECT_EQ(snap.error().Text(), "jobs snapshot failed") << "the engine's error, unwrapped";
  EXPECT_FALSE(never.Fired());
  // Only the store's own lock file is left: the folder went with its files.
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"LOCK"});
  EXPECT_TRUE(store->Close(kBg).ok());
}

TEST(Snapshot, FolderNotCreated) {
  TempDir tmp;
  const std::string dir = tmp.Join("store");
  auto store = MustOpen(dir);
  // The directory vanishes under the open store.
  ASSERT_TRUE(internal::files::RemoveAll(dir).ok());
  auto snap = store->Snapshot(kBg);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(Is(snap.error(), internal::files::ErrNotExist)) << snap.error().Text();
  EXPECT_EQ(snap.error().Text(),
            "snapshot: mkdirtemp " + dir + "/.snapshot-*: no such file or directory");
  EXPECT_TRUE(store->Close(kBg).ok());
}

TEST(Snapshot, RefusedOnceClosing) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store->Attach(std::make_shared<FileEngine>("kv")).ok());
  ASSERT_TRUE(store->Close(kBg).ok());
  auto snap = store->Snapshot(kBg);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().SameAs(ErrStoreClosed));
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"LOCK"}) << "no folder is made";
}

TEST(Snapshot, CloseWaitsForARunningSnapshot) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  Signal entered, release;
  auto engine = std::make_shared<FileEngine>("kv");
  engine->entered = &entered;
  engine->release = &release;
  ASSERT_TRUE(store->Attach(engine).ok());

  Result<SnapshotFolder> snap = Fail(Error::New("not run"));
  std::thread t([&] { snap = store->Snapshot(kBg); });
  entered.Wait();

  // Start the shutdown without waiting for it.
  auto [ended, cancel] = WithCancel(kBg);
  cancel();
  EXPECT_TRUE(Is(store->Close(ended), ErrCanceled));
  // Closing: a new snapshot is refused at once, and the shutdown is still
  // held by the running one.
  auto refused = store->Snapshot(kBg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrStoreClosed));
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  EXPECT_FALSE(engine->closed.load()) << "the engine was closed under a running snapshot";
  EXPECT_TRUE(Is(store->Close(ended), ErrCanceled)) << "the shutdown has not finished";

  release.Fire();
  t.join();
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->files.size(), 1u);
  EXPECT_TRUE(store->Close(kBg).ok());
  EXPECT_TRUE(engine->closed.load());
  EXPECT_FALSE(engine->closed_during_snapshot);
}

// Folders left by a crash go at the next open; what only looks like one
// (a file, a link to a folder elsewhere) and everything else stays.
TEST(Snapshot, OpenRemovesFoldersLeftBehind) {
  TempDir tmp;
  const std::string dir = tmp.Join("store");
  const std::string outside = tmp.Join("outside");
  ASSERT_TRUE(internal::files::MkdirAll(dir + "/.snapshot-AbC123/sql", 0700).ok());
  std::ofstream(dir + "/.snapshot-AbC123/kv.db") << "copy";
  std::ofstream(dir + "/.snapshot-AbC123/sql/app.db") << "copy";
  std::ofstream(dir + "/.snapshot-file") << "not a folder";
  ASSERT_TRUE(internal::files::MkdirAll(outside, 0700).ok());
  std::ofstream(outside + "/keep") << "kept";
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/.snapshot-link").c_str()), 0);
  ASSERT_TRUE(internal::files::MkdirAll(dir + "/snapshot-kept", 0700).ok());

  auto capture = std::make_shared<CaptureLogHandler>();
  auto store = Open(kBg, dir, {.Logger = Logger(capture)});
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{".snapshot-file", ".snapshot-link", "LOCK", "snapshot-kept"}));
  EXPECT_EQ(Entries(outside), std::vector<std::string>{"keep"}) << "a link is not followed";
  auto removed = capture->Find("a snapshot folder left behind removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->level, LogLevel::Info);
  EXPECT_EQ(removed->Text("dir"), dir + "/.snapshot-AbC123");
  EXPECT_TRUE((*store)->Close(kBg).ok());
}

// A folder is removed only once nobody holds it: not while its caller still
// has it after the store that made it has closed, nor while a snapshot of
// the store just opened is in use; a killed process holds nothing.
TEST(Snapshot, OpenKeepsFoldersStillHeld) {
  TempDir tmp;
  const std::string dir = tmp.path();
  std::optional<SnapshotFolder> held;
  {
    auto store = MustOpen(dir);
    ASSERT_TRUE(store->Attach(std::make_shared<FileEngine>("kv")).ok());
    auto snap = store->Snapshot(kBg);
    ASSERT_TRUE(snap) << snap.error().Text();
    held = std::move(*snap);
    EXPECT_TRUE(store->Close(kBg).ok());
  }

  // A process killed in the middle of a backup: its folder is left behind.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = Open(kBg, dir, {});
    if (!store || !(*store)->Attach(std::make_shared<FileEngine>("jobs")).ok()) ::_exit(1);
    auto snap = (*store)->Snapshot(kBg);
    ::_exit(snap ? 0 : 2);  // no clean-up, no close
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string held_name = held->dir.substr(dir.size() + 1);
  ASSERT_EQ(Entries(dir).size(), 3u) << "LOCK, the held folder and the killed process's";

  auto store = MustOpen(dir);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{held_name, "LOCK"}));
  EXPECT_EQ(Entries(held->dir), std::vector<std::string>{"kv.db"});
  ASSERT_TRUE(store->Attach(std::make_shared<FileEngine>("kv")).ok());
  auto mine = store->Snapshot(kBg);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(store->Close(kBg).ok());

  // The held folder let go without its removal: the next open removes it and
  // keeps the one still in use.
  held.reset();
  auto again = MustOpen(dir);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{mine->dir.substr(dir.size() + 1), "LOCK"}));
  EXPECT_TRUE(again->Close(kBg).ok());
  EXPECT_TRUE(internal::files::RemoveAll(mine->dir).ok());
}

}  // namespace
}  // namespace quernhold
