// The trace and span of the code that logs, carried by a context: records
// appended or logged under it without a trace id of their own take them.
#pragma once

#include <array>
#include <cstdint>

#include "quernhold/base/context.h"

namespace quernhold::records {

using TraceID = std::array<std::uint8_t, 16>;
using SpanID = std::array<std::uint8_t, 8>;

struct Tracing {
  TraceID trace{};
  SpanID span{};
};

// A context carrying the trace and span.
Context WithTrace(const Context& parent, const TraceID& trace, const SpanID& span);
// The ids a context carries; both all zero when it carries none.
Tracing TraceOf(const Context& ctx) noexcept;

}  // namespace quernhold::records
