// A process killed while it enqueues and settles loses nothing it was told
// had been written: every acknowledged enqueue and settlement is in the file
// when the store opens again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/store.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;

// Runs in the child: enqueues keyed jobs and acknowledges them, reporting
// each success on fd only after the call returned.
[[noreturn]] void Work(const std::string& dir, int fd) {
  Context ctx;
  auto store = ::quernhold::Open(ctx, dir, {});
  if (!store) _exit(2);
  auto js = Open(ctx, **store);
  if (!js) _exit(3);
  auto q = OpenQueue<std::string>(ctx, **js, "q", KeepDone(24h));
  if (!q) _exit(4);
  for (int i = 0;; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (q->Enqueue(ctx, "v", Key(key))) _exit(5);
    std::string line = "e " + key + "\n";
    if (write(fd, line.data(), line.size()) < 0) _exit(6);
    if (i % 2 == 0) continue;
    auto job = q->Claim(ctx);
    if (!job || !*job) _exit(7);
    if ((*job)->Ack(ctx)) _exit(8);
    line = "a " + (*job)->Key + "\n";
    if (write(fd, line.data(), line.size()) < 0) _exit(9);
  }
}

// The child of the test below, in a process of its own.
TEST(CrashTest, Child) {
  const char* dir = std::getenv("QH_JOBS_CRASH_DIR");
  const char* fd = std::getenv("QH_JOBS_CRASH_FD");
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "the crash test's child runs only as its child";
  Work(dir, std::atoi(fd));
}

TEST(CrashTest, KilledWhileEnqueueingAndSettlingLosesNothingAcknowledged) {
  internal::testutil::TempDir tmp;
  const std::string dir = tmp.Join("store");
  // Killed in the middle of its work: once it has reported a few writes.
  const auto child = internal::testutil::RunSelfUntilKilled("CrashTest.Child", {"QH_JOBS_CRASH_DIR=" + dir},
                                                            "QH_JOBS_CRASH_FD", 20, 100ms);
  EXPECT_TRUE(child.signaled) << "the child ended by itself: " << child.exit_code;
  const std::string& out = child.out;
  std::set<std::string> enqueued, acked;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = out.substr(at, end - at);
    (line[0] == 'e' ? enqueued : acked).insert(line.substr(2));
    at = end + 1;
  }
  ASSERT_FALSE(enqueued.empty());

  Context ctx;
  auto store = ::quernhold::Open(ctx, dir, {});
  ASSERT_TRUE(store) << store.error().Text();
  auto js = Open(ctx, **store);
  ASSERT_TRUE(js) << js.error().Text();
  auto q = OpenQueue<std::string>(ctx, **js, "q", KeepDone(24h));
  ASSERT_TRUE(q);
  for (const auto& key : enqueued) {
    auto e = q->Get(ctx, key);
    ASSERT_TRUE(e) << e.error().Text();
    ASSERT_TRUE(*e) << key << " was enqueued and is gone";
    if (acked.contains(key)) {
      EXPECT_EQ((*e)->State, State::Done) << key;
    }
  }
  EXPECT_FALSE((*js)->Close(ctx));
  EXPECT_FALSE((*store)->Close(ctx));
}

}  // namespace
}  // namespace quernhold::jobs
