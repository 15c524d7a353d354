/*
 * Opens and closes the metrics engine. Open normalizes the options, opens metrics.db through the
 * engine lifecycle, counts series whose maintenance failed, and creates the encoder, decoder and
 * metadata codec. It then attaches the Store and schedules maintenance and periodic flushes. The
 * detail::State methods supply the admission slots, memory reservations, retention cutoffs and
 * time-bounded read snapshots that the store's operations share.
 */
#include "quernhold/metrics/metrics_store.h"

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/metrics/maintenance.h"
#include "quernhold/metrics/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::metrics {

// The embedded migrations of metrics.db (generated from metrics/migrations).
const internal::sqlite::Scripts& Migrations();

namespace detail {

// Reads and ingests get separate slot pools, sized from the options.
State::State(Options o, std::unique_ptr<internal::engine::Lifecycle> l)
    : life(std::move(l)),
      opts(std::move(o)),
      readSlots(opts.MaxConcurrentReads),
      ingestSlots(opts.MaxConcurrentIngest) {}

State::~State() = default;

// The call is entered before a slot is taken, so a failed Enter never holds a slot.
Result<internal::admission::Slot> State::admit(Call& call, const Context& ctx, internal::admission::Slots& slots) {
  if (Error err = call.Enter(ctx)) return Fail(err);
  return slots.Take(ctx);
}

Result<Reservation> State::reserve(Call& call, const Context& ctx,
                                   const std::function<Result<std::int64_t>()>& formula) {
  if (Error err = call.Enter(ctx)) return Fail(err);
  // With memory capacity 0, the formula is not evaluated and an empty reservation is returned.
  if (life->runtime().MemoryCapacity() == 0) return Reservation();
  auto n = formula();
  if (!n) return Fail(n.error());
  auto r = call.Reserve(ctx, *n);
  if (!r) {
    // The generic limit error is rewrapped as errMetricsResourceLimit with its text kept. Other
    // errors pass through unchanged.
    if (Is(r.error(), ErrResourceLimit)) return Fail(Errorf("%w: %s", errMetricsResourceLimit, r.error().Text()));
    return Fail(r.error());
  }
  return r;
}

std::int64_t State::nowMs() const { return life->runtime().Now().UnixMilli(); }

std::int64_t State::cutoff(std::int64_t now_ms) const noexcept {
  // The saturating subtraction keeps a very long retention from wrapping past the minimum int64.
  return SubSaturating(now_ms, WholeMs(opts.Retention));
}

std::int64_t State::latenessMs() const noexcept { return WholeMs(opts.Lateness); }

Error State::snapshot(const Context& ctx, FunctionRef<Error(sq::Reader&)> fn) {
  // The read is cut off after SnapshotTimeout even when ctx has no deadline.
  auto [bounded, cancel] = WithTimeout(ctx, opts.SnapshotTimeout);
  return file().ViewPrepared(bounded, fn);
}

}  // namespace detail

namespace {
constexpr std::int64_t kAppID = 0x514D4554;  // "QMET"
// Prepared statements kept per connection: the engine's fixed ones, and the
// label lookups and posting updates, one per number of labels in use.
constexpr std::int64_t kStatements = 256;
}  // namespace

Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime, Options options) {
  auto opts = normalizeOptions(std::move(options));
  if (!opts) return Fail(opts.error());
  internal::engine::FileSpec spec;
  spec.engine = "metrics";
  spec.claim = "metrics.db";
  spec.config.Readers = opts->MaxReaders;
  spec.config.Statements = kStatements;
  spec.app_id = kAppID;
  spec.migrations = &Migrations();
  spec.closed = errMetricsClosed;
  auto life = internal::engine::Lifecycle::Open(ctx, runtime, std::move(spec));
  if (!life) return Fail(life.error());
  auto state = std::make_shared<detail::State>(*opts, std::move(*life));
  // Failures after this point go through Abandon, so the opened lifecycle is released along with
  // the error.
  auto abandon = [&](Error err) { return Fail(state->life->Abandon(std::move(err))); };

  std::int64_t suspended = 0;
  // Seeds the quarantined counter from rows whose maintenance failed, so the count carries across
  // a reopen.
  Error err = state->file().ViewPrepared(ctx, [&](internal::sqlite::Reader& r) {
    return internal::sqlite::QueryRow(ctx, r, "select count(*) from series_state where failed_at is not null")
        .Scan(suspended);
  });
  if (err) return abandon(Errorf("count suspended maintenance: %w", err));
  auto encoder = codec::Codec::New();
  if (!encoder) return abandon(Errorf("create metrics encoder: %w", encoder.error()));
  auto decoder = codec::Codec::New();
  // Each later failure also closes the codecs already created and joins their close errors with
  // the cause.
  if (!decoder) return abandon(Join({Errorf("create metrics decoder: %w", decoder.error()), (*encoder)->Close()}));
  auto metadata = metadataCodec::newMetadataCodec();
  if (!metadata) return abandon(Join({metadata.error(), (*encoder)->Close(), (*decoder)->Close()}));
  state->encoder = std::move(*encoder);
  state->decoder = std::move(*decoder);
  state->metadata = std::move(*metadata);
  state->quarantined.store(suspended);

  std::shared_ptr<Store> store(new Store(state));
  if (Error attach = state->life->Attach(store))
    return Fail(Join({attach, state->encoder->Close(), state->decoder->Close(), state->metadata->close()}));
  detail::scheduleMaintenance(state);
  std::weak_ptr<Store> weak = store;
  // The job holds only a weak pointer, so it does not keep the Store alive; once the Store is gone
  // it returns no error.
  runtime.EveryEngine("metrics", "metrics instruments", state->opts.Flush, [weak](const Context& ctx) -> Error {
    auto m = weak.lock();
    return m ? m->Flush(ctx) : Error();
  });
  return store;
}

Store::~Store() = default;

const Options& Store::options() const noexcept { return state_->opts; }

Error Store::Close(const Context& ctx) {
  detail::State& s = *state_;
  Error flushed;
  // call_once runs the final flush a single time, so repeated Close calls return only the
  // lifecycle's result.
  std::call_once(s.finalFlush, [&] { flushed = Flush(ctx); });
  return Join({flushed, s.life->Close(ctx, [&](const Context&) -> Error {
                 return Join({s.encoder->Close(), s.decoder->Close(), s.metadata->close()});
               })});
}

Result<std::vector<SnapshotFile>> Store::Snapshot(const Context& ctx, const std::string& dir) {
  return state_->life->Snapshot(ctx, dir);
}

}  // namespace quernhold::metrics
