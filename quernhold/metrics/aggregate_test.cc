// Aggregates: request checks, buckets and their bounds, each operation over
// gauges and counters (resets, NaN, infinities, signed zeros), summaries
// against decoding, output limits, grouping, and exact sums against GMP.
#include <gmp.h>
#include <mpfr.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "quernhold/metrics/aggregate.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/exact_oracle_test_util.h"
#include "quernhold/metrics/metrics_test_util.h"
#include "quernhold/metrics/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;

// Values the fold refuses as input (NaN and the infinities) and the largest finite double, which
// is used to push an exact sum past the double range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// Each test's times are offsets from t0_, set one day before now, so bucket bounds and sample
// times can be written as small numbers.
class AggregateTest : public MetricsFixture {
 protected:
  void SetUp() override {
    MetricsFixture::SetUp();
    // 86,400,000 ms is one day; dividing by 1000 and multiplying back drops the milliseconds, so
    // t0_ falls on a whole second and bucket edges such as t0_ + 2000 stay on whole seconds.
    t0_ = (NowMs() - 86'400'000) / 1000 * 1000;
  }
  // Every request goes through the engine with the fixture's context, so the checks, the fetch and
  // the fold all run as they do for a caller.
  Result<std::vector<AggregateResult>> Agg(AggregateRange a) { return engine_->Aggregate(ctx_, std::move(a)); }
  // One series' buckets over [t0 + from, t0 + to).
  std::vector<AggregateBucket> Buckets(const std::string& name, const std::string& op, std::int64_t width,
                                       std::int64_t from, std::int64_t to) {
    // The width is taken in milliseconds and turned into a duration. From and To are offsets from
    // t0_, with To exclusive.
    auto got = Agg({.Range = {.Name = name, .From = t0_ + from, .To = t0_ + to},
                    .Width = std::chrono::milliseconds(width),
                    .Op = op});
    // A failed request is recorded here and gives an empty vector. A request that matched no
    // series also gives an empty vector.
    EXPECT_TRUE(got) << got.error().Text();
    if (!got || got->empty()) return {};
    EXPECT_EQ(got->size(), 1u);
    return (*got)[0].Buckets;
  }
  // Samples at t0 + offsets.
  std::vector<Sample> At(std::initializer_list<std::pair<std::int64_t, double>> points) {
    // Each offset is shifted by t0_, so At({{0, 5}}) gives one sample at t0_ with value 5.
    std::vector<Sample> out;
    for (auto [t, v] : points) out.push_back({t0_ + t, v});
    return out;
  }
  std::int64_t t0_ = 0;
};

// Each malformed request must fail with the same text from Aggregate and from ExplainAggregate, so
// the plan runs the same checks as the fold. The last line shows that a well-formed request over a
// series that holds no data is not an error.
TEST_F(AggregateTest, RequestsAreCheckedBeforeAnyRead) {
  const Range r{.Name = "s"};
  std::vector<std::string> many;
  // 129 label names, one past the limit of 128 that the last grouping case hits.
  for (int i = 0; i < 129; ++i) many.push_back("l" + std::to_string(i));
  struct Case {
    AggregateRange a;
    const char* text;
  };
  // In order, the cases are: a zero width, a negative width, a width that is not a whole
  // millisecond (1.5 ms), an operation name in the wrong case, By and Without both set (even when
  // empty), the reserved name label, an empty label, too many labels, and a range that selects
  // nothing.
  const Case cases[] = {
      {{.Range = r, .Width = 0ms, .Op = "sum"}, "aggregate bucket width"},
      {{.Range = r, .Width = -1ms, .Op = "sum"}, "aggregate bucket width"},
      {{.Range = r, .Width = 1500us, .Op = "sum"}, "aggregate bucket width"},
      {{.Range = r, .Width = 1ms, .Op = "Sum"}, "aggregate operation"},
      {{.Range = r, .Width = 1ms, .Op = "sum", .By = std::vector<std::string>{}, .Without = std::vector<std::string>{}},
       "an aggregate groups by labels or without them, not both"},
      {{.Range = r, .Width = 1ms, .Op = "sum", .By = std::vector<std::string>{"__name__"}},
       "group by label \"__name__\""},
      {{.Range = r, .Width = 1ms, .Op = "sum", .Without = std::vector<std::string>{""}}, "group by label \"\""},
      {{.Range = r, .Width = 1ms, .Op = "sum", .By = many}, "a grouping of more than 128 labels"},
      {{.Range = {}, .Width = 1ms, .Op = "sum"}, "a range names a series, a label to match, or a OneOf or a Prefix"},
  };
  for (const Case& c : cases) {
    auto got = Agg(c.a);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), std::string("invalid metrics request: ") + c.text);
    // The plan must be refused with exactly the text the aggregate gave.
    auto plan = engine_->ExplainAggregate(ctx_, c.a);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Text(), got.error().Text());
  }
  EXPECT_TRUE(Agg({.Range = r, .Width = 1ms, .Op = "count"}));
}

