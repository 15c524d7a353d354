// A soak of the work loop: many jobs worked by 16 workers while handlers
// fail at random, a thread cancels jobs and the store closes in the middle;
// after it opens again every job ends acknowledged, failed or cancelled, and
// exactly once. QH_JOBS_SOAK sets the number of jobs (10,000 by default),
// QH_JOBS_SOAK_SEED the random choices (printed when not given).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {
namespace {

using namespace std::chrono_literals;
namespace sq = internal::sqlite;

std::int64_t FromEnv(const char* name, std::int64_t otherwise) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return otherwise;
  return std::strtoll(v, nullptr, 10);
}

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

class WorkSoak : public testing::JobsFixture {
 protected:
  WorkSoak() { real_clock_ = true; }
  Queue<std::string> Soak() {
    auto q = OpenQueue<std::string>(ctx_, *jobs_, "soak", MaxAttempts(3), Backoff(1ms, 4ms), KeepDone(24h));
    EXPECT_TRUE(q) << q.error().Text();
    return *q;
  }
};

TEST_F(WorkSoak, EveryJobEndsAcknowledgedFailedOrCancelledOnce) {
  const std::int64_t n = FromEnv("QH_JOBS_SOAK", 10'000);
  const auto seed = static_cast<std::uint64_t>(FromEnv("QH_JOBS_SOAK_SEED", std::random_device{}()));
  std::printf("soak: %lld jobs, QH_JOBS_SOAK_SEED=%llu\n", static_cast<long long>(n),
              static_cast<unsigned long long>(seed));
  ASSERT_GT(n, 0);

  auto q = Soak();
  for (std::int64_t from = 0; from < n; from += 1000) {
    ASSERT_FALSE(jobs_->Tx(ctx_, [&](Tx& tx) -> Error {
      for (std::int64_t i = from; i < std::min(n, from + 1000); ++i)
        if (Error err = q.WithTx(tx).Enqueue(ctx_, std::to_string(i), Key("j" + std::to_string(i)))) return err;
      return {};
    }));
  }

  // What the handlers and the cancelling thread saw, per job.
  std::vector<std::atomic<int>> acked(static_cast<std::size_t>(n));
  std::vector<std::atomic<int>> cancelled(static_cast<std::size_t>(n));
  std::atomic<std::int64_t> calls{0};
  auto handler = [&](const Context& ctx, const Job<std::string>& job) -> Error {
    ++calls;
    const std::int64_t i = std::stoll(job.Value);
    const std::uint64_t roll = Mix(seed ^ Mix(static_cast<std::uint64_t>(i) * 8 + job.Attempt)) % 100;
    if (roll < 10) return Error::New("soak: failed this attempt");
    if (roll < 12) {
      // Its own settlement; a Cancel may have taken the job first. When the
      // store closes meanwhile, the settlement is refused or its context
      // ends before it is written: the handler says so and the job stays.
      if (Error err = job.Fail(ctx, Error::New("soak: failed for good"))) {
        if (Is(err, ErrStateChanged)) return {};
        EXPECT_TRUE(Is(err, ErrStoreClosed) || ctx.Done()) << err.Text();
        return err;
      }
      return {};
    }
    ++acked[static_cast<std::size_t>(i)];
    return {};
  };

  {
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
      std::mt19937_64 random(seed);
      while (!stop) {
        const std::int64_t i = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n));
        auto gone = q.Cancel(ctx_, "j" + std::to_string(i));
        if (!gone) {
          EXPECT_TRUE(Is(gone.error(), ErrStoreClosed)) << gone.error().Text();
          return;
        }
        if (*gone) ++cancelled[static_cast<std::size_t>(i)];
        std::this_thread::sleep_for(200us);
      }
    });
    Error work_err;
    std::thread worker([&] { work_err = q.Work(ctx_, handler, Workers(16)); });
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (calls < n / 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(jobs_->Close(ctx_));  // in the middle of the work
    worker.join();
    stop = true;
    canceller.join();
    EXPECT_TRUE(Is(work_err, ErrStoreClosed)) << work_err.Text();
  }

  Reopen();
  q = Soak();
  for (int round = 0; Int("select count(*) from _quernhold_jobs") > 0; ++round) {
    ASSERT_LT(round, 10'000);
    Error err = q.Work(ctx_, handler, Workers(16), UntilIdle);
    ASSERT_FALSE(err) << err.Text();
    std::this_thread::sleep_for(2ms);
  }

  EXPECT_EQ(Int("select count(*) from _quernhold_jobs_leases"), 0);
  EXPECT_EQ(Int("select waiting from _quernhold_jobs_queues where name = 'soak'"), 0);
  std::set<std::string> done;
  std::set<std::string> failed;
  ASSERT_FALSE(file().Lookup(ctx_, [&](sq::Reader& r) -> Error {
    for (auto [table, into] : {std::pair{"_quernhold_jobs_done", &done}, std::pair{"_quernhold_jobs_failed", &failed}}) {
      auto rows = r.QueryContext(ctx_, std::string("select key from ") + table);
      if (!rows) return rows.error();
      if (Error err = sq::EachRow(*rows, table, [&](sq::Rows& row) -> Error {
            std::string key;
            if (Error e = row.Scan(key)) return e;
            into->insert(key);
            return {};
          }))
        return err;
    }
    return {};
  }));
  std::int64_t counts[3] = {0, 0, 0};
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string key = "j" + std::to_string(i);
    const bool is_done = done.contains(key);
    const bool is_failed = failed.contains(key);
    const int c = cancelled[static_cast<std::size_t>(i)];
    const int a = acked[static_cast<std::size_t>(i)];
    ASSERT_EQ(int(is_done) + int(is_failed) + c, 1) << key << " done " << is_done << " failed " << is_failed
                                                     << " cancelled " << c;
    // A handler's success counts once, unless a Cancel took its job first.
    if (c == 1) {
      EXPECT_LE(a, 1) << key;
    } else {
      EXPECT_EQ(a, is_done ? 1 : 0) << key;
    }
    ++counts[is_done ? 0 : is_failed ? 1 : 2];
  }
  std::printf("soak: %lld acknowledged, %lld failed, %lld cancelled, %lld handler calls\n",
              static_cast<long long>(counts[0]), static_cast<long long>(counts[1]),
              static_cast<long long>(counts[2]), static_cast<long long>(calls.load()));
}

}  // namespace
}  // namespace quernhold::jobs
