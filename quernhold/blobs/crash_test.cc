// A child process killed after each step of publishing, then the store
// reopened: no content file without its row, every committed content's
// file hashes to its SHA-256.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "quernhold/blobs/blobs_test_util.h"
#include "quernhold/internal/digest/digest.h"

namespace quernhold::blobs::testing {
namespace {

// Runs only inside the child that CrashTest starts.
TEST(CrashChild, PublishUntilKilled) {
  // The parent sets both variables before exec; without them the test skips, so a plain run of the
  // binary passes it.
  const char* dir = std::getenv("QH_BLOBS_CRASH_DIR");
  const char* step = std::getenv("QH_BLOBS_CRASH_STEP");
  if (!dir || !step) GTEST_SKIP() << "runs as the crash test's child";
  // The parent writes a step from 1 to 5 here.
  const int kill_at = std::atoi(step);
  Context ctx;
  auto store = ::quernhold::Open(ctx, dir, {});
  ASSERT_TRUE(store);
  auto blobs = blobs::Open(ctx, **store);
  ASSERT_TRUE(blobs);
  auto b = OpenBucket(ctx, **blobs, "b");
  ASSERT_TRUE(b);
  auto put = [&](std::string_view key, char fill) {
    auto up = b->Create(ctx, key);
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->Write(std::string(40000, fill)));
    ASSERT_TRUE(up->Commit(ctx));
  };
  // "first" commits before the hook is installed, so every reopened store must still hold it.
  put("first", 'a');
  (*blobs)->state()->publish_step = [kill_at](int n) {
    // SIGKILL cannot be caught, so no destructor, flush or cleanup runs: the process stops as in a
    // real crash at publishing step n.
    if (n == kill_at) ::raise(SIGKILL);
  };
  // Only this commit reports steps to the hook.
  put("second", 'b');
  std::_Exit(3);  // never reached: every step up to 5 kills
}

TEST(CrashTest, EveryPublishingStep) {
  // A fresh TempDir per step keeps one crash's leftovers out of the next step's checks.
  for (int step = 1; step <= 5; ++step) {
    internal::testutil::TempDir tmp;
    const std::string dir = tmp.Join("store");
    // The child execs this same binary through /proc/self/exe with a filter, so it starts clean
    // and runs only CrashChild.PublishUntilKilled.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("QH_BLOBS_CRASH_DIR", dir.c_str(), 1);
      ::setenv("QH_BLOBS_CRASH_STEP", std::to_string(step).c_str(), 1);
      ::execl("/proc/self/exe", "crash_child", "--gtest_filter=CrashChild.PublishUntilKilled", nullptr);
      // Reached only if execl fails; the parent then sees a normal exit with 127 and its SIGKILL
      // assertion fails.
      std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit here means the hook never fired at this step.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step << " status " << status;

    Context ctx;
    // Reopening runs the store's recovery; everything below checks the state it leaves.
    auto store = ::quernhold::Open(ctx, dir, {});
    ASSERT_TRUE(store);
    auto blobs = blobs::Open(ctx, **store);
    ASSERT_TRUE(blobs) << blobs.error().Text();
    // Every file below objects has a contents row whose SHA-256 it matches.
    sqlite3* db = nullptr;
    // A separate read-only connection inspects the rows directly.
    ASSERT_EQ(sqlite3_open_v2((dir + "/blobs/blobs.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/blobs/objects")) {
      if (!e.is_regular_file()) continue;
      ++files;
      // A file whose name does not parse as an id fails the test.
      auto id = detail::IDOf(e.path().filename().string());
      ASSERT_TRUE(id) << e.path();
      sqlite3_stmt* st = nullptr;
      // The names > 0 condition means a file whose row has no names counts as a file without its
      // row.
      ASSERT_EQ(sqlite3_prepare_v2(db, "select sha256 from contents where id = ?1 and names > 0", -1, &st, nullptr),
                SQLITE_OK);
      sqlite3_bind_int64(st, 1, *id);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << "step " << step << ": a file without its row: " << e.path();
      std::string want(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      sqlite3_finalize(st);
      EXPECT_EQ(internal::digest::Sum(ReadFile(e.path().string())), want) << e.path();
    }
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*) from objects", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int objects = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    // At step 5 the test expects "second" to have committed; at steps 1 to 4 only "first" remains.
    EXPECT_EQ(objects, step == 5 ? 2 : 1) << "step " << step;
    // Each 40000-byte object has its own file, so the count of files must equal the count of rows.
    EXPECT_EQ(files, objects) << "step " << step;
    // No upload file may survive recovery.
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/blobs/uploads"));
    EXPECT_FALSE((*store)->Close(ctx));
  }
}

}  // namespace
}  // namespace quernhold::blobs::testing
