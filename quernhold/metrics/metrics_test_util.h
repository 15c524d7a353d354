// The metrics engine on a store in a temporary folder, with a settable
// clock and bare SQLite access to metrics.db, and readers of what the
// engine stored, for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quernhold/base/log.h"
#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/sealed.h"
#include "quernhold/metrics/series.h"

namespace quernhold::metrics {

// Samples at from, from + step, ... with the given values.
std::vector<Sample> Spaced(std::int64_t from, std::int64_t step, std::size_t n, double value = 1);
// n samples from `from`, step ms apart, with values that need a body.
std::vector<Sample> Varied(std::int64_t from, std::int64_t step, std::size_t n);
// A batch of one series.
Batch Make(std::string name, std::vector<Sample> samples, Labels labels = {}, std::string kind = "");

// The groups of a series, opened, in start order.
std::vector<blockGroup> GroupsOf(Store& m, std::int64_t series_id);
// Every sample of a series in time order: its live sealed blocks, then its
// head (fails the test on a read error).
std::vector<Sample> StoredSamples(Store& m, std::int64_t series_id);
// The head's samples alone.
std::vector<Sample> HeadSamples(Store& m, std::int64_t series_id);
// The series id of a name and labels; 0 when none is registered.
std::int64_t SeriesID(Store& m, const std::string& name, const Labels& labels = {});
// One blob or text column of metrics.db (the first row), or none.
std::optional<std::string> BlobIn(Store& m, const std::string& sql);

class MetricsFixture : public internal::testutil::EngineFixture<Store> {
 protected:
  MetricsFixture() : EngineFixture("metrics.db") {}
  void SetUp() override { Reopen(); }
  void Reopen(Options opts = {}, ::quernhold::Options store = {}) {
    opts_ = opts;
    store.Clock = clock_.AsClock();
    store.Manual = true;
    if (!store.Logger.HasHandler()) store.Logger = Logger(log_);
    OpenAll(std::move(store), [&](auto& ctx, auto& s) { return Open(ctx, s, opts_); });
  }

  Error Ingest(std::vector<Batch> batches) { return engine_->Ingest(ctx_, batches); }
  Error Ingest(Batch b) { return engine_->Ingest(ctx_, std::span(&b, 1)); }
  Maintained Maintain() {
    Maintained counts;
    Error err = engine_->Maintain(ctx_, counts);
    EXPECT_FALSE(err) << err.Text();
    return counts;
  }
  std::vector<blockGroup> Groups(std::int64_t id) { return GroupsOf(*engine_, id); }
  std::int64_t ID(const std::string& name, const Labels& labels = {}) { return SeriesID(*engine_, name, labels); }
  std::vector<Sample> Stored(std::int64_t id) { return StoredSamples(*engine_, id); }
  std::vector<Sample> Head(std::int64_t id) { return HeadSamples(*engine_, id); }
  std::optional<std::string> Blob(const std::string& sql) { return BlobIn(*engine_, sql); }

  Options opts_;
  std::shared_ptr<CaptureLogHandler> log_ = std::make_shared<CaptureLogHandler>();
};

}  // namespace quernhold::metrics
