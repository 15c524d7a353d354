// Ingest: what a call checks before it writes, how samples fold into heads,
// the append path's byte-stable chunks, readiness, and whole calls rolled
// back.
#include <gtest/gtest.h>

#include <chrono>

#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/heads.h"
#include "quernhold/metrics/metrics_test_util.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;

class IngestTest : public MetricsFixture {
 protected:
  // The stored head of a series, parsed.
  std::vector<std::string> StoredChunks(std::int64_t id) {
    headSnapshot s;
    s.seriesID = id;
    s.count = Count("select head_count from series_state where series_id=" + std::to_string(id));
    s.start = Count("select head_start from series_state where series_id=" + std::to_string(id));
    s.end = Count("select head_end from series_state where series_id=" + std::to_string(id));
    auto tail = Blob("select tail from series_state where series_id=" + std::to_string(id));
    if (!tail) return {};
    s.packed = std::make_shared<const std::string>(*tail);
    auto chunks = parseHead(s);
    EXPECT_TRUE(chunks) << chunks.error().Text();
    std::vector<std::string> out;
    for (const headChunk& c : chunks.value_or(std::vector<headChunk>{})) out.emplace_back(c.stored);
    return out;
  }
  std::int64_t Ready(std::int64_t id) {
    return Count("select ready from series_state where series_id=" + std::to_string(id));
  }
};

TEST_F(IngestTest, RefusalsBeforeAnythingIsWritten) {
  Reopen({.Retention = 1h, .ClockSkew = 1min, .MaxBatchSamples = 10, .MaxBatchBytes = 200});
  const std::int64_t now = NowMs();
  const std::int64_t cutoff = now - 3'600'000, limit = now + 60'000;
  struct Case {
    const char* what;
    std::vector<Batch> batches;
    std::string err;  // empty: accepted
    bool series_error;
  };
  const std::vector<Case> cases = {
      {"empty batch", {Make("a", {})}, "invalid metrics request: empty series batch", false},
      {"too many samples", {Make("a", Spaced(now, 1, 6)), Make("b", Spaced(now, 1, 5))},
       "metrics resource limit: batch samples", false},
      {"too many bytes", {Make("a", Spaced(now, 1, 1), {{"l", std::string(190, 'x')}})},
       "metrics resource limit: batch bytes", false},
      {"unknown kind", {Make("a", Spaced(now, 1, 1), {}, "histogram")},
       "series a: invalid metrics request: series kind", true},
      {"conflicting kinds", {Make("a", Spaced(now, 1, 1), {}, "counter"), Make("a", Spaced(now + 1, 1, 1))},
       "series a: invalid metrics request: conflicting kinds in batch", true},
      {"the exclusive bound", {Make("a", {{INT64_MAX, 1}})},
       "series a: invalid metrics request: MaxInt64 is reserved for the exclusive range bound", true},
      {"before the cutoff", {Make("a", {{cutoff - 1, 1}}, {{"h", "x"}})},
       "series a{h=\"x\"}: sample is expired or sealed: retention cutoff", true},
      {"past the skew", {Make("a", {{limit + 1, 1}})},
       Sprintf("series a: sample is ahead of the store's clock: %d is past %d, the clock and its skew", limit + 1,
               limit),
       true},
      {"no name", {Make("", Spaced(now, 1, 1), {{"h", "x"}})},
       "series {h=\"x\"}: invalid metrics request: a series needs a name", true},
      {"store's own label", {Make("a", Spaced(now, 1, 1), {{"__name__", "b"}})},
       "series a{__name__=\"b\"}: invalid metrics request: label \"__name__\": a name beginning with __ is the "
       "store's own",
       true},
  };
  for (const Case& c : cases) {
    Error err = Ingest(c.batches);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Text(), c.err) << c.what;
    EXPECT_EQ(As<SeriesError>(err) != nullptr, c.series_error) << c.what;
  }
  EXPECT_EQ(Count("select count(*) from series"), 0);
  EXPECT_EQ(Count("select count(*) from label_values"), 0);
  EXPECT_EQ(engine_->state()->rejected.load(), cases.size());
  // The window's edges are inside it; an empty kind is a gauge.
  ASSERT_FALSE(Ingest(Make("a", {{cutoff, 1}, {limit, 2}})));
  EXPECT_EQ(*Blob("select kind from series"), "gauge");
  ASSERT_FALSE(Ingest(std::vector<Batch>{}));
  EXPECT_EQ(engine_->state()->ingested.load(), 2u);
}

TEST_F(IngestTest, SamplesFoldIntoTheHeadInTimeOrder) {
  const std::int64_t t = NowMs() - 100'000;
  // Out of order, a repeated time (the later given wins), and a second
  // batch of the same series in the same call.
  ASSERT_FALSE(Ingest(std::vector<Batch>{Make("s", {{t + 30, 3}, {t + 10, 1}, {t + 20, 2}, {t + 10, 11}}),
                                         Make("s", {{t + 40, 4}, {t + 20, 22}})}));
  const std::int64_t id = ID("s");
  auto head = Head(id);
  ASSERT_EQ(head.size(), 4u);
  const std::vector<std::pair<std::int64_t, double>> want{{t + 10, 11}, {t + 20, 22}, {t + 30, 3}, {t + 40, 4}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(head[i].At, want[i].first);
    EXPECT_EQ(head[i].Value, want[i].second);
  }
  EXPECT_EQ(engine_->state()->ingested.load(), 4u);
  // A time already in the head takes the new value.
  ASSERT_FALSE(Ingest(Make("s", {{t + 20, -1}, {t + 50, 5}})));
  head = Head(id);
  ASSERT_EQ(head.size(), 5u);
  EXPECT_EQ(head[1].Value, -1);
  EXPECT_EQ(Count("select version from series_state"), 2);
  EXPECT_EQ(Count("select max_seen_ts from series_state"), t + 50);
  EXPECT_EQ(Count("select next_gc_ts from series_state"), t + 10);
  EXPECT_EQ(Count("select head_start from series_state"), t + 10);
  EXPECT_EQ(Count("select head_end from series_state"), t + 50);
}

