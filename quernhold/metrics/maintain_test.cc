// Maintenance: sealing into groups and blocks that read back, merging,
// conflicts, batches, quarantine, and heads kept under larger limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <functional>
#include <thread>
#include <random>

#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/group_rows.h"
#include "quernhold/metrics/maintenance.h"
#include "quernhold/metrics/metrics_test_util.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;
namespace sq = internal::sqlite;

class MaintainTest : public MetricsFixture {
 protected:
  // Runs fn before the next batch of publications is written, once.
  void BeforeFirstBatch(std::function<void()> fn) {
    // std::function copies its target, so the once flag is shared through a pointer to keep every
    // copy in agreement. The size argument, the number of publications in the batch, is ignored
    // here.
    auto once = std::make_shared<bool>(true);
    engine_->state()->beforePublishing = [once, fn = std::move(fn)](std::size_t) {
      if (*once) fn();
      *once = false;
    };
  }
  // The sample count of each block of a group, in block order.
  std::vector<int> BlockCounts(const blockGroup& g) {
    std::vector<int> out;
    for (const storedBlock& b : g.blocks) out.push_back(b.head.Count);
    return out;
  }
  std::int64_t Col(const char* column, std::int64_t id) {
    // The column name is pasted into the SQL, so callers pass only fixed column names.
    return Count(std::string("select ") + column + " from series_state where series_id=" + std::to_string(id));
  }
  void ExpectSame(const std::vector<Sample>& got, const std::vector<Sample>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].At, want[i].At) << i;
      // Values are compared bit for bit so that NaN payloads and signed zeros must round-trip
      // exactly.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].Value), std::bit_cast<std::uint64_t>(want[i].Value)) << i;
    }
  }
};

TEST_F(MaintainTest, AnEmptyEngineDoesNothing) {
  EXPECT_EQ(Maintain(), Maintained{});
  EXPECT_EQ(Count("select count(*) from groups"), 0);
}

TEST_F(MaintainTest, SealsSettledSamplesIntoOneGroup) {
  const std::int64_t t = NowMs() - 3'600'000;
  // 1,001 samples one second apart: all but the newest are settled. That gives four blocks of 240
  // (960 samples), leaving 41 in the head.
  const auto samples = Varied(t, 1000, 1001);  // 1,000 before the newest
  ASSERT_FALSE(Ingest(Make("s", samples)));
  const std::int64_t id = ID("s");
  ASSERT_EQ(Col("ready", id), 1);
  const Maintained counts = Maintain();
  EXPECT_EQ(counts, (Maintained{.sealed = 4}));
  EXPECT_EQ(engine_->state()->sealed.load(), 4u);
  const auto groups = Groups(id);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(BlockCounts(groups[0]), (std::vector<int>{240, 240, 240, 240}));
  // One bit per block, so four blocks set the low four bits in both masks.
  EXPECT_EQ(groups[0].live, 0xFu);
  EXPECT_EQ(groups[0].allocation, 0xFu);
  EXPECT_EQ(Count("select count(*) from payloads"), 4);
  // Payloads 1 to 4 were taken by the four blocks, so the next free id is 5.
  EXPECT_EQ(Count("select next_payload_id from store_state"), 5);
  EXPECT_EQ(Head(id).size(), 41u);
  EXPECT_EQ(Col("ready", id), 0);
  // The frontier is one millisecond after the last sealed sample.
  EXPECT_EQ(Col("sealed_before", id), samples[959].At + 1);
  EXPECT_EQ(Col("version", id), 2);
  // The earliest collection point is the end of the first block.
  EXPECT_EQ(Col("next_gc_ts", id), samples[239].At);
  ExpectSame(Stored(id), samples);
  // Sealed samples are no longer accepted; later ones are.
  EXPECT_TRUE(Is(Ingest(Make("s", {{samples[959].At, 1}})), errSampleExpired));
  EXPECT_FALSE(Ingest(Make("s", {{samples[960].At, 1}})));
  // Nothing is left to seal.
  EXPECT_EQ(Maintain(), Maintained{});
}

TEST_F(MaintainTest, FewerThan240SettledSamplesClearReadiness) {
  const std::int64_t t = NowMs() - 3'600'000;
  // The newest sample is not counted as settled, so 240 samples give only 239, one short of a
  // block. Readiness is forced so the pass has to look and then clear it.
  ASSERT_FALSE(Ingest(Make("s", Varied(t, 1000, 240))));
  const std::int64_t id = ID("s");
  Exec("update series_state set ready=1");
  EXPECT_EQ(Maintain(), Maintained{});
  EXPECT_EQ(Col("ready", id), 0);
  EXPECT_EQ(Head(id).size(), 240u);
}

