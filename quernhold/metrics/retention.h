// Retention and removal of series: expiring one due series (its head samples
// and the blocks of its oldest group older than the cutoff), scheduling its
// next expiry, and removing a series' registration when it is reclaimed or
// dropped. Package-private.
#pragma once

#include <cstdint>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::metrics {

namespace detail {
struct State;
}
namespace sq = internal::sqlite;

struct expiredSeries {
  std::int64_t samples = 0;  // head samples and block samples expired
  bool reclaimed = false;
};

// Expires one series in a write transaction of its own.
Result<expiredSeries> expireSeries(detail::State& s, const Context& ctx, std::int64_t seriesID, std::int64_t cutoff);
// Sets next_gc_ts: the earlier of the head's first time and the end of the
// first live block of the oldest group, or null.
Error refreshDue(detail::State& s, const Context& ctx, sq::Writer& w, std::int64_t seriesID);
// Removes the series' registration: postings and their counts, its state and
// series rows, the label values no series uses any more, one from the
// series count; and forgets it as a known series.
Error reclaimSeries(detail::State& s, const Context& ctx, sq::Writer& w, std::int64_t seriesID);

}  // namespace quernhold::metrics
