// Removing what outlived its use in the job tables: failed jobs past their
// queue's KeepFailed, key rows that name no job (left by settlements so that
// a burst of them writes only in the order of time) and the remembered keys
// of acknowledged jobs past their time. Package-private.
#pragma once

#include <cstdint>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/jobs/job_store.h"

namespace quernhold::jobs::detail {

struct StoreState;

// Rows one batch removes at most, and batches per kind and queue in a pass.
inline constexpr std::int64_t kMaintainBatch = 10'000;
inline constexpr int kMaintainBatches = 10;

// One pass, holding the store's maintenance token and a gate entry.
Maintained Maintain(const Context& ctx, StoreState& store);
// The periodic work "jobs maintenance": a pass, logged at debug level.
Error MaintainInBackground(const Context& ctx, StoreState& store);

}  // namespace quernhold::jobs::detail
