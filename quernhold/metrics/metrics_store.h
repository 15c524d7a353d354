// The metrics engine's Store: metrics.db inside an open store directory.
//
//   auto m = metrics::Open(ctx, store, {});            // once per directory
//   m->Ingest(ctx, batches);                           // samples into heads
//   m->Maintain(ctx, counts);                          // seal, merge, expire
//   auto got = m->Read(ctx, {.Name = "cpu", .From = t0});  // samples by series
//   auto sums = m->Aggregate(ctx, {.Range = {...}, .Width = 5min, .Op = "sum"});
//
// Samples enter a mutable head per series; maintenance (the periodic job
// "metrics maintenance", or Maintain) seals the settled ones into block
// groups and expires what is older than Retention.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/engine.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/instruments.h"
#include "quernhold/metrics/options.h"
#include "quernhold/metrics/query.h"
#include "quernhold/metrics/series.h"
#include "quernhold/store.h"

namespace quernhold::metrics {

namespace detail {
struct State;
}

class Store;

// What one maintenance pass did; returned with its error too.
struct Maintained {
  std::int64_t sealed = 0;      // blocks sealed
  std::int64_t expired = 0;     // samples expired
  std::int64_t conflicts = 0;   // publications that met a newer write
  std::int64_t suspended = 0;   // series suspended
  std::int64_t reclaimed = 0;   // series reclaimed
  friend bool operator==(const Maintained&, const Maintained&) = default;
};

// What DropSeries found.
struct Dropped {
  bool found = false;
  std::int64_t unreadable = 0;  // groups whose directory or clock could not be read
};

// Opens the engine in an open store directory: claims "metrics.db", opens
// and migrates it, attaches the engine to the store and registers its
// periodic maintenance. A bad option fails before anything is claimed.
Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime, Options options = {});

class Store final : public Engine, public Snapshotter, public Reporter, public SelfWriter {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The first call flushes the instruments once. Then it closes the gate, waits
  // for the admitted calls (or ctx: its error, and a later Close waits again),
  // then once closes the codecs and the file. The name "metrics.db" stays
  // claimed until the store closes: the engine does not open again in this
  // store.
  Error Close(const Context& ctx) override;
  // A consistent copy of metrics.db written to dir/metrics.db.
  Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir) override;

  // Writes every sample of every batch, or none, in one transaction. A
  // refusal that concerns one series is a SeriesError naming it.
  Error Ingest(const Context& ctx, std::span<const Batch> batches);

  // One maintenance pass: expire the due series, seal the ready ones.
  // counts tells what it did, also when it fails.
  Error Maintain(const Context& ctx, Maintained& counts);

  // Deletes the series of name and labels with all its data.
  Result<Dropped> DropSeries(const Context& ctx, std::string_view name, const Labels& labels);

  // The samples of every series the range selects, series in ascending id,
  // samples in time order; series without a sample in range are left out.
  // Spending past the query's limits is a LimitError.
  Result<std::vector<ReadResult>> Read(const Context& ctx, const Range& r);
  // Bucketed aggregates over the range, per series or per group.
  Result<std::vector<AggregateResult>> Aggregate(const Context& ctx, const AggregateRange& a);
  // What Read or Aggregate would fetch and which limit would stop it,
  // without decoding a value: the same fetch, with payloads left unread.
  Result<Plan> ExplainRead(const Context& ctx, const Range& r);
  Result<Plan> ExplainAggregate(const Context& ctx, const AggregateRange& a);

  // Instruments: the same name and labels give the same instrument (of the
  // same kind; another kind is refused).
  Result<std::shared_ptr<Gauge>> NewGauge(std::string name, Labels labels = {});
  Result<std::shared_ptr<Counter>> NewCounter(std::string name, Labels labels = {});
  Result<std::shared_ptr<Timer>> NewTimer(std::string name, Labels labels = {});
  // A gauge whose value read() gives at each flush.
  Error GaugeFunc(std::string name, Labels labels, GaugeReader read);
  // Samples every instrument at one instant and ingests the samples.
  Error Flush(const Context& ctx);

  // The engine's counters for the store's self metrics.
  std::vector<Measure> Report() override;
  // Stores the store's self metrics, each a one-sample series
  // quernhold_<name>{engine="<engine>"}.
  Error WriteSelf(const Context& ctx, const std::vector<Measure>& measures) override;

  // The normalised options.
  const Options& options() const noexcept;

  // The engine's shared state (package use).
  const std::shared_ptr<detail::State>& state() const noexcept { return state_; }

 private:
  friend Result<std::shared_ptr<Store>> Open(const Context&, ::quernhold::Store&, Options);
  explicit Store(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::State> state_;
};

}  // namespace quernhold::metrics