TEST_F(MaintainTest, BlocksStayWithinTheirSpan) {
  Reopen({.MaxBlockSpan = 1h});
  const std::int64_t t = NowMs() - 24 * 3'600'000;
  ASSERT_FALSE(Ingest(Make("s", Varied(t, 60'000, 500))));
  const std::int64_t id = ID("s");
  Maintain();
  const auto groups = Groups(id);
  ASSERT_EQ(groups.size(), 1u);
  const auto counts = BlockCounts(groups[0]);
  ASSERT_GE(counts.size(), 3u);
  // At 60 s spacing, 61 samples cover exactly one hour including both ends, so every full block
  // holds 61. Only the last block may be shorter.
  for (std::size_t i = 0; i + 1 < counts.size(); ++i) EXPECT_EQ(counts[i], 61) << i;
}

TEST_F(MaintainTest, AFullGroupOf32Blocks) {
  // Raised limits let one ingest put 7,701 samples into a single head.
  Reopen({.MaxHeadSamples = 10'000, .MaxHeadBytes = 1 << 20, .MaxBatchSamples = 10'000});
  const std::int64_t t = NowMs() - 3'000'000;
  // 7,700 settled samples make 32 blocks of 240 (7,680), leaving 21 in the head.
  const auto samples = Varied(t, 100, 7701);
  ASSERT_FALSE(Ingest(Make("s", samples)));
  const std::int64_t id = ID("s");
  EXPECT_EQ(Maintain().sealed, 32);
  const auto groups = Groups(id);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].blocks.size(), 32u);
  EXPECT_EQ(groups[0].live, 0xFFFFFFFFu);
  EXPECT_EQ(Head(id).size(), 21u);
  EXPECT_EQ(Col("ready", id), 0);
  ExpectSame(Stored(id), samples);
}

TEST_F(MaintainTest, GroupsMergeWhileSmall) {
  struct Case {
    std::size_t first_blocks;
    std::size_t groups;  // after the second group is sealed
  };
  // A first group of 4 blocks plus 4 more merges into one group of 8. A first group of 5 plus 4
  // stays as two groups.
  for (const Case c : {Case{4, 1}, Case{5, 2}}) {
    Reopen();
    const std::string name = "s" + std::to_string(c.first_blocks);
    const std::int64_t t = NowMs() - 3'600'000;
    // first_blocks × 240 settled samples plus the newest, which stays in the head.
    auto samples = Varied(t, 100, c.first_blocks * 240 + 1);
    ASSERT_FALSE(Ingest(Make(name, samples)));
    const std::int64_t id = ID(name);
    const std::int64_t clocks = Count("select count(*) from clocks");
    Maintain();
    ASSERT_EQ(Groups(id).size(), 1u);
    // With the one sample left in the head, 961 samples are held and 960 are settled: exactly four
    // more blocks.
    const auto more = Varied(samples.back().At + 100, 100, 960);
    ASSERT_FALSE(Ingest(Make(name, more)));
    EXPECT_EQ(Maintain().sealed, 4);
    const auto groups = Groups(id);
    ASSERT_EQ(groups.size(), c.groups) << c.first_blocks;
    // The baseline is taken before both passes, so the net clock rows added equal the number of
    // groups left.
    EXPECT_EQ(Count("select count(*) from clocks") - clocks, static_cast<std::int64_t>(c.groups));
    if (c.groups == 1) {
      EXPECT_EQ(groups[0].blocks.size(), 8u);
      EXPECT_EQ(groups[0].start, samples.front().At);
      EXPECT_EQ(groups[0].allocation, 0xFFu);
    }
    samples.insert(samples.end(), more.begin(), more.end());
    ExpectSame(Stored(id), samples);
  }
}

TEST_F(MaintainTest, AWriteBetweenReadAndPublication) {
  const std::int64_t t = NowMs() - 3'600'000;
  // 481 samples per series: 480 settled, two blocks each, four in all for s and t.
  const auto samples = Varied(t, 1000, 481);
  const auto other = Varied(t + 7, 1000, 481);
  ASSERT_FALSE(Ingest(std::vector<Batch>{Make("s", samples), Make("t", other)}));
  const std::int64_t id = ID("s");
  // A sample after the sealed span leaves the group valid: it is published
  // and the sample stays in the head.
  BeforeFirstBatch([&] { ASSERT_FALSE(Ingest(Make("s", {{samples.back().At + 1000, 7}}))); });
  EXPECT_EQ(Maintain(), (Maintained{.sealed = 4}));
  auto all = samples;
  all.push_back({samples.back().At + 1000, 7});
  ExpectSame(Stored(id), all);
  EXPECT_EQ(Head(id).size(), 2u);
  ExpectSame(Stored(ID("t")), other);
}

TEST_F(MaintainTest, AChangedSealedSampleIsAConflict) {
  const std::int64_t t = NowMs() - 3'600'000;
  const auto samples = Varied(t, 1000, 481);
  const auto other = Varied(t + 7, 1000, 481);
  ASSERT_FALSE(Ingest(std::vector<Batch>{Make("s", samples), Make("t", other)}));
  const std::int64_t id = ID("s");
  // Each call arms a one-shot write to s that happens after its head was read and before
  // publication.
  const auto conflict = [&](Sample x) { BeforeFirstBatch([this, x] { ASSERT_FALSE(Ingest(Make("s", {x}))); }); };
  // A sealed sample with another value: nothing of the series is written,
  // and the other series of the batch publishes with the payload ids the
  // conflicting one left untaken.
  conflict({samples[100].At, -1});
  // Only t's two blocks are sealed. Because t takes the payload ids s left unused, the smallest
  // payload id is still 1 and there is a single clock row.
  EXPECT_EQ(Maintain(), (Maintained{.sealed = 2, .conflicts = 1}));
  EXPECT_EQ(Groups(id).size(), 0u);
  EXPECT_EQ(Count("select min(id) from payloads"), 1);
  EXPECT_EQ(Count("select count(*) from clocks"), 1);
  // Replacing a value leaves the head size at 481 and the series still ready.
  EXPECT_EQ(Head(id).size(), 481u);
  EXPECT_EQ(Col("ready", id), 1);
  ExpectSame(Stored(ID("t")), other);
  // A new sample inside the sealed span conflicts too.
  conflict({samples[100].At + 1, 5});
  // Nothing is sealed in this pass because t has no settled samples left.
  EXPECT_EQ(Maintain(), (Maintained{.conflicts = 1}));
  EXPECT_EQ(Head(id).size(), 482u);
  // Left alone, the series seals in a later pass.
  EXPECT_EQ(Maintain().sealed, 2);
  EXPECT_EQ(Head(id).size(), 2u);
  auto all = samples;
  all[100].Value = -1;
  all.insert(all.begin() + 101, {samples[100].At + 1, 5});
  ExpectSame(Stored(id), all);
}

TEST_F(MaintainTest, NinePublicationsTakeTwoBatches) {
  const std::int64_t t = NowMs() - 3'600'000;
  std::vector<Batch> batches;
  // Nine series with identical timestamps, 240 settled samples each, so each seals one block.
  for (int i = 0; i < 9; ++i) batches.push_back(Make("s", Varied(t, 1000, 241), {{"i", std::to_string(i)}}));
  ASSERT_FALSE(Ingest(batches));
  std::vector<std::size_t> sizes;
  engine_->state()->beforePublishing = [&](std::size_t n) { sizes.push_back(n); };
  EXPECT_EQ(Maintain().sealed, 9);
  // The hook receives the batch size: publications are written eight at a time, so nine take
  // batches of 8 and 1.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 1}));
  // The clocks of series sealed at the same instants are one row.
  EXPECT_EQ(Count("select count(*) from clocks"), 1);
  EXPECT_EQ(Count("select refs from clocks"), 9);
  EXPECT_EQ(Count("select count(distinct id) from payloads"), 9);
}

TEST_F(MaintainTest, AnUnreadableHeadSuspendsItsSeriesOnly) {
  const std::int64_t t = NowMs() - 3'600'000;
  ASSERT_FALSE(Ingest(std::vector<Batch>{Make("bad", Varied(t, 1000, 241)), Make("good", Varied(t, 1000, 241))}));
  const std::int64_t bad = ID("bad"), good = ID("good");
  // The eighth byte of the head is overwritten with 0xEE, which breaks its checksum while keeping
  // the length.
  Exec("update series_state set tail=cast(substr(tail,1,7)||x'ee'||substr(tail,9) as blob) where series_id=" +
       std::to_string(bad));
  // The bad head suspends only its own series; good still seals its block in the same pass.
  EXPECT_EQ(Maintain(), (Maintained{.sealed = 1, .suspended = 1}));
  EXPECT_EQ(Groups(good).size(), 1u);
  EXPECT_EQ(*Blob("select failure_reason from series_state where series_id=" + std::to_string(bad)),
            "read head: corrupt metrics data: mutable head checksum");
  // The fixture clock is fixed, so the failure time equals NowMs exactly.
  EXPECT_EQ(Col("failed_at", bad), NowMs());
  EXPECT_EQ(engine_->state()->quarantined.load(), 1);
  ASSERT_EQ(log_->Count("series suspended"), 1u);
  const auto line = *log_->Find("series suspended");
  EXPECT_EQ(line.Text("phase"), "read head");
  EXPECT_EQ(line.Text("series_id"), std::to_string(bad));
  EXPECT_EQ(line.level, LogLevel::Warn);
  // A suspended series is left alone, refuses ingest, and is counted again
  // when the engine opens.
  EXPECT_EQ(Maintain(), Maintained{});
  EXPECT_TRUE(Is(Ingest(Make("bad", {{NowMs(), 1}})), ErrSuspended));
  Reopen();
  // The quarantine count is restored from stored failures when the engine opens, not only counted
  // as they happen.
  EXPECT_EQ(engine_->state()->quarantined.load(), 1);
}

TEST_F(MaintainTest, AnOverlappingPrecedingGroupSuspendsAtPublication) {
  const std::int64_t t = NowMs() - 3'600'000;
  const auto samples = Varied(t, 1000, 241);
  ASSERT_FALSE(Ingest(Make("s", samples)));
  const std::int64_t id = ID("s");
  Maintain();
  ASSERT_EQ(Groups(id).size(), 1u);
  // Samples inside the sealed group's span, let in by a lost frontier.
  Exec("update series_state set sealed_before=null");
  ASSERT_FALSE(Ingest(Make("s", Varied(t + 500, 1000, 300))));
  EXPECT_EQ(Maintain(), (Maintained{.suspended = 1}));
  EXPECT_EQ(Groups(id).size(), 1u);
  EXPECT_EQ(*Blob("select failure_reason from series_state"),
            "publish block: corrupt metrics data: overlapping groups during merge");
  ASSERT_EQ(log_->Count("series suspended"), 1u);
  EXPECT_EQ(log_->Find("series suspended")->Text("phase"), "publish block");
}

// Retention clears a group's leading blocks but leaves its row's start; the
// group absorbed with its live blocks starts later than that row. The next
// preceding group lies below the absorbed row, not below the merged start,
// which the absorbed row itself would be.
TEST_F(MaintainTest, AGroupWhoseLeadingBlocksExpiredMergesWithTheNext) {
  Reopen({.Retention = 1h});
  const std::int64_t t = NowMs() - 59 * 60'000;
  // 721 samples 4 s apart: 720 settled, three blocks of 240, each spanning 239 × 4 s = 956 s.
  auto samples = Varied(t, 4000, 721);  // 3 blocks of 240 spanning 956 s each
  ASSERT_FALSE(Ingest(Make("s", samples)));
  const std::int64_t id = ID("s");
  ASSERT_EQ(Maintain().sealed, 3);
  ASSERT_EQ(Groups(id).size(), 1u);
  // The cutoff passes the first block's end, not the second's.
  clock_.Advance(20min);
  const std::int64_t cutoff = NowMs() - 3'600'000;
  ASSERT_LT(samples[239].At, cutoff);
  ASSERT_GT(samples[479].At, cutoff);
  // With the one sample left in the head this makes 482 samples, 481 settled: two new blocks. The
  // pass also expires the first block's 240 samples.
  const auto more = Varied(samples.back().At + 3000, 3000, 481);
  ASSERT_FALSE(Ingest(Make("s", more)));
  EXPECT_EQ(Maintain(), (Maintained{.sealed = 2, .expired = 240}));
  EXPECT_EQ(engine_->state()->quarantined.load(), 0);
  EXPECT_EQ(Count("select count(*) from series_state where failed_at is not null"), 0);
  const auto groups = Groups(id);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].blocks.size(), 4u);
  // The merged group starts at the first surviving block, and its row's start is rewritten to
  // match.
  EXPECT_EQ(groups[0].start, samples[240].At);
  EXPECT_EQ(Count("select start_ts from groups"), samples[240].At);
  // Everything the cutoff keeps reads back, and the series takes more.
  samples.insert(samples.end(), more.begin(), more.end());
  auto read = engine_->Read(ctx_, {.Name = "s"});
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->size(), 1u);
  // The cutoff falls inside the second block, so reads drop its samples that are older than the
  // cutoff.
  std::vector<Sample> kept;
  for (const Sample& x : samples)
    if (x.At >= cutoff) kept.push_back(x);
  ExpectSame((*read)[0].Samples, kept);
  EXPECT_FALSE(Ingest(Make("s", {{more.back().At + 1000, 1}})));
}

