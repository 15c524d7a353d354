// Settling a claimed job: the one write of a settlement inside a write
// transaction, the back-off of retries and the text kept for a failure.
// Package-private.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/queue_ops.h"
#include "quernhold/jobs/settings.h"

namespace quernhold::jobs::detail {

struct TxState;

struct Settlement {
  std::shared_ptr<Lease> lease;
  std::int64_t how = 0;  // an Outcome
  Error cause;
  SettleSettings timing;
};

// What a written settlement changes in memory.
struct Settled {
  jobs::State ended = jobs::State::Any;  // Done or Failed when the job left
  std::int64_t due = 0;                  // when the job is next due, 0 for none
  std::string failed;                    // for the failures quiet log
  bool lost = false;
  std::int64_t until = 0;  // an extension's new lease end
};

// The statements of one settlement inside the caller's write transaction.
Result<Settled> WriteSettlement(const Context& ctx, internal::sqlite::Writer& w, const Settlement& s, std::int64_t now);
// The same for writes that carry several: a settlement that fails (its
// lease lost among them) leaves nothing behind, except that a plain Ack,
// written without a savepoint, may leave part of itself when a statement
// fails; the caller then fails its whole transaction, as the work loop
// does (no Ack is written inside a Tx).
Result<Settled> WriteSettlementAlone(const Context& ctx, internal::sqlite::Writer& w, const Settlement& s,
                                     std::int64_t now);
// One settlement as a grouped write of its own.
Error SettleNow(const Context& ctx, const Settlement& s);
// One settlement inside the job store's transaction that tx is: written at
// once in a savepoint of its own, its signals held until the commit.
Error SettleInTx(const Context& ctx, TxState& tx, const Settlement& s);
// The in-memory effects of a written settlement: the alarm lowered to its
// due time, a failure or a lost lease told to the queue's quiet logs.
void ApplySettled(const Settled& s, QueueState& q);

// The delay of the retry after attempt n, in milliseconds: 90 % to 110 % of
// first doubled n − 1 times, at most longest.
std::int64_t BackoffMillis(std::int64_t n, Duration first, Duration longest);
// The text kept for a failure: at most 4096 bytes and "…", valid UTF-8.
std::string Describe(const Error& err);

Error LostLease();

}  // namespace quernhold::jobs::detail
