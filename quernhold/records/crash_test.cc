// A child process appends batches while another of its threads seals and
// merges with a short seal age, and is killed at a random moment; after
// reopening, every batch whose Append returned success is in the store and
// reads back exactly once, through Scan and (once all is sealed) through
// Follow, and SQLite's integrity check passes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "quernhold/records/engine_test_util.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 50;

// How often each record (its round attribute and its name) was read.
using Seen = std::map<std::pair<std::string, std::string>, int>;

void Count(Seen& seen, std::span<const Record> records) {
  for (const Record& r : records) {
    ASSERT_EQ(r.Attrs.size(), 1u);
    ++seen[{std::string(r.Attrs[0].Value), std::string(r.Name)}];
  }
}

// Every acknowledged record once; the batch in flight wholly or not at all;
// nothing else.
void ExpectOnce(const Seen& seen, std::uint64_t acked, const char* how, int round) {
  const int rounds = static_cast<int>(acked / kBatch);
  int extra = 0;
  for (const auto& [key, n] : seen) {
    EXPECT_EQ(n, 1) << how << " round " << round << ": " << key.first << "/" << key.second;
    if (std::stoi(key.first) >= rounds) ++extra;
  }
  EXPECT_TRUE(extra == 0 || extra == kBatch) << how << " round " << round << ": " << extra;
  for (int r = 0; r < rounds; ++r)
    for (int i = 0; i < kBatch; ++i)
      EXPECT_TRUE(seen.contains({std::to_string(r), "n" + std::to_string(i)}))
          << how << " round " << round << ": record " << r << "/" << i << " is missing";
}

// Runs only inside the child that the crash test starts.
TEST(RecordsCrashChild, AppendUntilKilled) {
  const char* dir = std::getenv("QH_RECORDS_CRASH_DIR");
  const char* fd_text = std::getenv("QH_RECORDS_CRASH_FD");
  if (!dir || !fd_text) GTEST_SKIP() << "runs as the crash test's child";
  const int fd = std::atoi(fd_text);
  Context ctx;
  auto store = ::quernhold::Open(ctx, dir, {.Manual = true});
  ASSERT_TRUE(store);
  auto rec = Open(ctx, **store, {.SealAge = 1ms});
  ASSERT_TRUE(rec) << rec.error().Text();
  std::atomic<bool> stop{false};
  std::thread maintainer([&] {
    while (!stop.load()) {
      (void)(*rec)->Maintain(ctx);  // a failed pass is retried by the next
      std::this_thread::sleep_for(1ms);
    }
  });
  testing::OwnedRecords recs;
  std::uint64_t acked = 0;
  for (int round = 0;; ++round) {
    recs.records.clear();
    for (int i = 0; i < kBatch; ++i) {
      Record& r = recs.Add(UnixNanos(SystemNow()), "n" + std::to_string(i));
      r.Stream = round % 3 == 0 ? "a" : round % 3 == 1 ? "b" : "c";
      r.Attrs = recs.Fields({{"round", std::to_string(round)}});
    }
    Error err = (*rec)->Append(ctx, recs.records);
    ASSERT_FALSE(err) << err.Text();
    acked += kBatch;
    ASSERT_EQ(::write(fd, &acked, sizeof acked), static_cast<ssize_t>(sizeof acked));
    if (round % 500 == 499) recs = testing::OwnedRecords();
  }
}

TEST(RecordsCrash, AcknowledgedAppendsSurviveAKill) {
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    internal::testutil::TempDir tmp;
    const std::string dir = tmp.Join("store");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ::setenv("QH_RECORDS_CRASH_DIR", dir.c_str(), 1);
      ::setenv("QH_RECORDS_CRASH_FD", std::to_string(pipe_fds[1]).c_str(), 1);
      ::execl("/proc/self/exe", "crash_child", "--gtest_filter=RecordsCrashChild.AppendUntilKilled", nullptr);
      std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    // Wait for the first acknowledgement, then kill at a random moment.
    std::uint64_t acked = 0, v = 0;
    ASSERT_EQ(::read(pipe_fds[0], &acked, sizeof acked), static_cast<ssize_t>(sizeof acked));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 800)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    while (::read(pipe_fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) acked = v;
    ::close(pipe_fds[0]);

    Context ctx;
    auto store = ::quernhold::Open(ctx, dir, {.Manual = true});
    ASSERT_TRUE(store);
    auto rec = Open(ctx, **store, {});
    ASSERT_TRUE(rec) << rec.error().Text();
    const std::string file = dir + "/records.db";
    const std::int64_t waiting = internal::testutil::CountIn(file, "select coalesce(sum(count), 0) from heads");
    const std::int64_t sealed =
        internal::testutil::CountIn(file, "select coalesce(sum(held), 0) from segments where holder is null");
    const std::int64_t stored = waiting + sealed;
    RecordProperty("round" + std::to_string(round), std::to_string(waiting) + " waiting, " + std::to_string(sealed) + " sealed");
    EXPECT_GE(stored, static_cast<std::int64_t>(acked)) << "round " << round;
    // At most the batch in flight committed without its acknowledgement.
    EXPECT_LE(stored, static_cast<std::int64_t>(acked) + kBatch) << "round " << round;
    EXPECT_EQ(internal::testutil::CountIn(file, "select sum(count) from head_state"),
              waiting == 0 ? -1 : waiting);
    EXPECT_EQ(internal::testutil::CountIn(file, "select count(*) from pragma_integrity_check where integrity_check != 'ok'"), 0);
    EXPECT_FALSE((*rec)->Maintain(ctx));

    // Every acknowledged record reads back once through Scan.
    Seen scanned;
    for (Query q{.Limit = 10000};;) {
      auto page = (*rec)->Scan(ctx, q);
      ASSERT_TRUE(page) << page.error().Text();
      Count(scanned, page->Records);
      if (!page->More) break;
      q = page->Next;
    }
    ExpectOnce(scanned, acked, "scan", round);
    EXPECT_FALSE((*store)->Close(ctx));

    // And, once everything is sealed, through Follow from the start.
    store = ::quernhold::Open(ctx, dir, {.Manual = true});
    ASSERT_TRUE(store);
    rec = Open(ctx, **store, {.SealAge = std::chrono::nanoseconds(1)});
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_FALSE((*rec)->Maintain(ctx));
    EXPECT_EQ(internal::testutil::CountIn(file, "select count(*) from heads"), 0);
    Seen followed;
    for (Cursor c{};;) {
      auto batch = (*rec)->Follow(ctx, c, 10000);
      ASSERT_TRUE(batch) << batch.error().Text();
      EXPECT_EQ(batch->Skipped, 0);
      Count(followed, batch->Records);
      if (batch->Records.empty()) break;
      c = batch->Next;
    }
    ExpectOnce(followed, acked, "follow", round);
    EXPECT_EQ(followed.size(), scanned.size());
    EXPECT_FALSE((*store)->Close(ctx));
  }
}

}  // namespace
}  // namespace quernhold::records