// Width 2000 from offset 1000 gives edges at 1000, 3000, 5000, 7000, 9000 and the cut end 10,500.
// Only three buckets come back, so buckets without samples are left out. In the first bucket the
// rise is 1 over 2000 ms, giving 0.5 per second. In the last bucket the rise is 3 over the 1500 ms
// left before To, giving 2.0, so rate divides by the bucket's own span and not by the width.
TEST_F(AggregateTest, BucketsAlignOnTheStartAndTheLastIsCutAtTheEnd) {
  ASSERT_FALSE(Ingest(Make("c", At({{1000, 0}, {2999, 1}, {3000, 2}, {9000, 3}, {10'499, 6}, {10'500, 100}}),
                           {}, "counter")));
  const auto b = Buckets("c", "rate", 2000, 1000, 10'500);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], (AggregateBucket{t0_ + 1000, t0_ + 3000, 2, 0, 0.5}));  // 1 in 2 s
  EXPECT_EQ(b[1].From, t0_ + 3000);
  EXPECT_EQ(b[1].To, t0_ + 5000);
  EXPECT_EQ(b[1].Count, 1);
  EXPECT_EQ(b[2], (AggregateBucket{t0_ + 9000, t0_ + 10'500, 2, 0, 2.0}));  // 3 in 1.5 s, the sample at 10,500 out
}

// With 24 h retention the cutoff is one day before now, and t0_ is set 1.5 s earlier. The bucket
// [t0_, t0_ + 2000) starts before the cutoff, so it is marked Partial. The bucket [t0_ + 2000, t0_
// + 4000) holds the samples at 2000 and 3500 and lies wholly after the cutoff. Nothing falls after
// 4000, so no further buckets come back.
TEST_F(AggregateTest, BucketsBeforeTheRetentionCutoffArePartial) {
  Reopen({.Retention = 24h});
  const std::int64_t cutoff = NowMs() - 86'400'000;
  t0_ = cutoff - 1500;  // the range starts 1.5 s before the cutoff
  ASSERT_FALSE(Ingest(Make("g", At({{1500, 1}, {2000, 2}, {3500, 3}}))));
  const auto b = Buckets("g", "count", 2000, 0, 9500);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].From, t0_);
  EXPECT_TRUE(b[0].Partial);
  EXPECT_EQ(b[0].Count, 1);
  EXPECT_FALSE(b[1].Partial);
  EXPECT_EQ(b[1].Count, 2);
}

// In bucket [0, 10,000) the rise 5→7 adds 2. The fall 7→2 is a reset and adds the new value 2
// whole. The rise 2→4 adds 2, for a total of 6 with one reset. The step from 4 at 3000 to 10 at
// 10,000 crosses a bucket edge and is not counted, so the second bucket holds only 10→11. The rate
// is 6 over 10 s, giving 0.6. The count operation reports no resets on the same counter.
TEST_F(AggregateTest, CounterIncreaseAndRateCountResetsInsideBucketsOnly) {
  ASSERT_FALSE(Ingest(Make("c", At({{0, 5}, {1000, 7}, {2000, 2}, {3000, 4}, {10'000, 10}, {11'000, 11}}), {},
                           "counter")));
  const auto inc = Buckets("c", "increase", 10'000, 0, 20'000);
  ASSERT_EQ(inc.size(), 2u);
  EXPECT_EQ(inc[0].Value, 6);
  EXPECT_EQ(inc[0].Resets, 1);
  EXPECT_EQ(inc[1].Value, 1);  // not the step from 4 to 10 across the buckets
  const auto rate = Buckets("c", "rate", 10'000, 0, 20'000);
  EXPECT_EQ(rate[0].Value, 0.6);
  EXPECT_EQ(rate[0].Resets, 1);
  EXPECT_EQ(Buckets("c", "count", 10'000, 0, 20'000)[0].Resets, 0);
}

// For the gauge values 3, 1 and 8: avg is 12/3 = 4, delta is the last value less the first (8 − 3
// = 5), and the other operations are as their names say. increase and rate are refused on a gauge,
// and delta is refused on a counter.
TEST_F(AggregateTest, EachOperationSuitsItsKinds) {
  ASSERT_FALSE(Ingest(Make("g", At({{0, 3}, {10, 1}, {20, 8}}))));
  ASSERT_FALSE(Ingest(Make("c", At({{0, 3}}), {}, "counter")));
  const std::pair<const char*, double> gauge[] = {{"avg", 4}, {"count", 3}, {"delta", 5}, {"max", 8},
                                                  {"min", 1}, {"sum", 12}};
  for (auto [op, want] : gauge) EXPECT_EQ(Buckets("g", op, 1000, 0, 1000)[0].Value, want) << op;
  // The range [10, 11) holds only the sample of value 1, whose first and last values are the same,
  // so delta is 0.
  EXPECT_EQ(Buckets("g", "delta", 1000, 10, 11)[0].Value, 0);  // one sample
  for (const char* op : {"increase", "rate"}) {
    auto got = Agg({.Range = {.Name = "g", .From = t0_}, .Width = 1s, .Op = op});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), std::string("invalid metrics request: ") + op + " requires a counter series");
  }
  auto delta = Agg({.Range = {.Name = "c", .From = t0_}, .Width = 1s, .Op = "delta"});
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().Text(), "invalid metrics request: delta requires a gauge series; a counter's is its increase");
}

