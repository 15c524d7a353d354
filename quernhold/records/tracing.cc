/*
 * Stores a trace and span pair in a context under one file-private key; TraceOf returns a default
 * Tracing when none is set.
 */
#include "quernhold/records/tracing.h"

namespace quernhold::records {
namespace {
inline const ContextKey<Tracing> kTracing;
}  // namespace

Context WithTrace(const Context& parent, const TraceID& trace, const SpanID& span) {
  return WithValue(parent, kTracing, Tracing{trace, span});
}

Tracing TraceOf(const Context& ctx) noexcept {
  const Tracing* t = ctx.Value(kTracing);
  return t ? *t : Tracing{};
}

}  // namespace quernhold::records