TEST_F(MaintainTest, ReasonsAreCutOnACharacterBoundary) {
  // With "read head: " (11 bytes), the 1,012 x's reach 1,023 bytes. The two-byte é does not fit,
  // so the cut falls before it rather than between its bytes.
  const Error err = Error::New(std::string(1024 - 12, 'x') + "\xC3\xA9tail");  // "phase: " + 1012 + é
  const std::string reason = maintenanceFailureReason("read head", err);
  EXPECT_EQ(reason.size(), 1023u);
  EXPECT_EQ(reason, "read head: " + std::string(1012, 'x'));
  EXPECT_EQ(maintenanceFailureReason("retention", Error::New("short")), "retention: short");
}

TEST_F(MaintainTest, HeadsStoredUnderLargerLimitsStayReadableAndDrain) {
  Reopen({.MaxHeadSamples = 1'000, .MaxHeadBytes = 65'536});
  const std::int64_t t = NowMs() - 3'600'000;
  const auto samples = Varied(t, 1000, 900);
  ASSERT_FALSE(Ingest(Make("s", samples)));
  const std::int64_t id = ID("s");
  const std::int64_t tail = Count("select length(tail) from series_state");
  Reopen({.MaxHeadSamples = 100, .MaxHeadBytes = 512});
  // The stored head is larger than the new byte limit, yet it still reads back in full.
  ASSERT_GT(tail, 512);
  ExpectSame(Head(id), samples);
  // Growth is refused; a sample replaced in place is not growth.
  Error err = Ingest(Make("s", {{samples.back().At + 1000, 1}}));
  EXPECT_EQ(err.Text(), "ingest metrics: series s: metrics resource limit: mutable samples in one series");
  // Rewriting the newest sample with its own value does not grow the head, so the lowered limits
  // allow it.
  ASSERT_FALSE(Ingest(Make("s", {{samples[899].At, samples[899].Value}})));
  // Maintenance drains the head below the limits, and it grows again.
  EXPECT_EQ(Maintain().sealed, 3);
  EXPECT_EQ(Head(id).size(), 180u);
  // With room for 200 samples the head of 180 accepts one more, so 901 samples are stored.
  Reopen({.MaxHeadSamples = 200, .MaxHeadBytes = 65'536});
  EXPECT_FALSE(Ingest(Make("s", {{samples.back().At + 1000, 1}})));
  auto all = Stored(id);
  ASSERT_EQ(all.size(), 901u);
  all.pop_back();
  ExpectSame(all, samples);
}

}  // namespace
}  // namespace quernhold::metrics