TEST_F(AggregateTest, ExactSumsRoundOnce) {
  std::vector<Sample> tenths;
  for (int i = 0; i < 10; ++i) tenths.push_back({t0_ + i, 0.1});
  ASSERT_FALSE(Ingest(Make("tenths", tenths)));
  EXPECT_EQ(Buckets("tenths", "sum", 1000, 0, 1000)[0].Value, 1.0);
  EXPECT_EQ(Buckets("tenths", "avg", 1000, 0, 1000)[0].Value, 0.1);
  // Over all four samples, max + max − max + max is 2·max, which no double holds. The result is
  // infinity with Overflow set. Over the first three samples the exact sum is max, so the
  // intermediate 2·max never overflows.
  ASSERT_FALSE(Ingest(Make("big", At({{0, kMax}, {1, kMax}, {2, -kMax}, {3, kMax}}))));
  const auto sum = Buckets("big", "sum", 1000, 0, 1000);
  EXPECT_EQ(sum[0].Value, kInf);
  EXPECT_TRUE(sum[0].Overflow);
  const auto cancelled = Buckets("big", "sum", 1000, 0, 3);
  EXPECT_EQ(cancelled[0].Value, kMax);  // max + max - max: exact, no overflow on the way
  EXPECT_FALSE(cancelled[0].Overflow);
  // The average of the four is 2·max / 4 = max / 2, which is finite even though the sum is not.
  const auto avg = Buckets("big", "avg", 1000, 0, 1000);
  EXPECT_EQ(avg[0].Value, kMax / 2);
  const auto max = Buckets("big", "max", 1000, 0, 1000);
  EXPECT_EQ(max[0].Value, kMax);
  EXPECT_FALSE(max[0].Overflow);
}

// Among 0, −0 and 0, min gives −0 and max gives +0, so −0 ranks below +0. An exact sum of zeros
// rounds to +0, even when every input is −0. max of a lone −0 is that −0.
TEST_F(AggregateTest, SignedZerosMeetAsTheirOrderSays) {
  ASSERT_FALSE(Ingest(Make("z", At({{0, 0.0}, {1, -0.0}, {2, 0.0}}))));
  EXPECT_TRUE(std::signbit(Buckets("z", "min", 1000, 0, 1000)[0].Value));
  EXPECT_FALSE(std::signbit(Buckets("z", "max", 1000, 0, 1000)[0].Value));
  EXPECT_FALSE(std::signbit(Buckets("z", "sum", 1000, 0, 1000)[0].Value));
  ASSERT_FALSE(Ingest(Make("n", At({{0, -0.0}}))));
  EXPECT_FALSE(std::signbit(Buckets("n", "sum", 1000, 0, 1000)[0].Value));
  EXPECT_TRUE(std::signbit(Buckets("n", "max", 1000, 0, 1000)[0].Value));
}

// The NaN at offset 5 makes every gauge operation fail, and the error names that sample's time.
// The error matches both the specific cause and ErrInvalidRequest. A −infinity fails the same way.
TEST_F(AggregateTest, NonfiniteAndNegativeInputsFailInRangeOnly) {
  ASSERT_FALSE(Ingest(Make("g", At({{0, 1}, {5, kNaN}, {9, 2}}))));
  ASSERT_FALSE(Ingest(Make("gi", At({{0, 1}, {5, -kInf}}))));
  for (const char* op : {"avg", "count", "delta", "max", "min", "sum"}) {
    auto got = Agg({.Range = {.Name = "g", .From = t0_, .To = t0_ + 10}, .Width = 1s, .Op = op});
    ASSERT_FALSE(got) << op;
    EXPECT_EQ(got.error().Text(), "aggregate sample at " + std::to_string(t0_ + 5) + ": nonfinite metrics aggregate input");
    EXPECT_TRUE(Is(got.error(), errNonfiniteAggregateInput));
    EXPECT_TRUE(Is(got.error(), ErrInvalidRequest));
    EXPECT_FALSE(Agg({.Range = {.Name = "gi", .From = t0_}, .Width = 1s, .Op = op})) << op;
  }
  // Starting the range at offset 6 leaves the NaN out, so the same series sums cleanly to 2.
  EXPECT_EQ(Buckets("g", "sum", 1000, 6, 10)[0].Value, 2);  // the NaN lies outside
  // Reopen gives each bad value a fresh store, so "c" holds only the two samples ingested just
  // after it. On a counter, NaN, +infinity and −1 are all refused as invalid counter input, even
  // by count and max, which on a gauge would only refuse nonfinite values.
  for (double bad : {kNaN, kInf, -1.0}) {
    Reopen();
    ASSERT_FALSE(Ingest(Make("c", At({{0, 1}, {5, bad}}), {}, "counter")));
    for (const char* op : {"increase", "count", "max"}) {
      auto got = Agg({.Range = {.Name = "c", .From = t0_}, .Width = 1s, .Op = op});
      ASSERT_FALSE(got) << bad;
      EXPECT_EQ(got.error().Text(), "aggregate sample at " + std::to_string(t0_ + 5) + ": invalid counter aggregate input");
      EXPECT_TRUE(Is(got.error(), errInvalidCounterInput));
    }
  }
  // Negative zero is a counter value like zero.
  ASSERT_FALSE(Ingest(Make("z", At({{0, -0.0}, {5, 1}}), {}, "counter")));
  // The counter rises from −0 to 1, giving an increase of 1.
  EXPECT_EQ(Buckets("z", "increase", 1000, 0, 1000)[0].Value, 1);
}

