// Instruments and their flush, Report, and the store's self metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/metrics_test_util.h"
#include "quernhold/metrics/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;

// Tests drive Flush by hand and move a fake clock, reading stored samples back through the engine.
class InstrumentsTest : public MetricsFixture {
 protected:
  // The samples of one series, or none.
  std::vector<Sample> SamplesOf(const std::string& name, const Labels& labels = {}) {
    // From = 1 asks for samples from time 1 on; only the first matching series is used.
    auto got = engine_->Read(ctx_, {.Name = name, .Labels = labels, .From = 1});
    EXPECT_TRUE(got) << got.error().Text();
    // A failed read has already failed the test, and returning nothing lets callers compare
    // against an empty vector.
    if (!got || got->empty()) return {};
    return (*got)[0].Samples;
  }
  std::vector<double> Values(const std::string& name, const Labels& labels = {}) {
    std::vector<double> out;
    for (const Sample& s : SamplesOf(name, labels)) out.push_back(s.Value);
    return out;
  }
  // Moving the clock 15 seconds gives the next flush a new time, so it stores a second sample
  // instead of the same time again.
  void Tick() { clock_.Advance(15s); }
};

TEST_F(InstrumentsTest, AnEmptyRegistryFlushesNothing) {
  // Flush returns an error that is false on success, so EXPECT_FALSE checks that it succeeded; no
  // instruments means no series and nothing ingested.
  EXPECT_FALSE(engine_->Flush(ctx_));
  EXPECT_EQ(Count("select count(*) from series"), 0);
  EXPECT_EQ(engine_->state()->ingested.load(), 0u);
}

TEST_F(InstrumentsTest, GaugesAndCountersWriteTheirValueAtTheFlushTime) {
  auto g = engine_->NewGauge("temp", {{"room", "a"}});
  auto c = engine_->NewCounter("hits");
  ASSERT_TRUE(g && c);
  (*g)->Set(20.5);
  (*g)->Add(1);
  (*c)->Add(2);
  (*c)->Add(-5);  // a counter never goes down
  (*c)->Add(std::nan(""));
  // The gauge ends at 20.5 + 1 = 21.5; the counter keeps 2, since the -5 and the NaN are both
  // ignored.
  ASSERT_FALSE(engine_->Flush(ctx_));
  const auto temp = SamplesOf("temp", {{"room", "a"}});
  ASSERT_EQ(temp.size(), 1u);
  EXPECT_EQ(temp[0].At, NowMs());
  EXPECT_EQ(temp[0].Value, 21.5);
  EXPECT_EQ(Values("hits"), std::vector<double>{2});
  // The same name and labels give the same instrument; another kind is refused.
  auto again = engine_->NewCounter("hits");
  ASSERT_TRUE(again);
  (*again)->Add(1);
  // Both handles share one instrument: 2 from the first handle plus 1 from the second reads as 3.
  EXPECT_EQ((*c)->Value(), 3);
  auto clash = engine_->NewGauge("hits");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(Is(clash.error(), errInvalidMetricsRequest));
  // An empty name and a label name starting with "__" are refused when the instrument is made.
  EXPECT_FALSE(engine_->NewCounter("", {}));
  EXPECT_FALSE(engine_->NewCounter("x", {{"__y", "1"}}));
  Tick();
  ASSERT_FALSE(engine_->Flush(ctx_));
  EXPECT_EQ(Values("hits"), (std::vector<double>{2, 3}));
  // Two series written at each of two flushes count as 4 ingested samples.
  EXPECT_EQ(engine_->state()->ingested.load(), 4u);
}

TEST_F(InstrumentsTest, ATimerWritesCountSumAndTheMaximumSinceItsLastFlush) {
  auto t = engine_->NewTimer("latency");
  ASSERT_TRUE(t);
  (*t)->Observe(3);
  (*t)->Observe(5);
  // First flush: count 2, sum 3 + 5 = 8, max 5; the second flush repeats count and sum but writes
  // no max.
  ASSERT_FALSE(engine_->Flush(ctx_));
  Tick();
  ASSERT_FALSE(engine_->Flush(ctx_));
  EXPECT_EQ(Values("latency_count"), (std::vector<double>{2, 2}));
  EXPECT_EQ(Values("latency_sum"), (std::vector<double>{8, 8}));
  EXPECT_EQ(Values("latency_max"), std::vector<double>{5});  // nothing observed before the second flush
  // A flush that fails gives its maximum back to the next one.
  (*t)->Observe(7);
  Tick();
  Context cancelled;
  auto [child, cancel] = WithCancel(cancelled);
  cancel();
  // A cancelled context makes the flush fail, so the 7 observed before it stays pending.
  EXPECT_TRUE(engine_->Flush(child));
  (*t)->Observe(4);
  Tick();
  ASSERT_FALSE(engine_->Flush(ctx_));
  // The next flush writes the larger of the kept 7 and the new 4; count is 2 + 2 = 4.
  EXPECT_EQ(Values("latency_max"), (std::vector<double>{5, 7}));
  // Three count samples: the failed flush stored none.
  EXPECT_EQ(Values("latency_count"), (std::vector<double>{2, 2, 4}));
}

