// Ingest: what a call checks before it writes, how samples fold into heads,
// the append path's byte-stable chunks, heads written a scrape at a time
// holding their fresh encodings, readiness, and whole calls rolled back.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <random>

#include "quernhold/internal/digest/digest.h"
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

// Each case is one call that must fail whole. `series_error` says whether the error is a
// SeriesError naming the offending series; the call-level limits are not.
TEST_F(IngestTest, RefusalsBeforeAnythingIsWritten) {
  // The limits are small so a few samples trip them: at most 10 samples and 200 bytes per call,
  // with a window from one hour back to one minute ahead.
  Reopen({.Retention = 1h, .ClockSkew = 1min, .MaxBatchSamples = 10, .MaxBatchBytes = 200});
  const std::int64_t now = NowMs();
  // The window in milliseconds: cutoff = now - 3,600,000 and limit = now + 60,000. The cases below
  // put a sample at cutoff - 1 and at limit + 1, just outside it.
  const std::int64_t cutoff = now - 3'600'000, limit = now + 60'000;
  struct Case {
    const char* what;
    std::vector<Batch> batches;
    std::string err;  // empty: accepted
    bool series_error;
  };
  // "too many samples" holds 6 + 5 = 11 samples across two series, so the sample limit counts the
  // whole call, not each batch.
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
  // The rejected counter goes up once per refused call, so after this loop it equals the number of
  // cases.
  for (const Case& c : cases) {
    Error err = Ingest(c.batches);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Text(), c.err) << c.what;
    EXPECT_EQ(As<SeriesError>(err) != nullptr, c.series_error) << c.what;
  }
  // No refusal left a series row or a label value behind.
  EXPECT_EQ(Count("select count(*) from series"), 0);
  EXPECT_EQ(Count("select count(*) from label_values"), 0);
  EXPECT_EQ(engine_->state()->rejected.load(), cases.size());
  // The window's edges are inside it; an empty kind is a gauge.
  ASSERT_FALSE(Ingest(Make("a", {{cutoff, 1}, {limit, 2}})));
  // The series was made with no kind given, and it is stored as a gauge.
  EXPECT_EQ(*Blob("select kind from series"), "gauge");
  // A call with no batches succeeds and writes nothing, so ingested stays at the 2 samples of the
  // previous call.
  ASSERT_FALSE(Ingest(std::vector<Batch>{}));
  EXPECT_EQ(engine_->state()->ingested.load(), 2u);
}

// Two batches give six samples. Time t+10 comes twice (1, then 11) and t+20 comes twice (2, then
// 22), so the head keeps four samples, each with the value given last.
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
  // ingested counts the 4 samples left after repeated times fold, not the 6 given.
  EXPECT_EQ(engine_->state()->ingested.load(), 4u);
  // A time already in the head takes the new value.
  ASSERT_FALSE(Ingest(Make("s", {{t + 20, -1}, {t + 50, 5}})));
  head = Head(id);
  ASSERT_EQ(head.size(), 5u);
  EXPECT_EQ(head[1].Value, -1);
  // Two successful calls touched the series, so version is 2. max_seen_ts, next_gc_ts, head_start
  // and head_end follow the newest and oldest samples in the head.
  EXPECT_EQ(Count("select version from series_state"), 2);
  EXPECT_EQ(Count("select max_seen_ts from series_state"), t + 50);
  EXPECT_EQ(Count("select next_gc_ts from series_state"), t + 10);
  EXPECT_EQ(Count("select head_start from series_state"), t + 10);
  EXPECT_EQ(Count("select head_end from series_state"), t + 50);
}

// sealed_before is set by hand to t+100. A call holding t+99 fails whole, with the "ingest
// metrics:" prefix that the refusals made before writing lack. A sample at exactly t+100 is
// accepted, so the frontier itself is open to writes.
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

// The same writes are checked once with no Lateness and once with 60,000 ms. The first call leaves
// two chunks, and the second adds samples from t + 300,000 on. The first chunk's stored bytes must
// not change when the head grows to three chunks and 550 samples.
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

