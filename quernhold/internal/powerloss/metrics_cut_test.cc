// metrics under power cuts: ingest calls over a few series, and
// maintenance passes that seal heads into blocks. An ingest call is one
// transaction: after a cut it is there whole or not at all, in flight too.
#include <bit>
#include <map>
#include <string>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/format.h"
#include "quernhold/internal/powerloss/cut_test_util.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/series.h"
#include "quernhold/store.h"

namespace quernhold::internal::powerloss {
namespace {

constexpr int kSeries = 4;
constexpr int kPerCall = 40;
constexpr std::int64_t kNow = 1'700'000'000'000;

using Samples = std::map<int, std::map<std::int64_t, double>>;  // series -> at -> value

class MetricsWork final : public EngineWork<metrics::Store> {
 public:
  int ops() const override { return 24; }

  Error Maintain() override {
    metrics::Maintained counts;
    return engine_->Maintain(ctx_, counts);
  }

  Error Open(const std::string& dir) override {
    return OpenStore(dir, {.Manual = true, .Clock = clock_.AsClock()},
                     [](auto& ctx, auto& s) { return metrics::Open(ctx, s, {}); });
  }

  // The maintenance passes.
  bool Repeats(int i) const override { return i % 4 == 3; }

  // Three ingest calls, then a maintenance pass.
  Error Do(int i) override {
    if (i % 4 == 3) {
      metrics::Maintained counts;
      return engine_->Maintain(ctx_, counts);
    }
    return IngestCall(i, kSeries);
  }

  // Ingests call i for its first `series` series only: a state no run of
  // the operations makes, for the check's own test.
  Error IngestCall(int i, int series) {
    std::vector<metrics::Batch> batches;
    for (int k = 0; k < series; ++k) {
      metrics::Batch b;
      b.Series = {.Name = "m", .Kind = std::string(k % 2 ? metrics::kCounter : metrics::kGauge),
                  .Labels = {{"k", std::to_string(k)}}};
      for (const auto& [at, v] : Call(i, k)) b.Samples.push_back({at, v});
      batches.push_back(std::move(b));
    }
    return engine_->Ingest(ctx_, batches);
  }

  void Check(int acked, bool in_flight, Tally& t) override {
    t.checked += acked;
    CheckIntegrity("metrics.db", t);
    auto read = engine_->Read(ctx_, {.Name = "m", .From = 1});
    if (!read) {
      t.Fault("read: " + read.error().Text());
      return;
    }
    Samples got;
    for (const auto& r : *read) {
      const int k = std::stoi(r.Series.Labels.at("k"));
      for (const auto& s : r.Samples) got[k][s.At] = s.Value;
    }
    // What each sample may be: ingested by an acknowledged call, or by the
    // call in flight.
    for (int i = 0; i < acked + (in_flight ? 1 : 0) && i < ops(); ++i) {
      if (i % 4 == 3) continue;
      const bool must = i < acked;
      bool lost = false, torn = false;
      int found = 0, samples = 0;
      for (int k = 0; k < kSeries; ++k) {
        for (const auto& [at, v] : Call(i, k)) {
          samples++;
          auto it = got[k].find(at);
          if (it == got[k].end()) {
            lost = lost || must;
            continue;
          }
          found++;
          torn = torn || std::bit_cast<std::uint64_t>(it->second) != std::bit_cast<std::uint64_t>(v);
          got[k].erase(it);
        }
      }
      // The call in flight: all of it or none.
      if (!must && found != 0 && found != samples) {
        torn = true;
        t.Fault(Sprintf("call %d, in flight, is there in part: %d of its %d samples", i, found, samples));
      }
      t.lost += lost;
      t.torn += torn;
    }
    for (const auto& [k, left] : got) {
      if (!left.empty()) t.Fault(Sprintf("series %d: %d samples no call ingested", k, left.size()));
    }
  }

 private:
  // The samples call i writes to series k.
  static std::map<std::int64_t, double> Call(int i, int k) {
    std::map<std::int64_t, double> out;
    for (int j = 0; j < kPerCall; ++j) {
      out[kNow - 86'400'000 + (i * kPerCall + j) * 1000] = static_cast<double>((i * 31 + k * 7 + j) % 977) / 4;
    }
    return out;
  }

  SettableClock clock_{Time::UnixMilli(kNow)};
};

TEST(PowerCut, Metrics) {
  DriveAndReport("metrics", [] { return std::make_unique<MetricsWork>(); }, 40);
}

// The check judges the call in flight too: half of its series there is a
// fault.
TEST(PowerCut, MetricsCheckJudgesTheCallInFlight) {
  testutil::TempDir tmp;
  MetricsWork w;
  ASSERT_FALSE(w.Open(tmp.Join("store")));
  ASSERT_FALSE(w.Do(0));
  ASSERT_FALSE(w.IngestCall(1, kSeries / 2));
  w.Close();
  ASSERT_FALSE(w.Open(tmp.Join("store")));
  Tally t;
  w.Check(1, true, t);
  w.Close();
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.torn, 1);
  ASSERT_EQ(t.faults.size(), 1u);
  EXPECT_EQ(t.faults[0], "call 1, in flight, is there in part: 80 of its 160 samples");
}

}  // namespace

std::unique_ptr<Workload> MakeMetricsWork() { return std::make_unique<MetricsWork>(); }

}  // namespace quernhold::internal::powerloss
