// Retention by age and DropSeries: heads and blocks expired, groups worked
// off one a pass, series reclaimed, and series dropped on request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/group_rows.h"
#include "quernhold/metrics/metrics_test_util.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;
namespace sq = internal::sqlite;

class RetentionTest : public MetricsFixture {
 protected:
  // Head limits are large enough that ingested samples stay in the head until Maintain seals them
  // into blocks.
  void SetUp() override { Reopen({.Retention = 1h, .MaxHeadSamples = 10'000, .MaxHeadBytes = 1 << 20,
                                  .MaxBatchSamples = 10'000}); }
  std::int64_t Col(const char* column, std::int64_t id) {
    return Count(std::string("select ") + column + " from series_state where series_id=" + std::to_string(id));
  }
  // Moves the clock so that the cutoff is `cutoff`.
  void CutoffAt(std::int64_t cutoff) { clock_.Set(Time::UnixMilli(cutoff + 3'600'000)); }
  // Opens the oldest group of the series in a read transaction; the test fails if the series has
  // none.
  blockGroup OldestGroup(std::int64_t id) {
    blockGroup out;
    detail::State& s = *engine_->state();
    Error err = s.file().ViewPrepared(ctx_, [&](sq::Reader& r) -> Error {
      auto row = firstGroup(ctx_, r, id);
      if (!row) return row.error();
      if (!*row) return Error::New("no group");
      auto g = openGroup(ctx_, r, id, **row, *s.metadata);
      if (!g) return g.error();
      out = std::move(*g);
      return {};
    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
};

TEST_F(RetentionTest, OldHeadSamplesExpire) {
  // Lateness sets how far behind the newest sample the readiness bound lies; setting the clock to
  // samples[70] plus the two-hour retention puts the cutoff exactly at samples[70].At, so 70
  // samples expire.
  Reopen({.Retention = 2h, .Lateness = 1'000'000ms});
  const std::int64_t t = NowMs() - 4'000'000;
  const auto samples = Varied(t, 10'000, 400);
  ASSERT_FALSE(Ingest(Make("s", samples)));
  const std::int64_t id = ID("s");
  ASSERT_EQ(Col("ready", id), 1);  // 300 samples lie 1,000 s before the newest
  const std::int64_t version = Col("version", id);
  clock_.Set(Time::UnixMilli(samples[70].At + 7'200'000));
  EXPECT_EQ(Maintain(), (Maintained{.expired = 70}));
  EXPECT_EQ(engine_->state()->expired.load(), 70u);
  const auto head = Head(id);
  ASSERT_EQ(head.size(), 330u);
  EXPECT_EQ(head.front().At, samples[70].At);
  EXPECT_EQ(Col("version", id), version + 1);
  EXPECT_EQ(Col("ready", id), 0);  // 230 left before the bound
  // The next expiry is the new head start, since no groups exist.
  EXPECT_EQ(Col("next_gc_ts", id), samples[70].At);
  EXPECT_EQ(Maintain(), Maintained{});  // not due again
}

TEST_F(RetentionTest, ExpiredBlocksOfTheOldestGroupRetire) {
  const std::int64_t t = NowMs() - 3'000'000;
  // 7681 samples seal into 32 blocks of 240, each with its own payload row, leaving one sample in
  // the head.
  const auto samples = Varied(t, 100, 7681);
  ASSERT_FALSE(Ingest(Make("s", samples)));
  const std::int64_t id = ID("s");
  ASSERT_EQ(Maintain().sealed, 32);
  ASSERT_EQ(Count("select count(*) from payloads"), 32);
  const std::int64_t start = Count("select start_ts from groups");
  CutoffAt(samples[5 * 240 - 1].At + 1);  // the 5th block ends just before it
  EXPECT_EQ(Maintain().expired, 5 * 240);
  const blockGroup g = OldestGroup(id);
  // The low five bits are cleared and the group row keeps its start, because slots remain live.
  EXPECT_EQ(g.live, 0xFFFFFFE0u);
  EXPECT_EQ(g.start, start);
  EXPECT_EQ(Count("select count(*) from payloads"), 27);
  // The end of the sixth block is earlier than the head start, so it becomes the next expiry.
  EXPECT_EQ(Col("next_gc_ts", id), samples[6 * 240 - 1].At);
  const auto stored = Stored(id);
  ASSERT_EQ(stored.size(), 7681u - 1200u);
  EXPECT_EQ(stored.front().At, samples[1200].At);
}

TEST_F(RetentionTest, OneGroupAPassThenReclaimed) {
  const std::int64_t t = NowMs() - 3'000'000;
  // 721 samples seal into three blocks with one sample left in the head; the second batch lands
  // far enough later to form a separate group.
  const auto first = Varied(t, 1000, 721);
  ASSERT_FALSE(Ingest(Make("s", first, {{"host", "a"}})));
  ASSERT_FALSE(Ingest(Make("other", {{t, 1}}, {{"host", "a"}})));
  const std::int64_t id = ID("s", {{"host", "a"}});
  ASSERT_EQ(Maintain().sealed, 3);
  ASSERT_FALSE(Ingest(Make("s", Varied(first.back().At + 1000, 1000, 480), {{"host", "a"}})));
  ASSERT_EQ(Maintain().sealed, 2);  // apart: 3 blocks before 2 do not merge
  ASSERT_EQ(Count("select count(*) from groups where series_id=" + std::to_string(id)), 2);
  ASSERT_EQ(Head(id).size(), 1u);
  // Three label values: a name for each series and host=a, which both share.
  ASSERT_EQ(Count("select count(*) from label_values"), 3);

  // Everything is past the cutoff: the head and the first group go, and
  // "other" with its only sample.
  CutoffAt(NowMs() + 1);
  // The pass expires the one head sample, the first group's 720 samples, and the single sample of
  // "other", which is reclaimed; the second group survives it.
  EXPECT_EQ(Maintain(), (Maintained{.expired = 1 + 720 + 1, .reclaimed = 1}));
  EXPECT_EQ(Count("select count(*) from groups"), 1);
  EXPECT_EQ(Count("select count(*) from series"), 1);
  EXPECT_EQ(Count("select count(*) from label_values"), 2);
  // The last group goes in the next pass, and the series with it.
  EXPECT_EQ(Maintain(), (Maintained{.expired = 480, .reclaimed = 1}));
  EXPECT_EQ(Count("select count(*) from series"), 0);
  EXPECT_EQ(Count("select count(*) from series_state"), 0);
  EXPECT_EQ(Count("select series_count from store_state"), 0);
  EXPECT_EQ(Count("select count(*) from label_values"), 0);
  EXPECT_EQ(Count("select count(*) from postings"), 0);
  EXPECT_EQ(Count("select count(*) from clocks"), 0);
  EXPECT_EQ(Count("select count(*) from payloads"), 0);
  EXPECT_EQ(engine_->state()->reclaimed.load(), 2u);
  // The labels come back as a new series.
  ASSERT_FALSE(Ingest(Make("s", {{NowMs(), 1}}, {{"host", "a"}})));
  EXPECT_EQ(Head(ID("s", {{"host", "a"}})).size(), 1u);
}

TEST_F(RetentionTest, ReclaimKeepsLabelsOthersUse) {
  const std::int64_t t = NowMs() - 100'000;
  // Both series share host=x; only a's sample is before the cutoff at t + 1.
  ASSERT_FALSE(Ingest(std::vector<Batch>{Make("a", {{t, 1}}, {{"host", "x"}}), Make("b", {{t + 50'000, 1}}, {{"host", "x"}})}));
  CutoffAt(t + 1);
  EXPECT_EQ(Maintain().reclaimed, 1);
  EXPECT_EQ(Count("select count(*) from label_values"), 2);  // __name__=b and host=x
  // host=x drops from two postings to one and stays.
  EXPECT_EQ(Count("select posting_count from label_values where name='host'"), 1);
  EXPECT_EQ(Count("select series_count from store_state"), 1);
}

class DropTest : public RetentionTest {};

TEST_F(DropTest, DropsEverythingOfASeries) {
  const std::int64_t t = NowMs() - 3'000'000;
  // Both series get identical timestamps; after the drop a single clock row remains with one
  // reference, held by the kept series' group, and its five payloads stay.
  const auto samples = Varied(t, 1000, 1201);
  ASSERT_FALSE(Ingest(std::vector<Batch>{Make("s", samples), Make("keep", samples)}));
  Maintain();
  auto dropped = engine_->DropSeries(ctx_, "s", {});
  ASSERT_TRUE(dropped) << dropped.error().Text();
  EXPECT_TRUE(dropped->found);
  EXPECT_EQ(dropped->unreadable, 0);
  EXPECT_EQ(Count("select count(*) from series"), 1);
  EXPECT_EQ(Count("select count(*) from groups"), 1);
  EXPECT_EQ(Count("select count(*) from payloads"), 5);
  EXPECT_EQ(Count("select refs from clocks"), 1);
  EXPECT_EQ(Count("select series_count from store_state"), 1);
  // Gone from memory too: the same labels register a new series.
  ASSERT_FALSE(Ingest(Make("s", {{t, 1}})));
  EXPECT_EQ(Head(ID("s")).size(), 1u);
}

TEST_F(DropTest, RefusalsAndAbsence) {
  ASSERT_FALSE(Ingest(Make("s", {{NowMs(), 1}})));
  // Labels with no matching series give found=false and no error.
  auto none = engine_->DropSeries(ctx_, "s", {{"host", "a"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  EXPECT_EQ(none->unreadable, 0);
  auto own = engine_->DropSeries(ctx_, "s", {{"__x", "a"}});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "invalid metrics request: label \"__x\": a name beginning with __ is the store's own");
  auto nameless = engine_->DropSeries(ctx_, "", {{"host", "a"}});
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(Is(nameless.error(), ErrInvalidRequest));
  EXPECT_EQ(Count("select count(*) from series"), 1);
}

TEST_F(DropTest, ASuspendedSeriesLeavesTheGauge) {
  ASSERT_FALSE(Ingest(Make("s", {{NowMs(), 1}})));
  // Reopening makes the store count the failed series in its quarantined gauge.
  Exec("update series_state set failed_at=1, failure_reason='x'");
  Reopen({.Retention = 1h});
  ASSERT_EQ(engine_->state()->quarantined.load(), 1);
  auto dropped = engine_->DropSeries(ctx_, "s", {});
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->found);
  EXPECT_EQ(engine_->state()->quarantined.load(), 0);
}

TEST_F(DropTest, AnUnreadableGroupIsDroppedAndCounted) {
  const std::int64_t t = NowMs() - 3'000'000;
  ASSERT_FALSE(Ingest(Make("s", Varied(t, 1000, 481))));
  Maintain();
  ASSERT_EQ(Count("select count(*) from payloads"), 2);
  // Overwrites one byte of every directory blob so that openGroup reports corruption; the group,
  // series and clock still go, but its payloads cannot be listed and remain.
  Exec("update groups set directory=cast(substr(directory,1,20)||x'ee'||substr(directory,22) as blob)");
  auto dropped = engine_->DropSeries(ctx_, "s", {});
  ASSERT_TRUE(dropped) << dropped.error().Text();
  EXPECT_TRUE(dropped->found);
  EXPECT_EQ(dropped->unreadable, 1);
  EXPECT_EQ(Count("select count(*) from groups"), 0);
  EXPECT_EQ(Count("select count(*) from series"), 0);
  EXPECT_EQ(Count("select count(*) from clocks"), 0);
  EXPECT_EQ(Count("select count(*) from payloads"), 2);  // nothing names them any more
}

TEST_F(DropTest, WaitsForARunningPass) {
  ASSERT_FALSE(Ingest(Make("s", {{NowMs(), 1}})));
  // Holding the gate keeps DropSeries waiting until the token is released.
  auto token = engine_->state()->maintenanceGate.Take(ctx_);  // a pass holds maintenance
  ASSERT_TRUE(token);
  auto drop = std::async(std::launch::async, [&] { return engine_->DropSeries(ctx_, "s", {}); });
  EXPECT_EQ(drop.wait_for(200ms), std::future_status::timeout);
  token->Release();
  auto dropped = drop.get();
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->found);
  // A waiter gives up when its context ends.
  auto held = engine_->state()->maintenanceGate.Take(ctx_);
  auto [short_ctx, cancel] = WithTimeout(ctx_, 50ms);
  auto late = engine_->DropSeries(short_ctx, "s", {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace quernhold::metrics