TEST_F(IngestTest, SealedFrontierRefusesEarlierSamples) {
  const std::int64_t t = NowMs() - 100'000;
  ASSERT_FALSE(Ingest(Make("s", Spaced(t, 10, 3))));
  Exec("update series_state set sealed_before=" + std::to_string(t + 100));
  Error err = Ingest(Make("s", {{t + 99, 1}, {t + 200, 2}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ingest metrics: series s: sample is expired or sealed: sealed frontier");
  EXPECT_TRUE(Is(err, ErrTooOld));
  EXPECT_FALSE(Ingest(Make("s", {{t + 100, 1}})));
}

TEST_F(IngestTest, FullChunksStayByteForByte) {
  for (const Duration lateness : {0ms, 60'000ms}) {  // the append path, then the merge path
    Reopen({.Lateness = lateness});
    const std::string name = "s" + std::to_string(lateness.count());
    const std::int64_t t = NowMs() - 3'600'000;
    ASSERT_FALSE(Ingest(Make(name, Spaced(t, 1000, 300, 2.5))));
    const std::int64_t id = ID(name);
    const auto before = StoredChunks(id);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_FALSE(Ingest(Make(name, Spaced(t + 300'000, 1000, 250, 3.5))));
    const auto after = StoredChunks(id);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]) << lateness.count();
    EXPECT_EQ(Head(id).size(), 550u);
  }
}

TEST_F(IngestTest, ReadinessAtItsBoundary) {
  const std::int64_t t = NowMs() - 3'600'000;
  ASSERT_FALSE(Ingest(Make("s", Spaced(t, 1000, 240))));
  const std::int64_t id = ID("s");
  EXPECT_EQ(Ready(id), 0) << "the newest sample is not before the limit";
  ASSERT_FALSE(Ingest(Make("s", {{t + 240'000, 1}})));
  EXPECT_EQ(Ready(id), 1);

  // With Lateness, samples within it of the newest do not count.
  Reopen({.Lateness = 10'000ms});
  ASSERT_FALSE(Ingest(Make("late", Spaced(t, 1000, 251))));
  EXPECT_EQ(Ready(ID("late")), 1);  // 240 samples before 250,000 - 10,000
  ASSERT_FALSE(Ingest(Make("later", Spaced(t, 1000, 250))));
  EXPECT_EQ(Ready(ID("later")), 0);
}

TEST_F(IngestTest, OneFailingSeriesRollsTheWholeCallBack) {
  Reopen({.MaxHeadSamples = 100});
  const std::int64_t t = NowMs() - 100'000;
  ASSERT_FALSE(Ingest(Make("full", Spaced(t, 1, 100))));
  const std::int64_t version = Count("select version from series_state");
  Error err = Ingest(std::vector<Batch>{Make("a-new", Spaced(t, 1, 5), {{"x", "1"}}), Make("full", {{t + 500, 1}})});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ingest metrics: series full: metrics resource limit: mutable samples in one series");
  ASSERT_NE(As<SeriesError>(err), nullptr);
  EXPECT_EQ(As<SeriesError>(err)->Name, "full");
  EXPECT_EQ(Count("select count(*) from series"), 1);
  EXPECT_EQ(Count("select series_count from store_state"), 1);
  EXPECT_EQ(Count("select count(*) from label_values"), 1);
  EXPECT_EQ(Count("select version from series_state"), version);
  // The rolled-back registration left nothing in memory either.
  ASSERT_FALSE(Ingest(Make("a-new", Spaced(t, 1, 5), {{"x", "1"}})));
  EXPECT_EQ(Head(ID("a-new", {{"x", "1"}})).size(), 5u);
}

TEST_F(IngestTest, SuspendedSeriesRefusesWithItsReason) {
  ASSERT_FALSE(Ingest(Make("s", Spaced(NowMs(), 1, 1))));
  Exec("update series_state set failed_at=1, failure_reason='read head: broken'");
  Error err = Ingest(Make("s", Spaced(NowMs() + 1, 1, 1)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "ingest metrics: series s: metrics maintenance is suspended for this series: read head: broken");
  EXPECT_TRUE(Is(err, ErrSuspended));
}

TEST_F(IngestTest, DamagedHeadFailsItsSeriesOnly) {
  const std::int64_t t = NowMs() - 100'000;
  ASSERT_FALSE(Ingest(std::vector<Batch>{Make("bad", Spaced(t, 1, 3)), Make("good", Spaced(t, 1, 3))}));
  Exec("update series_state set tail=cast(substr(tail,1,7)||x'ee'||substr(tail,9) as blob) where series_id=" +
       std::to_string(ID("bad")));
  Error err = Ingest(Make("bad", {{t + 10, 1}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ingest metrics: series bad: corrupt metrics data: mutable head checksum");
  EXPECT_FALSE(Ingest(Make("good", {{t + 10, 1}})));
}

}  // namespace
}  // namespace quernhold::metrics
