// The claim step that Claim and the work loop share, run inside a write
// transaction, and the question of when a claim can next find work.
// Package-private.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/queue_ops.h"

namespace quernhold::jobs::detail {

struct QueueState;
struct StoreState;

// The memory a claimed job holds from its claim until it is taken up.
inline constexpr std::int64_t kClaimWeight = 3072;

// The parameters of one claim step.
struct Claiming {
  std::int64_t queue = 0;
  std::int64_t now = 0;    // Unix milliseconds of the store's clock
  std::int64_t until = 0;  // the leases' end
  std::int64_t limit = 0;  // the most jobs this step may take
  std::int64_t max_attempts = 0;
  std::int64_t max_running = 0;  // 0: no limit
};

// Leases the queue's earliest due jobs, at most limit and the room under
// MaxRunning, in (next, id) order; jobs whose attempts all ended unsettled
// past MaxAttempts move to the failed jobs instead and land in abandoned.
// Each lease takes the store's next lease token.
Error ClaimRows(const Context& ctx, StoreState& store, internal::sqlite::Writer& w, const Claiming& c,
                std::vector<ClaimedRow>& claimed, std::vector<std::int64_t>& abandoned);
// When a claim can next find work, 0 when nothing is known: the earliest
// end of a live lease while the queue is at MaxRunning, else the earlier of
// the first unleased job's due time (which may have passed) and the
// earliest end of a live lease.
Result<std::int64_t> NextClaim(const Context& ctx, internal::sqlite::Reader& r, const Claiming& c);

// The in-memory side of jobs a claim step failed for want of a settlement:
// each told to the failures quiet log, each forgotten by the queue's
// registry.
void Abandoned(QueueState& q, const std::vector<std::int64_t>& ids);

// What a lease of a claimed row keeps of it.
Lease::Fixed FixedOf(const ClaimedRow& row);

// A claimed row's stored value: the inline bytes, or the spilled ones read
// on a reader connection outside any transaction.
Result<std::string> ReadClaimedValue(const Context& ctx, StoreState& store, const ClaimedRow& row);

}  // namespace quernhold::jobs::detail
