// The engine's shared state behind Store: the file's lifecycle, the codecs,
// the normalised options, admission (gate, slots, the maintenance token),
// the counters and the cache of known series. Package-private.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/log.h"
#include "quernhold/budget.h"
#include "quernhold/codec/codec.h"
#include "quernhold/internal/admission/slots.h"
#include "quernhold/internal/engine/call.h"
#include "quernhold/internal/engine/lifecycle.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/metrics/instrument_registry.h"
#include "quernhold/metrics/known_series.h"
#include "quernhold/metrics/metadata_codec.h"
#include "quernhold/metrics/options.h"
#include "quernhold/metrics/value_body.h"

namespace quernhold::metrics::detail {

namespace sq = internal::sqlite;

// One public call of the engine, admitted once (the gate) for its whole run.
using Call = internal::engine::Call;

struct State {
  State(Options o, std::unique_ptr<internal::engine::Lifecycle> l);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::unique_ptr<internal::engine::Lifecycle> life;  // claim, file, gate, close, snapshot
  std::unique_ptr<codec::Codec> encoder;              // sample blocks written
  std::unique_ptr<codec::Codec> decoder;              // sample blocks read
  std::unique_ptr<metadataCodec> metadata;            // group metadata
  const Options opts;                                 // normalised

  // One token: held by a maintenance pass or a DropSeries.
  internal::admission::Slots maintenanceGate{1};
  internal::admission::Slots readSlots;
  internal::admission::Slots ingestSlots;

  // Counters, only growing, and the gauge of suspended series.
  std::atomic<std::uint64_t> ingested{0};   // samples ingested
  std::atomic<std::uint64_t> rejected{0};   // ingest calls refused
  std::atomic<std::uint64_t> queried{0};    // queries answered
  std::atomic<std::uint64_t> sealed{0};     // blocks sealed
  std::atomic<std::uint64_t> expired{0};    // samples expired
  std::atomic<std::uint64_t> reclaimed{0};  // series reclaimed
  std::atomic<std::int64_t> readyCursor{0};  // the series after which sealing resumes
  std::atomic<std::int64_t> quarantined{0};  // series whose maintenance is suspended

  knownSeries known;

  // The application's instruments; flushes run one at a time, and Close
  // runs one first, once.
  std::shared_ptr<registry> instruments = newRegistry();
  std::mutex flushing;
  std::once_flag finalFlush;

  // Tests: runs before each batch of publications is written, given its size.
  std::function<void(std::size_t)> beforePublishing;

  sq::File& file() const noexcept { return life->file(); }
  const Logger& log() const noexcept { return life->log(); }
  valueCodecs codecs() const noexcept { return {*encoder, *decoder, *metadata}; }

  // Lets a call in through the gate and one of slots; the slot gives itself
  // back, the call leaves the gate when it goes.
  Result<internal::admission::Slot> admit(Call& call, const Context& ctx, internal::admission::Slots& slots);
  // The working memory of formula from the store's budget; nothing (and the
  // formula not evaluated) without a budget. A refusal of the budget's size
  // is "%w: %s" with errMetricsResourceLimit and the budget's text.
  Result<Reservation> reserve(Call& call, const Context& ctx, const std::function<Result<std::int64_t>()>& formula);
  // The store's clock in Unix milliseconds; only inside an admitted call.
  std::int64_t nowMs() const;
  // now minus Retention, saturating at the smallest value.
  std::int64_t cutoff(std::int64_t now_ms) const noexcept;
  // Lateness in whole milliseconds.
  std::int64_t latenessMs() const noexcept;
  // A read transaction bounded by SnapshotTimeout.
  Error snapshot(const Context& ctx, FunctionRef<Error(sq::Reader&)> fn);
};

// a - b, saturating at the smallest int64 (b >= 0).
inline std::int64_t SubSaturating(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? INT64_MIN : r;
}
// a + b, saturating at the largest int64 (b >= 0).
inline std::int64_t AddSaturating(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}
inline std::int64_t WholeMs(Duration d) noexcept { return d.count() / 1'000'000; }

}  // namespace quernhold::metrics::detail