// Sealed data at 15 s for four hours, summaries against decoding.
class SummarizedTest : public AggregateTest {
 protected:
  // The raised head limits let all 960 samples of each series be ingested as one batch. Maintain
  // then seals them, and the Groups checks assert that sealed blocks exist before any test runs.
  void SetUp() override {
    AggregateTest::SetUp();
    Reopen({.MaxHeadSamples = 10'000, .MaxHeadBytes = 1 << 20, .MaxBatchSamples = 10'000});
    std::mt19937_64 rng(5);
    double total = 0;
    for (int i = 0; i < 960; ++i) {
      // Gauge values are whole tenths from 0 to 99.9.
      gauge_.push_back({t0_ + i * 15'000, static_cast<double>(rng() % 1000) / 10});
      // The counter rises by 0 to 49 each step and drops to 1 at indices 299, 599 and 899, so its
      // resets fall inside the data.
      total = (i % 300 == 299) ? 1 : total + static_cast<double>(rng() % 50);  // resets now and then
      counter_.push_back({t0_ + i * 15'000, total});
    }
    ASSERT_FALSE(Ingest({Make("g", gauge_), Make("c", counter_, {}, "counter")}));
    Maintain();
    ASSERT_FALSE(Groups(ID("g")).empty());
    ASSERT_FALSE(Groups(ID("c")).empty());
  }
  std::vector<Sample> gauge_, counter_;
};

// Summaries answer whole blocks exactly as decoding their samples does: the
// same samples kept in a head (series "g2" and "c2") fold to the same bits.
TEST_F(SummarizedTest, BlocksInsideOneBucketAreAnsweredFromSummariesAndAgree) {
  // "g2" and "c2" get the same samples but stay unsealed, so their buckets are found by decoding
  // and act as the reference.
  ASSERT_FALSE(Ingest({Make("g2", gauge_), Make("c2", counter_, {}, "counter")}));
  const std::int64_t day = 86'400'000;
  for (std::string op : {"sum", "avg", "count", "min", "max", "delta", "increase", "rate"}) {
    const bool counter = op == "increase" || op == "rate";
    const std::string sealed = counter ? "c" : "g", head = counter ? "c2" : "g2";
    const AggregateRange hourly{.Range = {.Name = sealed, .From = t0_, .To = t0_ + day}, .Width = 1h, .Op = op};
    auto whole = Agg(hourly);
    auto plan = engine_->ExplainAggregate(ctx_, hourly);
    AggregateRange fine = hourly;
    fine.Width = 5min;
    auto cut = engine_->ExplainAggregate(ctx_, fine);
    AggregateRange unsealed = hourly;
    unsealed.Range.Name = head;
    auto decoded = Agg(unsealed);
    ASSERT_TRUE(whole && plan && cut && decoded) << op;
    // The expected numbers are three blocks of 240 samples (one hour at 15 s each) answered whole
    // from summaries, and the remaining 240 samples decoded.
    EXPECT_EQ(plan->Summarized, 3) << op;  // a day-wide bucket holds every sealed block whole
    EXPECT_EQ(plan->Decoded, 960 - 3 * 240) << op;
    // The plan's bytes are below those of reading the whole range, which shows the bodies of
    // summarized blocks are left unread.
    EXPECT_LT(plan->Bytes, engine_->ExplainRead(ctx_, hourly.Range)->Bytes) << op;  // summarized bodies are not fetched
    EXPECT_EQ(cut->Summarized, 0) << op;  // 5-minute buckets cut every block
    EXPECT_EQ(cut->Decoded, 960) << op;
    const auto& w = (*whole)[0].Buckets;
    const auto& d = (*decoded)[0].Buckets;
    ASSERT_EQ(w.size(), 4u) << op;
    ASSERT_EQ(d.size(), 4u) << op;
    for (std::size_t i = 0; i < 4; ++i) {
      // Values are compared as bits, so a summary must give exactly the decoded result, down to
      // the sign of zero.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(w[i].Value), std::bit_cast<std::uint64_t>(d[i].Value)) << op << " " << i;
      EXPECT_EQ(w[i].Count, 240) << op;
      EXPECT_EQ(w[i].Resets, d[i].Resets) << op;
      EXPECT_EQ(w[i].From, d[i].From);
    }
  }
}

// Sealed blocks cut by 5-minute buckets are folded a bucket's run at a time:
// a bad value inside a run still fails at its own time, one outside the range
// does not, and the runs give what the same samples give one by one in a head.
TEST_F(SummarizedTest, SealedRunsFailAtTheirBadValueAndAgreeWithTheHead) {
  // Sample 250 of the gauge is NaN. On the counter, sample 301 is negative, sample 302 is −0
  // (which is accepted), and sample 420 is infinite.
  std::vector<Sample> g = gauge_, c = counter_;
  g[250].Value = kNaN;
  c[301].Value = -1;
  c[302].Value = -0.0;  // a counter may go to negative zero
  c[420].Value = kInf;
  ASSERT_FALSE(Ingest({Make("gbad", g), Make("cbad", c, {}, "counter")}));
  Maintain();
  ASSERT_FALSE(Groups(ID("gbad")).empty());
  ASSERT_FALSE(Groups(ID("cbad")).empty());
  const std::int64_t end = t0_ + 960 * 15'000;
  struct Case {
    std::string name, op;
    std::int64_t from;  // sample index
    std::string fails;  // the sample index and cause, or empty
  };
  // In each case, the range starts at sample from and runs to the end. The expected failure is the
  // first unfit sample at or after from, and a range that starts after it succeeds. For example,
  // count from 302 passes the −0 and fails at 420, and rate from 421 meets no unfit value.
  const Case cases[] = {
      {"gbad", "sum", 0, "250 nonfinite metrics aggregate input"},
      {"gbad", "max", 0, "250 nonfinite metrics aggregate input"},
      {"gbad", "sum", 251, ""},
      {"cbad", "increase", 0, "301 invalid counter aggregate input"},
      {"cbad", "count", 302, "420 invalid counter aggregate input"},
      {"cbad", "rate", 421, ""},
  };
  for (const Case& k : cases) {
    auto got = Agg({.Range = {.Name = k.name, .From = t0_ + k.from * 15'000, .To = end}, .Width = 5min, .Op = k.op});
    if (!k.fails.empty()) {
      ASSERT_FALSE(got) << k.name << " " << k.op;
      const std::size_t space = k.fails.find(' ');
      // The index before the space is turned back into a time; for example, "250 …" gives t0_ +
      // 250 · 15,000.
      const std::int64_t at = t0_ + std::stoll(k.fails.substr(0, space)) * 15'000;
      EXPECT_EQ(got.error().Text(), "aggregate sample at " + std::to_string(at) + ": " + k.fails.substr(space + 1));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // The same samples, unsealed, in a head.
    const std::vector<Sample>& from = k.name == "gbad" ? g : c;
    const std::string head = k.name + "_head";
    // The head copy holds only the samples from the range's start on, with the same kind as the
    // sealed series.
    ASSERT_FALSE(Ingest(Make(head, std::vector<Sample>(from.begin() + k.from, from.end()), {},
                             k.name == "gbad" ? "gauge" : "counter")));
    auto want = Agg({.Range = {.Name = head, .From = t0_ + k.from * 15'000, .To = end}, .Width = 5min, .Op = k.op});
    ASSERT_TRUE(want) << want.error().Text();
    const auto& a = (*got)[0].Buckets;
    const auto& b = (*want)[0].Buckets;
    ASSERT_EQ(a.size(), b.size()) << k.name;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Sealed runs and one-at-a-time head folds must agree bit for bit, with the same counts and
      // resets.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i].Value), std::bit_cast<std::uint64_t>(b[i].Value)) << k.op << " " << i;
      EXPECT_EQ(a[i].Count, b[i].Count);
      EXPECT_EQ(a[i].Resets, b[i].Resets);
      EXPECT_EQ(a[i].From, b[i].From);
    }
  }
}

TEST_F(AggregateTest, OutputBucketsAreBoundedPerSeriesOrPerGroup) {
  // Three series of one name, one for each host, each spaced 1000 ms apart four times, give 3 × 4
  // = 12 one-second buckets over the range.
  for (const char* h : {"a", "b", "c"}) ASSERT_FALSE(Ingest(Make("g", Spaced(t0_, 1000, 4), {{"host", h}})));
  const Range r{.Name = "g", .From = t0_, .To = t0_ + 4000};
  // The seventh field of the range holds its limits. OutputSamples here caps the buckets returned
  // across all series.
  EXPECT_TRUE(Agg({.Range = {r.Name, {}, {}, {}, r.From, r.To, {.OutputSamples = 12}}, .Width = 1s, .Op = "sum"}));
  // With a cap of 11, the twelfth bucket exceeds it, and the error gives both numbers.
  auto over = Agg({.Range = {r.Name, {}, {}, {}, r.From, r.To, {.OutputSamples = 11}}, .Width = 1s, .Op = "sum"});
  ASSERT_FALSE(over);
  const LimitError* le = As<LimitError>(over.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Text(), "metrics resource limit: output buckets: 12 past 11");
  // Grouped, one bucket per group however many series join it.
  auto grouped = Agg({.Range = {r.Name, {}, {}, {}, r.From, r.To, {.OutputSamples = 4}},
                      .Width = 1s,
                      .Op = "sum",
                      .By = std::vector<std::string>{}});
  ASSERT_TRUE(grouped) << grouped.error().Text();
  ASSERT_EQ(grouped->size(), 1u);
  EXPECT_EQ((*grouped)[0].Buckets.size(), 4u);
  EXPECT_EQ((*grouped)[0].Buckets[0].Value, 3);
  EXPECT_FALSE(Agg({.Range = {r.Name, {}, {}, {}, r.From, r.To, {.OutputSamples = 3}},
                    .Width = 1s,
                    .Op = "sum",
                    .By = std::vector<std::string>{}}));
}

TEST_F(AggregateTest, GroupsByOrWithoutLabels) {
  // Four series: host b in dc x with values 1 and 3, host a in dc x with 2, host c in dc y with 4,
  // and a series of another name that the range leaves out.
  ASSERT_FALSE(Ingest(Make("g", At({{0, 1}, {10, 3}}), {{"host", "b"}, {"dc", "x"}})));
  ASSERT_FALSE(Ingest(Make("g", At({{0, 2}}), {{"host", "a"}, {"dc", "x"}})));
  ASSERT_FALSE(Ingest(Make("g", At({{0, 4}}), {{"host", "c"}, {"dc", "y"}})));
  ASSERT_FALSE(Ingest(Make("other", At({{0, 100}}), {{"host", "a"}, {"dc", "x"}})));
  auto run = [&](std::optional<std::vector<std::string>> by, std::optional<std::vector<std::string>> without,
                 const char* op = "sum") {
    auto got = Agg({.Range = {.Name = "g", .From = t0_, .To = t0_ + 1000}, .Width = 1s, .Op = op, .By = by, .Without = without});
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::string> out;
    for (const AggregateResult& r : *got)
      out.push_back(r.Series.String() + "=" + std::to_string(r.Buckets[0].Value));
    return out;
  };
  // Grouped by nothing, one group sums all of g's samples: 1 + 3 + 2 + 4 = 10.
  EXPECT_EQ(run(std::vector<std::string>{}, std::nullopt), std::vector<std::string>{"g=10.000000"});
  // By dc, group x sums 1 + 3 + 2 = 6 and group y gives 4. Without host produces the same groups.
  EXPECT_EQ(run(std::vector<std::string>{"dc"}, std::nullopt),
            (std::vector<std::string>{"g{dc=\"x\"}=6.000000", "g{dc=\"y\"}=4.000000"}));
  EXPECT_EQ(run(std::nullopt, std::vector<std::string>{"host"}),
            (std::vector<std::string>{"g{dc=\"x\"}=6.000000", "g{dc=\"y\"}=4.000000"}));
  // Without nothing keeps every label, so each series forms its own group. The groups come out in
  // label order, host a before host b.
  EXPECT_EQ(run(std::nullopt, std::vector<std::string>{}),
            (std::vector<std::string>{"g{dc=\"x\",host=\"a\"}=2.000000", "g{dc=\"x\",host=\"b\"}=4.000000",
                                      "g{dc=\"y\",host=\"c\"}=4.000000"}));
  // The avg of group x over its three samples is (1 + 3 + 2) / 3 = 2, and its max is 3.
  EXPECT_EQ(run(std::vector<std::string>{"dc"}, std::nullopt, "avg"),
            (std::vector<std::string>{"g{dc=\"x\"}=2.000000", "g{dc=\"y\"}=4.000000"}));
  EXPECT_EQ(run(std::vector<std::string>{"dc"}, std::nullopt, "max"),
            (std::vector<std::string>{"g{dc=\"x\"}=3.000000", "g{dc=\"y\"}=4.000000"}));
  // Ungrouped: one result per series in ascending id.
  EXPECT_EQ(run(std::nullopt, std::nullopt),
            (std::vector<std::string>{"g{dc=\"x\",host=\"b\"}=4.000000", "g{dc=\"x\",host=\"a\"}=2.000000",
                                      "g{dc=\"y\",host=\"c\"}=4.000000"}));
}

using oracle::UnitsMpz;

// Rounds the exact quotient num/den to a double using the oracle's own rounding. The test checks
// the fold against this.
double Rounded(const mpz_t num, unsigned long den) { return oracle::RoundedUnits(num, den); }

// Sums, averages and counter increases of values chosen to cancel, to span
// every exponent and to sit on rounding ties, sealed and in the head, against
// GMP's exact arithmetic.
TEST_F(AggregateTest, ExactSumsAgreeWithGmpOnAdversarialValues) {
  // The raised head limits let the 2000-sample batch be ingested whole before it is sealed.
  Reopen({.MaxHeadSamples = 10'000, .MaxHeadBytes = 1 << 20, .MaxBatchSamples = 10'000});
  std::mt19937_64 rng(77);
  const int n = 2000;
  std::vector<Sample> g, c;
  double up = 0;
  for (int i = 0; i < n; ++i) {
    double x;
    // The value kinds are: arbitrary bit patterns, scaled powers of two over a wide range of
    // exponents, the negation of the sample before it, subnormals, ±1e308, and multiples of 0.1.
    // Together they force cancellation, long carries and rounding ties.
    switch (i % 6) {
      case 0: x = std::bit_cast<double>(rng()); break;
      case 1: x = std::ldexp(1.0 + static_cast<double>(rng() % 1024) / 1024, static_cast<int>(rng() % 2000) - 1000); break;
      case 2: x = -g.back().Value; break;  // cancels the one before
      case 3: x = std::ldexp(1.0, -1074 + static_cast<int>(rng() % 60)); break;  // subnormal
      case 4: x = 1e308 * ((rng() & 1) ? 1 : -1); break;
      default: x = 0.1 * static_cast<double>(rng() % 100); break;
    }
    // Random bits can make NaN or an infinity, which the sum would refuse, so such a value is
    // replaced by 1.5.
    if (!std::isfinite(x)) x = 1.5;
    g.push_back({t0_ + i * 1000, x});
    // Every 97th sample the counter restarts at a random value, which is a reset whenever it lands
    // below the last value. Between restarts it rises by 0.5 plus a tiny term.
    up = (i % 97 == 0) ? std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 40)) : up + std::abs(x) * 1e-300 + 0.5;
    c.push_back({t0_ + i * 1000, up});
  }
  ASSERT_FALSE(Ingest({Make("g", g), Make("c", c, {}, "counter")}));
  Maintain();
  ASSERT_FALSE(Groups(ID("g")).empty());
  // At one sample per second, each 600 s bucket holds 600 samples. For 2000 samples, the last
  // bucket holds only 200.
  const std::int64_t width = 600'000;  // 600 samples a bucket: whole blocks and cut ones
  auto sums = Agg({.Range = {.Name = "g", .From = t0_}, .Width = std::chrono::milliseconds(width), .Op = "sum"});
  auto avgs = Agg({.Range = {.Name = "g", .From = t0_}, .Width = std::chrono::milliseconds(width), .Op = "avg"});
  auto incs = Agg({.Range = {.Name = "c", .From = t0_}, .Width = std::chrono::milliseconds(width), .Op = "increase"});
  auto rates = Agg({.Range = {.Name = "c", .From = t0_}, .Width = std::chrono::milliseconds(width), .Op = "rate"});
  ASSERT_TRUE(sums && avgs && incs && rates);
  auto plan = engine_->ExplainAggregate(ctx_, {.Range = {.Name = "g", .From = t0_}, .Width = std::chrono::milliseconds(width), .Op = "sum"});
  ASSERT_TRUE(plan);
  EXPECT_GT(plan->Summarized, 0);
  // Ceiling division: (2,000,000 + 599,999) / 600,000 = 4 buckets.
  const std::size_t buckets = (n * 1000 + width - 1) / width;
  ASSERT_EQ((*sums)[0].Buckets.size(), buckets);
  ASSERT_EQ((*incs)[0].Buckets.size(), buckets);
  mpz_t sum, inc, u, p, scaled;
  mpz_inits(sum, inc, u, p, scaled, nullptr);
  for (std::size_t b = 0; b < buckets; ++b) {
    mpz_set_ui(sum, 0);
    mpz_set_ui(inc, 0);
    std::int64_t resets = 0, count = 0;
    // The oracle works in exact integers. Each gauge value in the bucket is added to the sum. Each
    // counter sample after the bucket's first adds its rise from the sample before, or its whole
    // value after a fall, which is counted as a reset. So no step across a bucket edge is counted.
    for (int i = 0; i < n; ++i) {
      if (static_cast<std::size_t>(i * 1000 / width) != b) continue;
      UnitsMpz(g[i].Value, u);
      mpz_add(sum, sum, u);
      if (count > 0) {
        UnitsMpz(c[i].Value, u);
        if (c[i].Value < c[i - 1].Value) {
          mpz_add(inc, inc, u);
          ++resets;
        } else {
          UnitsMpz(c[i - 1].Value, p);
          mpz_add(inc, inc, u);
          mpz_sub(inc, inc, p);
        }
      }
      ++count;
    }
    const AggregateBucket& s = (*sums)[0].Buckets[b];
    EXPECT_EQ(s.Count, count);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(s.Value), std::bit_cast<std::uint64_t>(Rounded(sum, 1))) << b;
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*avgs)[0].Buckets[b].Value),
              std::bit_cast<std::uint64_t>(Rounded(sum, static_cast<unsigned long>(count))))
        << b;
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*incs)[0].Buckets[b].Value), std::bit_cast<std::uint64_t>(Rounded(inc, 1)))
        << b;
    EXPECT_EQ((*incs)[0].Buckets[b].Resets, resets) << b;
    const AggregateBucket& r = (*rates)[0].Buckets[b];
    // The rate is the increase per second over the bucket's own span in ms, scaled by 1000 before
    // the one rounding, so the oracle also rounds only once.
    mpz_mul_ui(scaled, inc, 1000);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.Value),
              std::bit_cast<std::uint64_t>(Rounded(scaled, static_cast<unsigned long>(r.To - r.From))))
        << b;
  }
  // The counter's sums in 20-sample buckets: every sealed block cut into
  // runs of non-negative values, each added in the pass that checks it.
  const std::int64_t narrow = 20'000;
  auto csums = Agg({.Range = {.Name = "c", .From = t0_}, .Width = std::chrono::milliseconds(narrow), .Op = "sum"});
  ASSERT_TRUE(csums) << csums.error().Text();
  ASSERT_EQ((*csums)[0].Buckets.size(), static_cast<std::size_t>(n * 1000 / narrow));
  for (std::size_t b = 0; b < (*csums)[0].Buckets.size(); ++b) {
    mpz_set_ui(sum, 0);
    // The counter values are non-negative and finite, so the sum of each run of 20 is checked
    // against their exact integer sum.
    for (int i = static_cast<int>(b) * 20; i < static_cast<int>(b + 1) * 20; ++i) {
      UnitsMpz(c[i].Value, u);
      mpz_add(sum, sum, u);
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*csums)[0].Buckets[b].Value), std::bit_cast<std::uint64_t>(Rounded(sum, 1)))
        << b;
  }
  mpz_clears(sum, inc, u, p, scaled, nullptr);
}

