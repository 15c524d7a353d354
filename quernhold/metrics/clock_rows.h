// Shared clocks in metrics.db: a clock body is stored once, found again by
// its SHA-256 digest and counted by reference, one per groups row naming it.
// Package-private.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/metrics/sealed.h"

namespace quernhold::metrics {

namespace sq = internal::sqlite;

// The id of the clock of body (whose SHA-256 is digest), inserted or with one
// more reference. "%w: clock digest collision" (errMetricsCorrupt) when a
// stored clock of that digest holds other bytes.
Result<std::int64_t> acquireClock(const Context& ctx, sq::Writer& w, std::string_view body, std::string_view digest);
// One reference less; the clock goes with its last. "%w: missing clock owner"
// (errMetricsCorrupt) when there is none to drop.
Error releaseClock(const Context& ctx, sq::Writer& w, std::int64_t id);
// A clocks row: its body's length, and the body when at most limit bytes.
// "%w: shared clock missing", "%w: shared clock size" (past the format's
// largest; errMetricsCorrupt), "read shared clock: %w".
struct clockRow {
  std::int64_t length = 0;
  std::optional<std::string> body;
};
Result<clockRow> readClockRow(const Context& ctx, sq::Reader& r, std::int64_t id, std::int64_t limit);
// The decoded clock of a groups row. Errors wrap errMetricsCorrupt ("%w:
// shared clock missing", "%w: shared clock size" and the body's own), or
// "read shared clock: %w".
Result<std::vector<storedBlock>> loadClock(const Context& ctx, sq::Reader& r, std::int64_t id);

}  // namespace quernhold::metrics
