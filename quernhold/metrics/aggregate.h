// Bucketed aggregates: the request's checks, and the exact fold of samples
// and block summaries into buckets, per series or per group of series.
// Package-private.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/metrics/exact.h"
#include "quernhold/metrics/fetch.h"
#include "quernhold/metrics/query.h"

namespace quernhold::metrics {

namespace detail {
struct State;
}

enum class aggregateOp { avg, count, delta, increase, max, min, rate, sum };

// The operation of a name, or none.
std::optional<aggregateOp> parseOp(std::string_view op);

// The checked request: its prepared range (with the selection set) and op.
struct checkedAggregate {
  preparedRange range;
  aggregateOp op = aggregateOp::sum;
};
Result<checkedAggregate> checkAggregate(const detail::State& s, const AggregateRange& a);

// One bucket being filled. Sums, increases and changes are kept exactly in
// units of 2^-1074 and rounded once.
struct bucketAccumulator {
  std::int64_t from = 0, to = 0;
  std::int64_t count = 0, resets = 0;
  double minimum = 0, maximum = 0;
  double firstValue = 0;     // delta: the bucket's first value
  double previousValue = 0;  // increase, rate: the last value; delta: the last value
  exactWindow exact;

  // Folds one value; errInvalidCounterInput or errNonfiniteAggregateInput.
  Error add(aggregateOp op, bool counter, double x);
  // Folds checked values (see firstUnfit) of this bucket, in time order:
  // what add does for each of them.
  void addValues(aggregateOp op, std::span<const double> xs);
  // Folds checked values of a counter that never fall (see risingClean),
  // in time order: what addValues does for increase and rate, without a
  // reset to look for.
  void addRise(std::span<const double> xs);
  // Folds a whole block from its exact summary.
  Error mergeSummary(aggregateOp op, bool counter, const storedBlock& block);
  // Adds another accumulator of the same bucket (a group's members).
  Error join(const bucketAccumulator& o);
  // The bucket's value.
  AggregateBucket result(aggregateOp op) const;
  // Empty again.
  void clear();
};

// Whether before and then every x of xs has no sign bit (-0 included), is
// finite and is at least the value before it: a counter's run with no
// reset, nothing to refuse, and an increase of its last value less before.
bool risingClean(double before, std::span<const double> xs);

// The index of the first value that add would refuse, or xs.size().
std::size_t firstUnfit(bool counter, std::span<const double> xs);

// The fold of one call.
class aggregation {
 public:
  aggregation(const AggregateRange& a, const checkedAggregate& c);

  // Folds every fetched series; the results in matched order, or by group.
  Result<std::vector<AggregateResult>> fold(const Context& ctx, const valueCodecs& codecs,
                                            std::vector<seriesRead>& reads);

 private:
  struct bucketGroup {
    Series series;
    std::map<std::int64_t, bucketAccumulator> buckets;
  };
  struct seriesBuckets;

  bucketGroup* groupOf(const seriesRead& read);
  Error enter(seriesBuckets& sb, std::int64_t t);
  Error emit(seriesBuckets& sb);
  // The folds of a series' data: evenly spaced values, samples, a summary.
  Error foldEven(seriesBuckets& sb, std::int64_t start, std::uint64_t step, std::span<const double> values);
  Error foldSamples(seriesBuckets& sb, std::span<const Sample> samples);
  Error foldSummary(seriesBuckets& sb, const storedBlock& b);
  void flushPending(seriesBuckets& sb);
  Error check(const bucketAccumulator& acc) const;

  aggregateOp op_;
  std::int64_t origin_, width_, from_, to_, limit_;
  std::int64_t output_ = 0;
  const std::optional<std::vector<std::string>>& by_;
  const std::optional<std::vector<std::string>>& without_;
  std::map<std::string, bucketGroup> groups_;
  std::vector<double> pending_;  // checked values of the current bucket, not yet added
  std::uint64_t step_ = 0, stepsInWidth_ = 0;  // the last even block's step, and width_ / step_
};

}  // namespace quernhold::metrics
