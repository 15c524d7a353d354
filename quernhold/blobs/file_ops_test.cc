// The order of the file operations that make publishing and removing
// content files crash-safe. A crash test cannot see a missing fsync (the
// page cache survives a killed process), so the tests record the calls
// themselves: this binary interposes fsync, fdatasync, mkdirat, renameat and
// unlinkat (the engine's, and SQLite's syncs of its log), records them with
// the paths they touch while a test asks, and passes each on.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quernhold/blobs/blobs_test_util.h"

namespace {

std::atomic<bool> recording{false};
std::mutex recorded_mu;
std::vector<std::string> recorded;

std::string PathOf(int fd) {
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "?";
}

std::string PathAt(int dirfd, const char* name) {
  if (name[0] == '/') return name;
  return (dirfd == AT_FDCWD ? PathOf(AT_FDCWD) : PathOf(dirfd)) + "/" + name;
}

void Record(std::string op) {
  if (!recording.load()) return;
  std::lock_guard lock(recorded_mu);
  recorded.push_back(std::move(op));
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  const int rc = next(fd);
  if (rc == 0) Record("sync " + PathOf(fd));
  return rc;
}

int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  const int rc = next(fd);
  if (rc == 0) Record("sync " + PathOf(fd));
  return rc;
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
  static const auto next = Next<int (*)(int, const char*, mode_t)>("mkdirat");
  const int rc = next(dirfd, name, mode);
  if (rc == 0) Record("mkdir " + PathAt(dirfd, name));
  return rc;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  const std::string was = PathAt(from_dir, from);
  const int rc = next(from_dir, from, to_dir, to);
  if (rc == 0) Record("rename " + was + " " + PathAt(to_dir, to));
  return rc;
}

int unlinkat(int dirfd, const char* name, int flags) {
  static const auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  const std::string path = PathAt(dirfd, name);
  const int rc = next(dirfd, name, flags);
  if (rc == 0) Record("unlink " + path);
  return rc;
}

}  // extern "C"

namespace quernhold::blobs::testing {
namespace {

class FileOpsTest : public BlobsFixture {
 protected:
  // The operations fn makes below blobs/, the folder's path cut off.
  std::vector<std::string> During(const std::function<void()>& fn) {
    {
      std::lock_guard lock(recorded_mu);
      recorded.clear();
    }
    recording = true;
    fn();
    recording = false;
    const std::string root = std::filesystem::canonical(BlobsDir()).string() + "/";
    std::vector<std::string> out;
    std::lock_guard lock(recorded_mu);
    for (std::string op : recorded) {
      for (std::size_t at; (at = op.find(root)) != std::string::npos;) op.erase(at, root.size());
      if (op.find(" /") == std::string::npos) out.push_back(op);  // below blobs/ only
    }
    return out;
  }

  // Whether want occurs in ops in this order, other operations between.
  static bool InOrder(const std::vector<std::string>& ops, const std::vector<std::string>& want) {
    auto at = ops.begin();
    for (const std::string& w : want) {
      at = std::find(at, ops.end(), w);
      if (at == ops.end()) return false;
      ++at;
    }
    return true;
  }
  static std::string Show(const std::vector<std::string>& ops) {
    std::string out;
    for (const std::string& op : ops) out += "\n  " + op;
    return out;
  }
};

TEST_F(FileOpsTest, PublishingRemovingAndRecoveringSyncInOrder) {
  auto b = Open_("b");
  const std::string big(40000, 'x');

  // A publish: the upload file durable, the new subfolder durable in
  // objects, the move, the subfolder durable, then the commit's log sync.
  auto ops = During([&] { ASSERT_TRUE(Put(b, "first", big)); });
  EXPECT_TRUE(InOrder(ops, {"sync uploads/1", "mkdir objects/0", "sync objects", "rename uploads/1 objects/0/1",
                            "sync objects/0", "sync blobs.db-wal"}))
      << Show(ops);

  // A commit that fails after the publish: the file removed, and the
  // removal durable before the id is let go (the settled mark may pass it).
  auto up = b.Create(ctx_, "second", {IfNoneMatch()});
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->Write(big));
  ASSERT_TRUE(Put(b, "second", "taken meanwhile"));
  ops = During([&] { EXPECT_TRUE(Is(up->Commit(ctx_).error(), ErrLiveObject)); });
  EXPECT_TRUE(InOrder(ops, {"rename uploads/2 objects/0/2", "sync objects/0", "unlink objects/0/2", "sync objects/0"}))
      << Show(ops);
  EXPECT_FALSE(S().Holds(2));

  // A content whose commit outcome was open, resolved as not committed.
  auto id = S().TakeID(ctx_);
  ASSERT_TRUE(id);
  WriteFile(BlobsDir() + "/" + detail::ObjectName(*id), "orphan");
  S().Doubt(*id);
  ops = During([&] { S().ResolveDoubts(ctx_); });
  EXPECT_TRUE(InOrder(ops, {"unlink " + detail::ObjectName(*id), "sync objects/0"})) << Show(ops);
  EXPECT_FALSE(S().Holds(*id));

  // Recovery at open: a file above the settled mark with no row is removed,
  // durably, before the mark is settled past it.
  const std::string stray = detail::ObjectName(900);
  CloseAll();
  WriteFile(BlobsDir() + "/" + stray, "stray");
  ops = During([&] { Reopen(); });
  EXPECT_TRUE(InOrder(ops, {"unlink " + stray, "sync objects/0", "sync blobs.db-wal"})) << Show(ops);
  EXPECT_FALSE(Exists(stray));
}

}  // namespace
}  // namespace quernhold::blobs::testing
