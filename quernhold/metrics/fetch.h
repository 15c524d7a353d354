// The pipeline every query shares: a request checked into a prepared range,
// one read transaction that gathers the matched series' sealed blocks and
// heads against the query's budget, and the visits that decode them after
// the transaction. Read, Explain and Aggregate stand on it.
// Package-private.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/metrics/heads.h"
#include "quernhold/metrics/labels.h"
#include "quernhold/metrics/matching.h"
#include "quernhold/metrics/query.h"
#include "quernhold/metrics/query_budget.h"
#include "quernhold/metrics/sealed.h"
#include "quernhold/metrics/value_body.h"

namespace quernhold::metrics {

namespace detail {
struct State;
}

// An aggregate's buckets: aligned on origin, width milliseconds wide.
struct aggregateSelection {
  std::int64_t origin = 0;
  std::int64_t width = 0;

  // The end of the bucket that holds t (t >= origin), cut at to.
  std::int64_t bucketEnd(std::int64_t t, std::int64_t to) const;
  // Whether block's exact summary answers it: inside [start, to) and inside
  // the one bucket of its Start.
  bool complete(std::int64_t start, std::int64_t to, const storedBlock& block) const;
};

struct preparedRange {
  std::vector<label> labels;  // ordered; "__name__" included
  std::vector<condition> conditions;
  bool planOnly = false;  // no payload fetched, no value decoded
  Limits limits;          // narrowed
  std::int64_t from = 0;   // the requested start
  std::int64_t start = 0;  // from, or the retention cutoff when later
  std::int64_t to = 0;     // exclusive
  std::optional<aggregateSelection> selection;
};

// One matched series as fetched.
struct seriesRead {
  registeredSeries series;
  std::vector<storedBlock> blocks;  // in time order
  headSnapshot head;
};

// A sample receiver; its first error stops a visit and comes back unchanged.
using sampleFunc = FunctionRef<Error(std::int64_t at, double value)>;

// The checked range. Failures wrap errInvalidMetricsRequest.
Result<preparedRange> checkRange(const detail::State& s, const Range& r);

// The snapshot of every matched series; the budget as spent comes back in
// `budget` on every way out.
Result<std::vector<seriesRead>> fetchSnapshotSpending(detail::State& s, const Context& ctx,
                                                      const preparedRange& p, queryBudget& budget);

// The samples of one sealed block, decoded.
Error visitBlock(const Context& ctx, const valueCodecs& codecs, sampleFunc fn, const storedBlock& block);
// The selected samples of a head.
Error visitHead(const Context& ctx, codec::Codec& decoder, sampleFunc fn, headSnapshot& head);

// The Series of a matched series: name from "__name__", the rest as labels.
Series seriesOf(const registeredSeries& s);

}  // namespace quernhold::metrics