// A counter's run is taken as rising only when nothing in it (nor the
// value before it) is unfit and nothing falls; then adding it as a rise
// folds what the general fold does.
TEST(RisingRuns, AreFoundExactlyAndFoldAsTheGeneralFold) {
  // denorm_min is the smallest positive double. It checks that tiny positive values count as
  // rising from zero.
  const double sub = std::numeric_limits<double>::denorm_min();
  struct Case {
    double before;
    std::vector<double> xs;
    bool rising;
  } cases[] = {
      {1, {1, 1, 2, 3}, true},
      {0, {0, sub, 1e-300, 1, kMax}, true},
      {2, {1, 3}, false},                  // falls from the value before
      {1, {1, 5, 4, 6}, false},            // falls inside
      {1, {1, 2, 3, 2.5}, false},          // falls at the end
      {-0.0, {1, 2}, false},               // a sign bit before
      {0, {0, -0.0, 1}, false},            // a sign bit inside
      {1, {2, kInf}, false},               // an infinity
      {1, {2, kNaN, 3}, false},            // a NaN
      {kNaN, {2}, false},                  // a NaN before
      {5, {}, true},
  };
  for (const Case& k : cases) EXPECT_EQ(risingClean(k.before, k.xs), k.rising) << k.before << " " << k.xs.size();
  // Random rising runs after a first one, of any length, folded both ways.
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    bucketAccumulator general, rise;
    double v = std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 80) - 40);
    for (int run = 0; run < 3; ++run) {
      // Runs of 1 to 41 values. Each value adds 0, 1 or 2 times a power of two from 2^−40 to 2^39
      // to the value before, so a run never falls, though equal values can occur.
      std::vector<double> xs(rng() % 41 + 1);
      for (double& x : xs) x = v = v + std::ldexp(static_cast<double>(rng() % 3), static_cast<int>(rng() % 80) - 40);
      // For the first run the value before is taken as the run's own first value. After that it is
      // the accumulator's last value, as a rising run requires.
      ASSERT_TRUE(risingClean(rise.count == 0 ? xs.front() : rise.previousValue, xs));
      // The general fold on increase and the rise fold must leave the same count, no resets, the
      // same exact total and the same last value in bits.
      general.addValues(aggregateOp::increase, xs);
      rise.addRise(xs);
    }
    EXPECT_EQ(rise.count, general.count);
    EXPECT_EQ(rise.resets, 0);
    EXPECT_EQ(rise.exact.total(), general.exact.total());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(rise.previousValue), std::bit_cast<std::uint64_t>(general.previousValue));
  }
}

// One aggregate and one explain of it leave the query counter at 1, so the explain is not counted
// as a query.
TEST_F(AggregateTest, AggregatesCountAsQueries) {
  ASSERT_FALSE(Ingest(Make("g", At({{0, 1}}))));
  ASSERT_TRUE(Agg({.Range = {.Name = "g", .From = t0_}, .Width = 1s, .Op = "sum"}));
  ASSERT_TRUE(engine_->ExplainAggregate(ctx_, {.Range = {.Name = "g", .From = t0_}, .Width = 1s, .Op = "sum"}));
  EXPECT_EQ(engine_->state()->queried.load(), 1u);
}

}  // namespace
}  // namespace quernhold::metrics