// Heads written a scrape at a time hold exactly the bytes of their samples
// encoded afresh, whichever path wrote them: the append path past 240
// samples, the merge path before, a chunk filling up and a new one
// starting, and a sample that replaces one already in the head.
TEST_F(IngestTest, ScrapedHeadsHoldFreshEncodings) {
  // The reference encoding comes from a codec made here, apart from the store's.
  auto fresh = codec::Codec::New();
  ASSERT_TRUE(fresh);
  // A fixed seed makes every run, and so the digest at the end, repeatable.
  std::mt19937_64 rng(11);
  // The start is two hours back. 300 calls 15,000 ms apart span 4,485,000 ms, so every sample
  // stays before now.
  const std::int64_t t0 = NowMs() - 7'200'000;
  constexpr int kSeries = 6;
  std::vector<double> value(kSeries, 100);
  std::vector<std::int64_t> ids(kSeries, 0);
  for (int call = 0; call < 300; ++call) {
    std::vector<Batch> batches;
    for (int k = 0; k < kSeries; ++k) {
      // Series 3 alone has its time moved by -20 to +20 ms (rng() % 41 - 20).
      const std::int64_t at = t0 + call * 15'000 + (k == 3 ? static_cast<std::int64_t>(rng() % 41) - 20 : 0);
      double& v = value[static_cast<std::size_t>(k)];
      switch (k) {
        case 0: break;                                                                   // constant
        // This adds 0 to 9.99 and rounds the result to hundredths.
        case 1: v = std::round((v + static_cast<double>(rng() % 1000) / 100) * 100) / 100; break;  // cents
        case 2: v += static_cast<double>(rng() % 40); break;                             // integers
        case 3: v += static_cast<double>(rng() % 3 == 0 ? 300 : rng() % 4); break;       // jittered
        // This adds at most 1023 · 2^-30, a very small step.
        case 4: v += std::ldexp(static_cast<double>(rng() % 1024), -30); break;          // slow float
        // Any 64 random bits read as a double, which may give NaN or an infinity.
        default: v = std::bit_cast<double>(rng()); break;                              // noise
      }
      std::vector<Sample> samples{{at, v}};
      // Now and then a second sample that rewrites the one before it.
      if (call % 37 == 36) samples.insert(samples.begin(), {at - 15'000, v - 1});
      batches.push_back(Make("scrape", samples, {{"k", std::to_string(k)}}));
    }
    // All six series go in one call, which must succeed.
    ASSERT_FALSE(Ingest(batches)) << call;
    for (int k = 0; k < kSeries; ++k) {
      std::int64_t& id = ids[static_cast<std::size_t>(k)];
      // A series' id is only known after its first write, so it is looked up once and kept.
      if (id == 0) id = ID("scrape", {{"k", std::to_string(k)}});
      const auto head = Head(id);
      // The expected tail is the current head's samples encoded from nothing. The stored tail must
      // match it byte for byte after every call.
      auto want = encodeHeadAfter(ctx_, **fresh, id, {}, head, kHardHeadBounds);
      ASSERT_TRUE(want);
      ASSERT_EQ(Blob("select tail from series_state where series_id=" + std::to_string(id)), *want)
          << "series " << k << " after call " << call;
    }
  }
  // The six tails are joined in the order of ids and digested. Any change to the bytes of any head
  // changes this pinned value.
  std::string tails;
  for (std::int64_t id : ids) tails += *Blob("select tail from series_state where series_id=" + std::to_string(id));
  EXPECT_EQ(internal::digest::Hex(internal::digest::Sum(tails)),
            "e851be3f9beb191a1f5ae981ba55b40b4ebbbbb84afcef11b98fd9d41e78115e");
}

// 240 samples 1,000 ms apart end at t+239,000, with only 239 samples before that newest one, so
// the series is not ready. One more sample at t+240,000 puts 240 before the newest, and the series
// becomes ready.
TEST_F(IngestTest, ReadinessAtItsBoundary) {
  const std::int64_t t = NowMs() - 3'600'000;
  ASSERT_FALSE(Ingest(Make("s", Spaced(t, 1000, 240))));
  const std::int64_t id = ID("s");
  EXPECT_EQ(Ready(id), 0) << "the newest sample is not before the limit";
  ASSERT_FALSE(Ingest(Make("s", {{t + 240'000, 1}})));
  EXPECT_EQ(Ready(id), 1);

  // With Lateness, samples within it of the newest do not count.
  Reopen({.Lateness = 10'000ms});
  // 251 samples end at t+250,000. With 10,000 ms of Lateness the bound is t+240,000, and t …
  // t+239,000 are 240 samples before it, so the series is ready.
  ASSERT_FALSE(Ingest(Make("late", Spaced(t, 1000, 251))));
  EXPECT_EQ(Ready(ID("late")), 1);  // 240 samples before 250,000 - 10,000
  // 250 samples end at t+249,000, giving a bound of t+239,000 with only 239 samples before it, so
  // the series is not ready.
  ASSERT_FALSE(Ingest(Make("later", Spaced(t, 1000, 250))));
  EXPECT_EQ(Ready(ID("later")), 0);
}

// The head limit is 100 samples and "full" is filled to exactly 100. The next call both registers
// a new series and adds one sample to "full". That pushes "full" past its limit, and the whole
// call, registration included, is undone.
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
  // Series count, store_state's series_count, label values and full's version all stay as the
  // first call left them.
  EXPECT_EQ(Count("select count(*) from series"), 1);
  EXPECT_EQ(Count("select series_count from store_state"), 1);
  EXPECT_EQ(Count("select count(*) from label_values"), 1);
  EXPECT_EQ(Count("select version from series_state"), version);
  // The rolled-back registration left nothing in memory either.
  ASSERT_FALSE(Ingest(Make("a-new", Spaced(t, 1, 5), {{"x", "1"}})));
  // The earlier registration was undone, so this write registers the series afresh, and its head
  // holds exactly the 5 samples sent.
  EXPECT_EQ(Head(ID("a-new", {{"x", "1"}})).size(), 5u);
}

// failed_at and failure_reason are set by hand to suspend the series. The refusal ends with the
// stored reason and matches ErrSuspended.
TEST_F(IngestTest, SuspendedSeriesRefusesWithItsReason) {
  ASSERT_FALSE(Ingest(Make("s", Spaced(NowMs(), 1, 1))));
  Exec("update series_state set failed_at=1, failure_reason='read head: broken'");
  Error err = Ingest(Make("s", Spaced(NowMs() + 1, 1, 1)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "ingest metrics: series s: metrics maintenance is suspended for this series: read head: broken");
  EXPECT_TRUE(Is(err, ErrSuspended));
}

// Both series are written in one call. Then bad's stored tail has its eighth byte replaced with
// 0xee, so its next write fails the head checksum while good still writes.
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