TEST_F(InstrumentsTest, ARefusedTimerLeavesEveryFlushWithOneWarning) {
  // Storing lat_sum as a gauge first makes the timer's counter of that name clash on kind at its
  // first flush.
  ASSERT_FALSE(Ingest(Make("lat_sum", Spaced(NowMs() - 1000, 1, 1), {}, "gauge")));
  auto t = engine_->NewTimer("lat");
  auto c = engine_->NewCounter("ok");
  ASSERT_TRUE(t && c);
  (*t)->Observe(1);
  (*c)->Add(1);
  ASSERT_FALSE(engine_->Flush(ctx_));
  EXPECT_EQ(log_->Count("instrument refused"), 1u);
  // The warning names the timer's base name, not the series that clashed.
  EXPECT_EQ(log_->Find("instrument refused")->Text("series"), "lat");
  EXPECT_EQ(Values("ok"), std::vector<double>{1});
  // The whole timer leaves the flushes, including the count and max series that alone would have
  // been accepted.
  EXPECT_TRUE(SamplesOf("lat_count").empty());
  EXPECT_TRUE(SamplesOf("lat_max").empty());
  (*t)->Observe(2);
  Tick();
  ASSERT_FALSE(engine_->Flush(ctx_));
  // The second flush gives no new warning.
  EXPECT_EQ(log_->Count("instrument refused"), 1u);
  EXPECT_TRUE(SamplesOf("lat_count").empty());
  EXPECT_EQ(Values("ok").size(), 2u);
}

TEST_F(InstrumentsTest, AFailingGaugeReaderIsLoggedWhenItsErrorChanges) {
  // The reader outlives this body: the flush at close calls it too.
  auto calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(engine_->GaugeFunc("queue", {}, [calls](const Context&) -> Result<double> {
    // The reader fails on calls 1, 2 and 4 and returns 9 only on call 3.
    if (++*calls == 3) return 9.0;
    return Fail(Error::New("unreachable"));
  }));
  for (int i = 0; i < 4; ++i) {
    Tick();
    ASSERT_FALSE(engine_->Flush(ctx_));
  }
  EXPECT_EQ(calls->load(), 4);
  // Flushes 1 and 2 fail with the same error, logged once; after flush 3 succeeds, the failure at
  // flush 4 counts as a change and is logged again.
  EXPECT_EQ(log_->Count("gauge read failed"), 2u);  // flushes 1 and 4
  EXPECT_EQ(Values("queue"), std::vector<double>{9});
}

TEST_F(InstrumentsTest, CloseFlushesTheInstrumentsOnce) {
  auto c = engine_->NewCounter("at_close");
  ASSERT_TRUE(c);
  (*c)->Add(3);
  ASSERT_FALSE(engine_->Close(ctx_));
  // A second Close succeeds and writes nothing more, so after Reopen the counter has exactly one
  // sample of 3.
  ASSERT_FALSE(engine_->Close(ctx_));
  Reopen();
  EXPECT_EQ(Values("at_close"), std::vector<double>{3});
}

TEST_F(InstrumentsTest, InstrumentsAreFlushedOnTheirSchedule) {
  CloseAll();
  // Flush = 20ms with no Manual option lets the periodic job run on its own.
  OpenAll({.Logger = Logger(log_), .Clock = clock_.AsClock()},
          [](auto& ctx, auto& s) { return Open(ctx, s, {.Flush = 20ms}); });
  auto c = engine_->NewCounter("ticks");
  ASSERT_TRUE(c);
  (*c)->Add(1);
  // The clock stands still, so every flush writes the same time: one sample.
  for (int i = 0; i < 500 && SamplesOf("ticks").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Values("ticks"), std::vector<double>{1});
}

