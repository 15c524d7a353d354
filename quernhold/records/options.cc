// Options and their defaults, the engine's error records, and the trace
// context.
#include <chrono>

#include "quernhold/records/state.h"

namespace quernhold::records {

// The + flag labels each field; without it the three values print bare.
void FormatValue(std::string& out, const Budget& b, const FmtSpec& spec) {
  if (spec.plus) {
    out += Sprintf("{Blocks:%d Bytes:%d Decoded:%d}", b.Blocks, b.Bytes, b.Decoded);
  } else {
    out += Sprintf("{%d %d %d}", b.Blocks, b.Bytes, b.Decoded);
  }
}

// Err is passed as the cause so that Is checks on the result still find it.
Error RecordError::Make() const {
  return Error::Typed(*this, Sprintf("record %d (stream %q, name %q): %v", Index, Stream, Name, Err), {Err});
}

Error DamageError::Make() const {
  // A nonzero segment selects the segment message; otherwise the damage is described as a head
  // row.
  std::string text = Damage.Segment != 0 ? Sprintf("segment %d of %q: %v", Damage.Segment, Damage.Stream, Err)
                                         : Sprintf("head row %d of %q: %v", Damage.HeadRow, Damage.Stream, Err);
  return Error::Typed(*this, std::move(text), {Err});
}

namespace {
struct Tracing {
  TraceID trace{};
  SpanID span{};
};
// Tracing values are stored in the context under this key, and TraceOf reads them back.
const ContextKey<Tracing> kTracing;
}  // namespace

Context WithTrace(const Context& parent, const TraceID& trace, const SpanID& span) {
  return WithValue(parent, kTracing, Tracing{trace, span});
}

std::pair<TraceID, SpanID> TraceOf(const Context& ctx) {
  // Without a stored trace, TraceOf returns zero-valued ids.
  if (const Tracing* t = ctx.Value(kTracing)) return {t->trace, t->span};
  return {};
}

namespace detail {

Result<Options> NormalizeOptions(Options o) {
  using namespace std::chrono_literals;
  // Negative values are rejected before defaults are filled in. Zero means "use the default", so a
  // zero setting can never survive normalisation.
  if (o.Retention < Duration::zero() || o.ClockSkew < Duration::zero() || o.SealAge < Duration::zero() ||
      o.Buffer < 0 || o.Flush < Duration::zero())
    return Fail(Errorf("%w: records options may not be negative", ErrInvalidRequest));
  if (o.Budget.Blocks < 0 || o.Budget.Bytes < 0 || o.Budget.Decoded < 0)
    return Fail(Errorf("%w: records budget may not be negative", ErrInvalidRequest));
  auto or_default = [](std::int64_t& v, std::int64_t d) {
    if (v == 0) v = d;
  };
  // An unset retention becomes 14 days.
  if (o.Retention == Duration::zero()) o.Retention = std::chrono::hours(24 * 14);
  if (o.ClockSkew == Duration::zero()) o.ClockSkew = 10min;
  if (o.SealAge == Duration::zero()) o.SealAge = 1h;
  or_default(o.Buffer, 1024);
  if (o.Flush == Duration::zero()) o.Flush = 1s;
  or_default(o.Budget.Blocks, 1024);
  or_default(o.Budget.Bytes, 16777216);
  or_default(o.Budget.Decoded, 1048576);
  return o;
}

// A query value of 0 keeps the store's limit, and a positive value may only lower it. For example,
// with a store Bytes of 16777216 a query of 1048576 gives 1048576, while 20000000 fails.
Result<Budget> Narrow(const Budget& store, const Budget& query) {
  Budget out = store;
  const std::pair<std::int64_t, std::int64_t Budget::*> fields[] = {
      {query.Blocks, &Budget::Blocks}, {query.Bytes, &Budget::Bytes}, {query.Decoded, &Budget::Decoded}};
  for (const auto& [value, member] : fields) {
    if (value < 0 || value > store.*member)
      return Fail(Errorf("%w: a query budget may only narrow the store's %+v", ErrInvalidRequest, store));
    if (value > 0) out.*member = value;
  }
  return out;
}

Error DamageOf(const Error& err, std::string_view stream, std::int64_t segment, std::int64_t head_row, Time from,
               Time to) {
  // Only corrupt-data errors are wrapped as DamageError; any other error is returned unchanged.
  if (!Is(err, ErrCorruptData)) return err;
  return DamageError{Damage{std::string(stream), segment, head_row, from, to, err.Text()}, err}.Make();
}

}  // namespace detail
}  // namespace quernhold::records
