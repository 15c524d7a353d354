// The requests and answers of metrics queries: which series a query takes
// (a name, exact labels and Where conditions), its time range and limits,
// the samples Read returns, the buckets Aggregate returns, and the Plan that
// ExplainRead and ExplainAggregate return.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"
#include "quernhold/metrics/options.h"
#include "quernhold/metrics/series.h"
#include "quernhold/store_errors.h"

namespace quernhold::metrics {

// A condition on one label's value. Made by OneOf, NoneOf or Prefix.
struct Condition {
  std::uint8_t kind = 0;  // 1 one of, 2 none of, 3 prefix; 0 not made by a constructor
  std::vector<std::string> values;
};

inline Condition OneOf(std::vector<std::string> values) { return {1, std::move(values)}; }
inline Condition NoneOf(std::vector<std::string> values) { return {2, std::move(values)}; }
inline Condition Prefix(std::string prefix) { return {3, {std::move(prefix)}}; }

// Label name to the condition its value must meet.
using Where = std::map<std::string, Condition>;

// What Read and ExplainRead take.
struct Range {
  std::string Name;  // the series name; empty matches any name
  metrics::Labels Labels;  // labels a series must carry with exactly these values
  metrics::Where Where;
  Duration Since{0};      // above 0: the range starts this long before now (whole ms count)
  std::int64_t From = 0;  // first instant, inclusive (Unix ms)
  std::int64_t To = 0;    // end, exclusive; 0: no end
  metrics::Limits Limits;  // this query's ceilings: 0 or more than the store's takes the store's
};

// One series read: its samples in strictly increasing time. (Named apart
// from the core's Result<T>, which every call returns.)
struct ReadResult {
  metrics::Series Series;
  std::vector<Sample> Samples;
};

// What a query would spend, and the limit that would stop it.
struct Plan {
  std::int64_t Series = 0;      // series matched
  std::int64_t Blocks = 0;      // sealed blocks taken
  std::int64_t Summarized = 0;  // blocks answered by their summaries (aggregates)
  std::int64_t Bytes = 0;       // bytes fetched
  std::int64_t Decoded = 0;     // samples that would be decoded
  metrics::Limits Limits;       // the effective limits
  std::optional<LimitError> Stops;
};

// "avg", "count", "delta", "increase", "max", "min", "rate" or "sum".
using AggregateOp = std::string;

// What Aggregate and ExplainAggregate take.
struct AggregateRange {
  metrics::Range Range;
  Duration Width{0};  // the bucket width: whole milliseconds, at least 1
  AggregateOp Op;
  // Present (even empty) switches grouping on: by these labels, or by all
  // labels but these. Not both.
  std::optional<std::vector<std::string>> By;
  std::optional<std::vector<std::string>> Without;
};

struct AggregateBucket {
  std::int64_t From = 0;  // inclusive
  std::int64_t To = 0;    // exclusive
  std::int64_t Count = 0;
  std::int64_t Resets = 0;
  double Value = 0;
  bool Overflow = false;  // the exact value is past the largest finite float
  bool Partial = false;   // the bucket starts before the retention cutoff
  friend bool operator==(const AggregateBucket&, const AggregateBucket&) = default;
};

struct AggregateResult {
  metrics::Series Series;  // for a group: the labels the group keeps
  std::vector<AggregateBucket> Buckets;
};

}  // namespace quernhold::metrics
