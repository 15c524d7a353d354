// A randomized model of the engine: ingest (in order, late, and over
// earlier samples), maintenance, retention, DropSeries, clock steps and
// reopening, with every series read back bit for bit against the model and
// aggregates checked exactly against GMP.
//
// CI runs a few seeds. For more, set QH_METRICS_MODEL_SEEDS (seeds 1 to N,
// e.g. QH_METRICS_MODEL_SEEDS=2000), or QH_METRICS_MODEL_SEED to rerun one
// seed that failed; QH_METRICS_MODEL_STEPS sets the steps of each seed.
#include <gmp.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/exact_oracle_test_util.h"
#include "quernhold/metrics/metrics_test_util.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;

// Ten minutes. The model's cutoff, and the generator's earliest sample time, are now minus this
// value.
constexpr std::int64_t kRetentionMs = 600'000;
// The farthest ahead of now that generated samples may go. IngestSome stops generating at now +
// kSkewMs.
constexpr std::int64_t kSkewMs = 600'000;

// An unset or empty variable gives the fallback. Text that strtoll cannot parse gives 0.
std::int64_t EnvInt(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// One series as the model sees it. Its samples map is the source of truth that reads and
// aggregates are compared against.
struct ModelSeries {
  std::string name;
  Labels labels;
  std::string kind;
  std::map<std::int64_t, double> samples;  // every sample given and not dropped
  // last is not cleared when the series is dropped. Later ingest for the series therefore still
  // starts after its old newest time.
  std::int64_t last = 0;                   // the newest time ever given
  double level = 0;                        // a counter's running value
};

// Exact bucket values in units of 2^-1074, as the engine folds them.
struct Expected {
  std::int64_t from = 0, to = 0, count = 0, resets = 0;
  double first = 0, previous = 0, minimum = 0, maximum = 0;
  mpz_t sum, inc, first_units, last_units;
  Expected() { mpz_inits(sum, inc, first_units, last_units, nullptr); }
  ~Expected() { mpz_clears(sum, inc, first_units, last_units, nullptr); }
  Expected(const Expected&) = delete;
  Expected& operator=(const Expected&) = delete;

  // The value is converted to exact units and added to sum. On a rise, inc grows by x minus the
  // previous value; on a drop, the full x is added and a reset is counted. For example, 5, 8, 3
  // gives inc 3 + 3 = 6, one reset, and sum 16.
  void Add(double x, mpz_t scratch) {
    oracle::UnitsMpz(x, scratch);
    mpz_add(sum, sum, scratch);
    if (count == 0) {
      minimum = maximum = x;
      mpz_set(first_units, scratch);
    } else {
      // Signed zeros are ordered here: min prefers -0 over +0, and max prefers +0 over -0, so a
      // bucket holding both zeros has a definite result.
      if (x < minimum || (x == 0 && minimum == 0 && std::signbit(x))) minimum = x;
      if (x > maximum || (x == 0 && maximum == 0 && !std::signbit(x))) maximum = x;
      if (x < previous) {
        mpz_add(inc, inc, scratch);
        ++resets;
      } else {
        mpz_add(inc, inc, scratch);
        mpz_sub(inc, inc, last_units);
      }
    }
    mpz_set(last_units, scratch);
    previous = x;
    ++count;
  }
};

class ModelTest : public MetricsFixture {
 protected:
  // Left empty so that RunSeed opens the store for each seed with that seed's options.
  void SetUp() override {}

  // Each seed closes the store and removes its directory, so it starts empty. Lateness is 20
  // seconds in one run of three, and the block span is one of three values. MaintenanceSeries is
  // between 1 and 4.
  void RunSeed(std::uint64_t seed, int steps) {
    rng_.seed(seed);
    CloseAll();
    std::filesystem::remove_all(StoreDir());
    // Blocks cut by span as well as by count, and heads kept behind the
    // newest sample, in some runs.
    const Duration spans[] = {0ms, 60'000ms, 300'000ms};
    const Duration lateness[] = {0ms, 0ms, 20'000ms};
    opts_ = {.Retention = std::chrono::milliseconds(kRetentionMs),
             .Lateness = lateness[Pick(3)],
             .ClockSkew = std::chrono::milliseconds(kSkewMs),
             .MaxBlockSpan = spans[Pick(3)],
             .MaxHeadSamples = 20'000,
             .MaxHeadBytes = 1 << 20,
             .MaintenanceSeries = 1 + static_cast<std::int64_t>(Pick(4))};
    Reopen(opts_);
    if (HasFatalFailure()) return;
    series_.clear();
    const char* names[] = {"m0", "m0", "m1", "m1", "m2", "m2"};
    const char* hosts[] = {"a", "b", "a", "b", "a", "c"};
    const char* kinds[] = {"gauge", "gauge", "counter", "counter", "gauge", "counter"};
    for (int i = 0; i < 6; ++i) series_.push_back({names[i], {{"host", hosts[i]}}, kinds[i], {}, 0, 0});
    // Ops 0–44 ingest, 45–64 maintain, 65–84 step the clock, 85–88 drop a series, 89–92 reopen the
    // store, and 93–99 check aggregates. Every op except ingest is followed by a full read check.
    for (step_ = 0; step_ < steps; ++step_) {
      const std::size_t op = Pick(100);
      // What ingest wrote is read back at the next step of another kind.
      if (op < 45) {
        IngestSome();
        if (HasFailure()) return;
        continue;
      }
      if (op < 65) MaintainOnce();
      else if (op < 85) StepClock();
      else if (op < 89) DropOne();
      else if (op < 93) Reopen(opts_);
      else CheckAggregates();
      if (HasFailure()) return;
      CheckReads();
      if (HasFailure()) return;
    }
  }

  // Between is inclusive at both ends and needs hi >= lo.
  std::size_t Pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // The oldest time the model still counts as kept. The engine must return nothing older than
  // this.
  std::int64_t Cutoff() { return NowMs() - kRetentionMs; }

  double GaugeValue(int style) {
    switch (style) {
      // Reinterpreting random bits can give subnormals and negative zero, and these are kept. The
      // 2^1000 bound leaves headroom for adding up many samples.
      case 0: {  // any finite value small enough that no sum overflows
        double x;
        do x = std::bit_cast<double>(rng_());
        while (!std::isfinite(x) || std::abs(x) > 0x1p1000);
        return x;
      }
      case 1: return static_cast<double>(Between(-50, 50));
      case 2: return 42.5;
      // This style yields negative zero one time in four. Otherwise it yields a subnormal: 1 to 9
      // times 2^(-1074+k) with k from 0 to 7, for example 3·2^-1072. This exercises exact folding
      // at the very bottom of the double range.
      case 3: return Pick(4) == 0 ? -0.0 : std::ldexp(static_cast<double>(Between(1, 9)), -1074 + static_cast<int>(Pick(8)));
      default: return 0.001 * static_cast<double>(Between(0, 100'000));
    }
  }
  // One call in forty resets the level to 0–4. Otherwise the level grows by a multiple of 0.25 up
  // to 1.75 (one call in three) or by a whole 0–99, so it never goes negative.
  double CounterValue(ModelSeries& s) {
    if (Pick(40) == 0) s.level = static_cast<double>(Pick(5));  // a reset
    else s.level += Pick(3) == 0 ? 0.25 * static_cast<double>(Pick(8)) : static_cast<double>(Pick(100));
    return s.level;
  }

  void IngestSome() {
    const std::int64_t now = NowMs(), cutoff = Cutoff(), limit = now + kSkewMs;
    std::vector<Batch> batches;
    std::vector<std::size_t> which;
    std::vector<std::map<std::int64_t, double>> given;
    const std::size_t k = 1 + Pick(3);
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t i = Pick(series_.size());
      ModelSeries& s = series_[i];
      std::map<std::int64_t, double> samples;
      const int style = static_cast<int>(Pick(5));
      // Forward samples start after the series' newest time, but never before the cutoff. Each
      // next time advances by a full step or by 1 to step ms, so times strictly increase and stop
      // at now + skew.
      std::int64_t t = std::max(s.last + 1, cutoff);
      const std::int64_t step = Pick(3) == 0 ? 1000 : Between(1, Pick(2) ? 1000 : 5000);
      const std::size_t n = 1 + Pick(300);
      for (std::size_t m = 0; m < n && t <= limit; ++m, t += Pick(2) ? step : Between(1, step)) {
        samples[t] = s.kind == "counter" ? CounterValue(s) : GaugeValue(style);
      }
      // Now and then late samples, some over earlier ones or sealed ones.
      if (Pick(6) == 0 && s.last >= cutoff) {
        for (std::size_t m = 1 + Pick(5); m > 0; --m) {
          // Late times fall within ten minutes before last and never below the cutoff. They can
          // overwrite a sample just generated, or one already stored or sealed. A counter's late
          // value is arbitrary, so it may look like a reset.
          const std::int64_t at = Between(std::max(cutoff, s.last - 600'000), s.last);
          samples[at] = s.kind == "counter" ? static_cast<double>(Pick(1000)) : GaugeValue(style);
        }
      }
      // When last + 1 is already past now + skew, no sample fits and the series is skipped for
      // this call.
      if (samples.empty()) continue;
      Batch b{{s.name, s.kind, s.labels}, {}};
      for (auto [at, v] : samples) b.Samples.push_back({at, v});
      // The same series twice in a call, and samples out of order.
      if (Pick(4) == 0) std::reverse(b.Samples.begin(), b.Samples.end());
      batches.push_back(std::move(b));
      which.push_back(i);
      given.push_back(std::move(samples));
    }
    if (batches.empty()) return;
    Error err = engine_->Ingest(ctx_, batches);
    // Ingest writes all or nothing, so on a refusal the model is left unchanged. The only allowed
    // refusal is errSampleExpired, and then at least one batch's earliest time must lie before its
    // series' sealed_before frontier.
    if (err) {
      // Only samples before a series' sealed frontier may be refused.
      ASSERT_TRUE(Is(err, errSampleExpired)) << Where() << err.Text();
      bool behind = false;
      for (std::size_t j = 0; j < which.size(); ++j) {
        const ModelSeries& s = series_[which[j]];
        const std::int64_t id = ID(s.name, s.labels);
        // A series with no id is not registered and so has no sealed frontier to compare against.
        if (id == 0) continue;
        const std::int64_t frontier =
            Count("select coalesce(sealed_before, 0) from series_state where series_id=" + std::to_string(id));
        if (given[j].begin()->first < frontier) behind = true;
      }
      ASSERT_TRUE(behind) << Where() << err.Text();
      return;
    }
    // Within a call the last sample given for a time wins.
    for (std::size_t j = 0; j < which.size(); ++j) {
      ModelSeries& s = series_[which[j]];
      for (auto [at, v] : given[j]) s.samples[at] = v;
      if (!given[j].empty()) s.last = std::max(s.last, given[j].rbegin()->first);
    }
    // The second of two batches of one series in a call won above as it
    // does in the engine, since both went through one map in call order.
  }

  // Runs 1 to 3 passes. Each pass must succeed with no series suspended, no conflicting
  // publication and nothing quarantined. On suspension, the message shows the failure reasons
  // stored in series_state.
  void MaintainOnce() {
    for (int passes = 1 + static_cast<int>(Pick(3)); passes > 0; --passes) {
      Maintained counts;
      Error err = engine_->Maintain(ctx_, counts);
      ASSERT_FALSE(err) << Where() << err.Text();
      ASSERT_EQ(counts.suspended, 0) << Where() << Blob("select group_concat(failure_reason) from series_state").value_or("");
      ASSERT_EQ(counts.conflicts, 0) << Where();
      ASSERT_EQ(engine_->state()->quarantined.load(), 0) << Where();
    }
  }

  void StepClock() {
    // One step in twelve jumps 300'000 to 1'200'000 ms, so a lot expires at once. Otherwise the
    // clock advances 1 ms to 3 minutes.
    const std::int64_t ms = Pick(12) == 0 ? Between(kRetentionMs / 2, kRetentionMs * 2) : Between(1, 180'000);
    clock_.Advance(std::chrono::milliseconds(ms));
  }

  void DropOne() {
    ModelSeries& s = series_[Pick(series_.size())];
    auto dropped = engine_->DropSeries(ctx_, s.name, s.labels);
    ASSERT_TRUE(dropped) << Where() << dropped.error().Text();
    EXPECT_EQ(dropped->unreadable, 0) << Where();
    // A series with a sample the cutoff keeps is registered; one without
    // may have been reclaimed already.
    if (!Live(s).empty()) {
      EXPECT_TRUE(dropped->found) << Where();
    }
    // Only the samples are cleared. The model treats the series as empty until new samples arrive.
    s.samples.clear();
  }

  // Keeps samples at or after max(from, cutoff) and before to, where to 0 means no upper bound.
  // For example, with cutoff 1'000, from 0 and to 0, every sample at 1'000 or later is kept.
  std::vector<Sample> Live(const ModelSeries& s, std::int64_t from = 0, std::int64_t to = 0) {
    const std::int64_t start = std::max(from, Cutoff());
    std::vector<Sample> out;
    for (auto it = s.samples.lower_bound(start); it != s.samples.end() && (to == 0 || it->first < to); ++it)
      out.push_back({it->first, it->second});
    return out;
  }

  std::string Where() const { return "seed " + std::to_string(seed_) + " step " + std::to_string(step_) + ": "; }

  // Every series at once, and one series in a random window.
  void CheckReads() {
    // The hosts a, b and c are the only ones the six series use, so this selector covers every
    // series. Each series with a live sample must appear, and the result size check rules out
    // dropped or expired series coming back.
    auto all = engine_->Read(ctx_, {.Where = {{"host", OneOf({"a", "b", "c"})}}});
    ASSERT_TRUE(all) << Where() << all.error().Text();
    std::size_t expected = 0;
    for (const ModelSeries& s : series_) {
      const auto want = Live(s);
      if (want.empty()) continue;
      ++expected;
      const ReadResult* got = nullptr;
      for (const ReadResult& r : *all)
        if (r.Series.Name == s.name && r.Series.Labels == s.labels) got = &r;
      ASSERT_NE(got, nullptr) << Where() << s.name << " " << s.labels.begin()->second;
      EXPECT_EQ(got->Series.Kind, s.kind);
      SameSamples(got->Samples, want, s);
    }
    EXPECT_EQ(all->size(), expected) << Where();

    const ModelSeries& s = series_[Pick(series_.size())];
    // from may start up to a minute before the cutoff, which checks that the cutoff clips the
    // read. Half the time, to is left open.
    const std::int64_t from = Between(Cutoff() - 60'000, NowMs());
    const std::int64_t to = Pick(2) ? 0 : from + Between(1, 900'000);
    auto one = engine_->Read(ctx_, {.Name = s.name, .Labels = s.labels, .From = from, .To = to});
    ASSERT_TRUE(one) << Where() << one.error().Text();
    const auto want = Live(s, from, to);
    ASSERT_EQ(one->size(), want.empty() ? 0u : 1u) << Where();
    if (!want.empty()) SameSamples((*one)[0].Samples, want, s);
  }

  // Values are compared as bit patterns, so +0 and -0, and any rounding difference, count as
  // mismatches.
  void SameSamples(const std::vector<Sample>& got, const std::vector<Sample>& want, const ModelSeries& s) {
    ASSERT_EQ(got.size(), want.size()) << Where() << s.name << " " << s.labels.begin()->second;
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].At, want[i].At) << Where() << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].Value), std::bit_cast<std::uint64_t>(want[i].Value))
          << Where() << "at " << want[i].At;
    }
  }

  // One series' buckets of one operation against the exact fold.
  void CheckAggregates() {
    const ModelSeries& s = series_[Pick(series_.size())];
    const bool counter = s.kind == "counter";
    const char* gauge_ops[] = {"sum", "avg", "count", "min", "max", "delta"};
    const char* counter_ops[] = {"increase", "rate", "sum", "count", "max"};
    const std::string op = counter ? counter_ops[Pick(5)] : gauge_ops[Pick(6)];
    const std::int64_t widths[] = {1, 1000, 7'000, 60'000, 300'000, 3'600'000};
    const std::int64_t width = widths[Pick(6)];
    // from is placed within five minutes either side of the cutoff, so some buckets start before
    // the cutoff and must be flagged Partial.
    const std::int64_t from = Between(Cutoff() - 300'000, Cutoff() + 300'000);
    const std::int64_t to = Pick(2) ? 0 : from + Between(1, 1'800'000);
    auto got = engine_->Aggregate(
        ctx_, {.Range = {.Name = s.name, .Labels = s.labels, .From = from, .To = to},
               .Width = std::chrono::milliseconds(width),
               .Op = op});
    const auto live = Live(s, from, to);
    // At width 1 each sample has its own bucket. Over 100'000 buckets would exceed the default
    // OutputSamples limit, so the answer is not checked in that case.
    if (width == 1 && live.size() > 100'000) return;
    ASSERT_TRUE(got) << Where() << op << ": " << got.error().Text();
    ASSERT_EQ(got->size(), live.empty() ? 0u : 1u) << Where() << op;
    if (live.empty()) return;
    const auto& buckets = (*got)[0].Buckets;
    const std::int64_t end = to == 0 ? INT64_MAX : to;
    const std::int64_t cutoff = Cutoff();
    mpz_t scratch;
    mpz_init(scratch);
    std::size_t b = 0;
    for (std::size_t i = 0; i < live.size();) {
      Expected e;
      // Buckets align to from, not to zero. For example, with from 1'500 and width 1'000, a sample
      // at 3'200 goes in [2'500, 3'500). The difference is never negative, because Live only
      // returns samples at or after from.
      e.from = from + (live[i].At - from) / width * width;
      e.to = std::min(e.from + width, end);
      // Each expected bucket takes every sample before its end. Empty buckets produce no expected
      // entry, so the engine must omit them too.
      for (; i < live.size() && live[i].At < e.to; ++i) e.Add(live[i].Value, scratch);
      if (b >= buckets.size()) {
        ADD_FAILURE() << Where() << op << ": missing bucket at " << e.from;
        break;
      }
      const AggregateBucket& a = buckets[b++];
      EXPECT_EQ(a.From, e.from) << Where() << op;
      EXPECT_EQ(a.To, e.to) << Where() << op;
      // A bucket that starts before the cutoff may have lost samples to retention, so it must be
      // flagged Partial.
      EXPECT_EQ(a.Partial, e.from < cutoff) << Where() << op;
      EXPECT_FALSE(a.Overflow) << Where() << op;
      EXPECT_EQ(a.Count, e.count) << Where() << op;
      double want = 0;
      std::int64_t resets = 0;
      // RoundedUnits turns the exact unit total, divided by the given count, into a double. Sum
      // divides by 1, and avg divides by the sample count.
      if (op == "sum") want = oracle::RoundedUnits(e.sum, 1);
      else if (op == "avg") want = oracle::RoundedUnits(e.sum, static_cast<unsigned long>(e.count));
      else if (op == "count") want = static_cast<double>(e.count);
      else if (op == "min") want = e.minimum;
      else if (op == "max") want = e.maximum;
      else if (op == "delta") {
        mpz_sub(scratch, e.last_units, e.first_units);
        want = oracle::RoundedUnits(scratch, 1);
      } else if (op == "increase") {
        want = oracle::RoundedUnits(e.inc, 1);
        resets = e.resets;
      } else {  // rate
        // Rate is the increase per second: exact inc × 1000 divided by the bucket's width in ms. A
        // bucket clipped at to divides by its shorter width; for example, inc 6 over 60'000 ms
        // gives 0.1.
        mpz_mul_ui(scratch, e.inc, 1000);
        want = oracle::RoundedUnits(scratch, static_cast<unsigned long>(e.to - e.from));
        resets = e.resets;
      }
      EXPECT_EQ(a.Resets, resets) << Where() << op;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.Value), std::bit_cast<std::uint64_t>(want))
          << Where() << op << " bucket " << e.from << ": " << a.Value << " want " << want;
      if (HasFailure()) break;
    }
    // Every engine bucket must be matched, so extra buckets fail the check.
    EXPECT_EQ(b, buckets.size()) << Where() << op;
    mpz_clear(scratch);
  }

  std::mt19937_64 rng_;
  std::vector<ModelSeries> series_;
  std::uint64_t seed_ = 0;
  int step_ = 0;
};

// By default this runs seeds 1 to 3 with 100 steps each. A QH_METRICS_MODEL_SEED above zero
// replaces the list with that single seed.
TEST_F(ModelTest, EveryStoredSeriesReadsBackAsTheModelSays) {
  const int steps = static_cast<int>(EnvInt("QH_METRICS_MODEL_STEPS", 100));
  std::vector<std::uint64_t> seeds;
  if (const std::int64_t one = EnvInt("QH_METRICS_MODEL_SEED", 0); one > 0) {
    seeds.push_back(static_cast<std::uint64_t>(one));
  } else {
    for (std::int64_t s = 1; s <= EnvInt("QH_METRICS_MODEL_SEEDS", 3); ++s) seeds.push_back(static_cast<std::uint64_t>(s));
  }
  for (std::uint64_t seed : seeds) {
    seed_ = seed;
    RunSeed(seed, steps);
    ASSERT_FALSE(HasFailure()) << "rerun with QH_METRICS_MODEL_SEED=" << seed;
  }
}

}  // namespace
}  // namespace quernhold::metrics