TEST_F(InstrumentsTest, ManyThreadsAddWithoutLosingAnIncrement) {
  auto c = engine_->NewCounter("n");
  auto g = engine_->NewGauge("g");
  ASSERT_TRUE(c && g);
  std::vector<std::thread> threads;
  // Eight threads adding 10,000 each give 80,000, while a flusher thread samples concurrently and
  // must not reset or lose a value.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        (*c)->Add(1);
        (*g)->Add(-1);
      }
    });
  std::thread flusher([&] {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(engine_->Flush(ctx_));
  });
  for (auto& t : threads) t.join();
  flusher.join();
  EXPECT_EQ((*c)->Value(), 80'000);
  EXPECT_EQ((*g)->Value(), -80'000);
}

TEST_F(InstrumentsTest, ReportGivesTheEngineCountersInOrder) {
  // Three samples are ingested; the batch an hour ahead is rejected, counting one rejected batch,
  // and the read counts one query.
  ASSERT_FALSE(Ingest(Make("s", Spaced(NowMs() - 1000, 1, 3))));
  EXPECT_TRUE(Ingest(Make("s", Spaced(NowMs() + 3'600'000, 1, 1))));  // ahead of the clock
  ASSERT_TRUE(engine_->Read(ctx_, {.Name = "s"}));
  const auto got = engine_->Report();
  // The bool in each measure is true for counters and false for the gauge of quarantined series.
  const std::vector<Measure> want{{"metrics", "ingested_samples_total", 3, true},
                                  {"metrics", "rejected_batches_total", 1, true},
                                  {"metrics", "queries_total", 1, true},
                                  {"metrics", "sealed_blocks_total", 0, true},
                                  {"metrics", "expired_samples_total", 0, true},
                                  {"metrics", "quarantined_series", 0, false},
                                  {"metrics", "reclaimed_series_total", 0, true}};
  EXPECT_EQ(got, want);
}

TEST_F(InstrumentsTest, WriteSelfStoresEachMeasureAsOneSampleOrNothing) {
  // 257 measures are over the self-metrics limit.
  std::vector<Measure> many(257, Measure{"store", "engines", 1, false});
  Error err = engine_->WriteSelf(ctx_, many);
  EXPECT_TRUE(Is(err, errMetricsResourceLimit)) << err.Text();
  EXPECT_EQ(err.Text(), "metrics resource limit: self-metrics measurements");
  // 2^53 + 1 cannot be held exactly by a double, so it is refused while 2^53 itself is accepted
  // below.
  err = engine_->WriteSelf(ctx_, {{"store", "engines", 3, false}, {"store", "big", (1ull << 53) + 1, false}});
  EXPECT_EQ(err.Text(), "metrics resource limit: self-metrics integer");
  err = engine_->WriteSelf(ctx_, {{"store", "engines", 3, false}, {"", "x", 1, false}});
  EXPECT_EQ(err.Text(), "invalid metrics request: self-metrics name");
  // A refused batch stores none of its measures, not even the valid one before the bad one.
  EXPECT_EQ(Count("select count(*) from series"), 0);

  ASSERT_FALSE(engine_->WriteSelf(ctx_, {{"store", "engines", 3, false}, {"kv", "reads_total", 1ull << 53, true}}));
  // The stored name gets the "quernhold_" prefix, and the measure's first field becomes the
  // "engine" label.
  auto got = engine_->Read(ctx_, {.Name = "quernhold_engines", .From = 1});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Series.Kind, "gauge");
  EXPECT_EQ((*got)[0].Series.Labels, (Labels{{"engine", "store"}}));
  ASSERT_EQ((*got)[0].Samples.size(), 1u);
  EXPECT_EQ((*got)[0].Samples[0].At, NowMs());
  EXPECT_EQ((*got)[0].Samples[0].Value, 3.0);
  auto reads = engine_->Read(ctx_, {.Name = "quernhold_reads_total", .From = 1});
  EXPECT_EQ((*reads)[0].Series.Kind, "counter");
  // 2^53 = 9007199254740992, stored exactly.
  EXPECT_EQ((*reads)[0].Samples[0].Value, 9007199254740992.0);
  // Self metrics count neither as ingested samples nor as rejected batches.
  EXPECT_EQ(engine_->state()->ingested.load(), 0u);
  EXPECT_EQ(engine_->state()->rejected.load(), 0u);
}

TEST_F(InstrumentsTest, TheStoresSelfMetricsGoThroughTheEngine) {
  CloseAll();
  // SelfMetrics makes the store write its own measures through this engine on FlushSelfMetrics.
  OpenAll({.Logger = Logger(log_), .Manual = true, .Clock = clock_.AsClock(), .SelfMetrics = true},
          [](auto& ctx, auto& s) { return Open(ctx, s, {}); });
  ASSERT_FALSE(store_->FlushSelfMetrics(ctx_));
  EXPECT_EQ(Values("quernhold_engines", {{"engine", "store"}}), std::vector<double>{1});
  EXPECT_EQ(Values("quernhold_ingested_samples_total", {{"engine", "metrics"}}), std::vector<double>{0});
  Tick();
  ASSERT_FALSE(store_->FlushSelfMetrics(ctx_));
  // After a tick the second call adds a sample at the new time.
  EXPECT_EQ(Values("quernhold_engines", {{"engine", "store"}}).size(), 2u);
}

}  // namespace
}  // namespace quernhold::metrics
