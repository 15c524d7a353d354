// A process killed while it ingests and maintains loses nothing it was told
// had been written: every sample of every acknowledged ingest call reads
// back when the store opens again, and the file passes its integrity check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/metrics/metrics_test_util.h"
#include "quernhold/store.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;

constexpr int kSeries = 12;
constexpr int kPerCall = 3;
constexpr std::int64_t kNow = internal::testutil::kStart;
const Options kOptions{.MaintenanceSeries = 4};

// The samples call i writes to series k: kPerCall consecutive times, values
// that depend on (i, k, j) alone, so a call repeated writes the same.
std::vector<Sample> CallSamples(std::int64_t i, int k) {
  std::vector<Sample> out;
  for (int j = 0; j < kPerCall; ++j) {
    const std::int64_t at = kNow - 86'400'000 + i * kPerCall * 100 + j * 100;
    out.push_back({at, static_cast<double>((i * 31 + k * 7 + j) % 977) / 4});
  }
  return out;
}

std::vector<Batch> Call(std::int64_t i) {
  std::vector<Batch> batches;
  for (int k = 0; k < kSeries; ++k)
    batches.push_back(Make("crash", CallSamples(i, k), {{"k", std::to_string(k)}}, k % 2 ? "counter" : "gauge"));
  return batches;
}

::quernhold::Options StoreOptions() {
  static SettableClock clock(Time::UnixMilli(kNow));
  return {.Manual = true, .Clock = clock.AsClock()};
}

// Runs in the child: ingests call after call from `first`, reporting each
// success on fd only after the call returned, while another thread runs
// maintenance passes.
[[noreturn]] void Work(const std::string& dir, int fd, std::int64_t first) {
  Context ctx;
  auto store = ::quernhold::Open(ctx, dir, StoreOptions());
  if (!store) _exit(2);
  auto m = Open(ctx, **store, kOptions);
  if (!m) _exit(3);
  std::thread maintainer([&] {
    for (;;) {
      Maintained counts;
      if ((*m)->Maintain(ctx, counts)) _exit(4);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (std::int64_t i = first;; ++i) {
    const auto batches = Call(i);
    if (Error err = (*m)->Ingest(ctx, batches)) _exit(5);
    const std::string line = std::to_string(i) + "\n";
    if (write(fd, line.data(), line.size()) < 0) _exit(6);
  }
}

TEST(CrashTest, Child) {
  const char* dir = std::getenv("QH_METRICS_CRASH_DIR");
  const char* fd = std::getenv("QH_METRICS_CRASH_FD");
  const char* first = std::getenv("QH_METRICS_CRASH_FIRST");
  if (dir == nullptr || fd == nullptr || first == nullptr) GTEST_SKIP() << "the crash test's child runs only as its child";
  Work(dir, std::atoi(fd), std::atoll(first));
}

// Starts the child, lets it acknowledge `acks` calls, waits `after` and
// kills it; gives the calls it acknowledged.
std::vector<std::int64_t> RunAndKill(const std::string& dir, std::int64_t first, int acks,
                                     std::chrono::milliseconds after) {
  const auto child = internal::testutil::RunSelfUntilKilled(
      "CrashTest.Child", {"QH_METRICS_CRASH_DIR=" + dir, "QH_METRICS_CRASH_FIRST=" + std::to_string(first)},
      "QH_METRICS_CRASH_FD", acks, after);
  EXPECT_TRUE(child.signaled) << "the child ended by itself: " << child.exit_code;
  std::vector<std::int64_t> acked;
  for (std::size_t at = 0; at < child.out.size();) {
    const std::size_t end = child.out.find('\n', at);
    if (end == std::string::npos) break;
    acked.push_back(std::stoll(child.out.substr(at, end - at)));
    at = end + 1;
  }
  return acked;
}

TEST(CrashTest, KilledWhileIngestingAndMaintainingLosesNothingAcknowledged) {
  internal::testutil::TempDir tmp;
  const std::string dir = tmp.Join("store");
  std::mt19937 rng(std::random_device{}());
  std::set<std::int64_t> acked;
  std::int64_t next = 0;
  for (int round = 0; round < 3; ++round) {
    const int acks = std::uniform_int_distribution<int>(60, 160)(rng);
    const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng));
    const auto got = RunAndKill(dir, next, acks, after);
    ASSERT_GE(static_cast<int>(got.size()), acks) << "round " << round;
    acked.insert(got.begin(), got.end());
    next = *acked.rbegin() + 1;
  }

  Context ctx;
  auto store = ::quernhold::Open(ctx, dir, StoreOptions());
  ASSERT_TRUE(store) << store.error().Text();
  auto m = Open(ctx, **store, kOptions);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_GT(internal::testutil::CountIn(dir + "/metrics.db", "select count(*) from groups"), 0)
      << "no kill came while groups existed";
  // Every series through Read.
  auto read = (*m)->Read(ctx, {.Name = "crash", .From = 1});
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->size(), static_cast<std::size_t>(kSeries));
  for (int k = 0; k < kSeries; ++k) {
    const std::int64_t id = SeriesID(**m, "crash", {{"k", std::to_string(k)}});
    ASSERT_GT(id, 0) << k;
    auto it = std::find_if(read->begin(), read->end(),
                           [&](const ReadResult& r) { return r.Series.Labels.at("k") == std::to_string(k); });
    ASSERT_NE(it, read->end()) << k;
    const ReadResult& got = *it;
    ASSERT_EQ(got.Series.Kind, k % 2 ? "counter" : "gauge");
    const auto& stored = got.Samples;
    const auto tables = StoredSamples(**m, id);
    ASSERT_EQ(stored.size(), tables.size()) << "series " << k << ": Read and the tables differ";
    std::map<std::int64_t, double> by_time;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      ASSERT_TRUE(i == 0 || stored[i].At > stored[i - 1].At) << "series " << k << " out of order at " << i;
      by_time[stored[i].At] = stored[i].Value;
    }
    for (std::int64_t i : acked)
      for (const Sample& want : CallSamples(i, k)) {
        auto it = by_time.find(want.At);
        ASSERT_NE(it, by_time.end()) << "call " << i << ", series " << k << ": the sample at " << want.At << " is gone";
        ASSERT_EQ(std::bit_cast<std::uint64_t>(it->second), std::bit_cast<std::uint64_t>(want.Value));
      }
  }
  // A pass over what the killed child left runs clean.
  Maintained counts;
  EXPECT_FALSE((*m)->Maintain(ctx, counts));
  EXPECT_EQ(counts.suspended, 0);
  EXPECT_FALSE((*m)->Close(ctx));
  EXPECT_FALSE((*store)->Close(ctx));
  EXPECT_EQ(internal::testutil::CountIn(dir + "/metrics.db",
                                        "select count(*) from pragma_integrity_check where integrity_check <> 'ok'"),
            0);
  EXPECT_EQ(internal::testutil::CountIn(dir + "/metrics.db", "select count(*) from pragma_foreign_key_check"), 0);
}

}  // namespace
}  // namespace quernhold::metrics
