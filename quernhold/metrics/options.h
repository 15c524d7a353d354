// The metrics engine's settings (Options), its per-query ceilings (Limits),
// and the working memory each kind of call reserves.
#pragma once

#include <cstdint>
#include <span>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"

namespace quernhold::metrics {

struct Batch;

// Per-query ceilings; a zero field means the default. A query's own Limits
// only narrow the store's.
struct Limits {
  std::int64_t Series = 0;          // series a query matches; 1,000
  std::int64_t Blocks = 0;          // sealed blocks a query decodes; 4,096
  std::int64_t PayloadBytes = 0;    // bytes a query fetches; 16 MiB
  std::int64_t DecodedSamples = 0;  // samples a query decodes; 1,048,576
  std::int64_t OutputSamples = 0;   // samples or buckets a query returns; 100,000

  friend bool operator==(const Limits&, const Limits&) = default;
};

// How Open builds the engine; a zero field means the default. Retention,
// Lateness, ClockSkew and MaxBlockSpan are used as milliseconds and must be
// whole milliseconds.
struct Options {
  Duration Retention{0};     // how far behind the clock samples are kept; 30 days
  Duration Lateness{0};      // how long samples stay in the head behind the newest; 0
  Duration ClockSkew{0};     // how far ahead of the clock a sample may be; 10 minutes
  Duration MaxBlockSpan{0};  // the longest span of a sealed block; 24 hours
  std::int64_t MaxSeries = 0;            // series the file may hold; 100,000
  std::int64_t MaxHeadSamples = 0;       // samples of one head; 4,096 (at most 1,048,576)
  std::int64_t MaxHeadBytes = 0;         // bytes of one head; 256 KiB (1 to 16 MiB)
  std::int64_t MaxBatchSamples = 0;      // samples of one ingest call; 10,000
  std::int64_t MaxBatchBytes = 0;        // bytes of one ingest call; 4 MiB
  std::int64_t MaintenanceSeries = 0;    // series one maintenance pass takes up; 64
  std::int64_t MaxReaders = 0;           // reader connections of metrics.db; 2
  std::int64_t MaxConcurrentReads = 0;   // reads at once; MaxReaders (0 to 65,536)
  std::int64_t MaxConcurrentIngest = 0;  // ingest calls at once; 1 (0 to 65,536)
  Duration SnapshotTimeout{0};           // time limit of a read transaction; 5 s
  Duration MaintenanceInterval{0};       // period of "metrics maintenance"; 1 minute
  Duration Flush{0};                     // period of "metrics instruments"; 15 s
  ::quernhold::metrics::Limits Limits;

  friend bool operator==(const Options&, const Options&) = default;
};

// The normalised copy of o: defaults in place of zeros, bounds checked.
// Failures wrap errInvalidMetricsRequest: "%w: block span", "%w: durations",
// "%w: negative capacity", "%w: concurrent work capacity", "%w: mutable head
// capacity", "%w: query capacity".
Result<Options> normalizeOptions(Options o);
// The same for one Limits record, in place.
Error normalize(Limits& l);
// A query's effective limits: each field of query, or the store's when the
// query's is 0 or larger. "%w: negative query limit".
Result<Limits> narrowLimits(const Limits& query, const Limits& store);

// Reservation arithmetic: sums and products of byte counts that refuse a
// negative term or an overflow ("%w: shared work reservation overflow",
// errMetricsResourceLimit); a sum of 0 or less gives 1.
Result<std::int64_t> reservation(std::span<const std::int64_t> values);
Result<std::int64_t> reservedMultiple(std::int64_t count, std::int64_t unit);
Result<std::int64_t> reserveLabel(std::int64_t total, std::size_t name_bytes, std::size_t value_bytes);

// The working memory of each kind of call.
Result<std::int64_t> readReservation(const Limits& l);
Result<std::int64_t> aggregateReservation(const Limits& l);
Result<std::int64_t> ingestReservation(std::span<const Batch> batches, const Options& o);
Result<std::int64_t> maintenanceReservation(const Options& o);

}  // namespace quernhold::metrics
