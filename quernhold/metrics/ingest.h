// Ingest's working records: the checked input of one call, its series in
// canonical order, and the state of a series that a head write loads.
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
#include "quernhold/metrics/heads.h"
#include "quernhold/metrics/labels.h"
#include "quernhold/metrics/series.h"

namespace quernhold::metrics {

namespace detail {
struct State;
}

// The window a call's samples must lie in.
struct ingestWindow {
  std::int64_t cutoff = 0;  // the earliest time kept
  std::int64_t limit = 0;   // the latest time accepted: the clock and its skew
};

// One series of a call, checked: its canonical labels and kind, and its
// samples strictly increasing, one per time.
struct preparedBatch {
  canonicalSet set;  // its canonical text keys and orders the series of a call
  Kind kind;
  std::vector<Sample> samples;
};

// A series while the call's batches are read: once a sample arrives out of
// order, every sample so far moves to a map by time, the last given winning.
struct pendingSeries {
  preparedBatch batch;
  std::optional<std::map<std::int64_t, Sample>> byTime;
};

// The checked input of one call.
struct ingestInput {
  ingestWindow window;
  std::int64_t maxSamples = 0, maxBytes = 0;
  std::int64_t samples = 0, bytes = 0;  // counted so far
  std::map<std::string, pendingSeries, std::less<>> pending;  // by canonical text

  Error add(const Batch& b);
  // Every pending series with its samples sorted, in canonical order.
  std::vector<preparedBatch> prepared();
};

// What a head write loads of one series.
struct ingestState {
  std::optional<std::int64_t> frontier;  // sealed_before
  std::optional<std::int64_t> nextGC;    // next_gc_ts
  std::optional<std::int64_t> failedAt;
  std::optional<std::string> failure;
  std::int64_t version = 0;
  std::int64_t maxSeen = 0;
  bool ready = false;
  headSnapshot head;
};

// The inner ingest: with `counted`, the call adds to the ingested and
// rejected counters; `window` replaces the one read from the store's clock.
Error ingest(detail::State& s, const Context& ctx, std::span<const Batch> batches, bool counted,
             std::optional<ingestWindow> window);

}  // namespace quernhold::metrics