namespace quernhold::metrics {
namespace {

TEST_F(MaintainTest, IngestAndMaintenanceRunTogether) {
  // MaintenanceSeries and MaxConcurrentIngest are small, so maintenance passes and ingests overlap
  // often while the maintainer loops.
  Reopen({.MaintenanceSeries = 4, .MaxConcurrentIngest = 3});
  const std::int64_t t = NowMs() - 3'600'000;
  constexpr int kThreads = 3, kRounds = 100, kPerThread = 4;
  std::atomic<bool> done{false};
  std::thread maintainer([&] {
    while (!done.load()) {
      Maintained counts;
      // Each pass must succeed and suspend nothing, even while writers are changing the heads it
      // reads.
      EXPECT_FALSE(engine_->Maintain(ctx_, counts));
      EXPECT_EQ(counts.suspended, 0);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w)
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<Batch> batches;
        for (int k = 0; k < kPerThread; ++k)
          batches.push_back(Make("c", Spaced(t + round * 3000, 1000, 3, round),
                                 {{"w", std::to_string(w)}, {"k", std::to_string(k)}}));
        EXPECT_FALSE(Ingest(batches));
      }
    });
  for (auto& th : writers) th.join();
  done = true;
  maintainer.join();
  // A final pass after all writers finish settles what the racing passes left, before checking
  // that every series reads back exactly once in order.
  Maintain();
  for (int w = 0; w < kThreads; ++w)
    for (int k = 0; k < kPerThread; ++k) {
      const auto stored = Stored(ID("c", {{"w", std::to_string(w)}, {"k", std::to_string(k)}}));
      ASSERT_EQ(stored.size(), static_cast<std::size_t>(3 * kRounds));
      for (int i = 0; i < 3 * kRounds; ++i) {
        EXPECT_EQ(stored[static_cast<std::size_t>(i)].At, t + i * 1000);
        // Samples 3r, 3r+1 and 3r+2 come from round r, so value i / 3 is the round.
        EXPECT_EQ(stored[static_cast<std::size_t>(i)].Value, i / 3);
      }
    }
  EXPECT_GT(Count("select count(*) from groups"), 0);
}

}  // namespace
}  // namespace quernhold::metrics
