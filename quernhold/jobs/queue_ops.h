// The operations behind Queue and Job, free of the value type: the typed
// handles encode and decode values and call these. Package-private.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/jobs/queue_options.h"

namespace quernhold::internal::sqlite {
class Change;
}  // namespace quernhold::internal::sqlite

namespace quernhold::jobs::detail {

struct StoreState;
struct QueueState;
struct TxState;
class Lease;

// What a queue handle is bound to.
struct Bound {
  const std::shared_ptr<StoreState>& store;
  const std::shared_ptr<QueueState>& queue;
  const std::shared_ptr<TxState>& tx;  // null: not bound to a transaction
};

// A value to store: its weight before encoding (its length when raw, else
// the 1 MiB bound) and how to encode it.
struct ValueIn {
  std::int64_t weight;
  bool raw;
  FunctionRef<Result<std::string>()> encode;
};

Error Enqueue(const Context& ctx, const Bound& b, const ValueIn& v, std::span<const EnqueueOption> opts);
Error Update(const Context& ctx, const Bound& b, std::string_view key, const ValueIn& v,
             std::span<const EnqueueOption> opts);
Result<bool> Cancel(const Context& ctx, const Bound& b, std::string_view key);
std::unique_ptr<internal::sqlite::Change> Enqueued(const Context& ctx, const Bound& b, const ValueIn& v,
                                                   std::span<const EnqueueOption> opts);
// Refuses a transaction of another store.
Error CheckBinding(const Bound& b);

}  // namespace quernhold::jobs::detail

namespace quernhold::jobs::detail {

// One claimed job as the claim step returns it.
struct ClaimedRow {
  std::int64_t next = 0;
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::int64_t attempt = 0;
  std::int64_t token = 0;  // the lease's, presented by its settlements
  std::optional<std::string> key;
  std::optional<std::string> repeat;
  std::string value;
  std::optional<std::int64_t> spill;
  std::int64_t size = 0;
  std::int64_t until = 0;
};

// The lease span of a Claim (the queue's unless an option gives one), or the
// option's error as a JobError.
Result<Duration> ClaimLease(const Bound& b, std::span<const ClaimOption> opts);
// Claims at most one due job under a new lease; none when nothing is due.
Result<std::optional<ClaimedRow>> ClaimOne(const Context& ctx, const Bound& b, Duration lease);
std::shared_ptr<Lease> LeaseOf(const Bound& b, const ClaimedRow& row);
// The claimed row's stored value, its size of memory held while it is read.
Result<std::string> ClaimedValue(const Context& ctx, const Bound& b, const ClaimedRow& row);
// The claimed job is the caller's from now on: false when it was cancelled first.
bool StartClaimed(const Bound& b, const std::shared_ptr<Lease>& lease);
// A claimed job whose value no longer reads into the queue's type fails
// with that error; any other value error as a JobError.
Error ClaimedValueFailed(const Context& ctx, const Bound& b, const std::shared_ptr<Lease>& lease, Error err);

// The settlements of a claimed job.
enum class Outcome : std::int64_t { Ack = 1, Retry = 2, Fail = 3, Snooze = 4, GiveBack = 5, Extend = 6 };
Error Ack(const Context& ctx, const std::shared_ptr<Lease>& lease);
Error Retry(const Context& ctx, const std::shared_ptr<Lease>& lease, Error cause, std::span<const SettleOption> opts);
Error FailJob(const Context& ctx, const std::shared_ptr<Lease>& lease, Error cause);
Error Snooze(const Context& ctx, const std::shared_ptr<Lease>& lease, std::span<const SettleOption> opts);
Error Extend(const Context& ctx, const std::shared_ptr<Lease>& lease, Duration span);

}  // namespace quernhold::jobs::detail

namespace quernhold::jobs::detail {

// A step's answer kept for later attempts of the job's run.
Error KeepStep(const Context& ctx, const std::shared_ptr<Lease>& lease, std::string_view name, std::string_view answer);
// The step's kept answer, none when it was never kept.
Result<std::optional<std::string>> KeptStep(const Context& ctx, const std::shared_ptr<Lease>& lease,
                                        std::string_view name);

}  // namespace quernhold::jobs::detail

#include "quernhold/jobs/entry.h"

namespace quernhold::jobs::detail {

// Entries whose Value holds the stored bytes, decoded by the typed handle.
using RawEntry = Entry<std::string>;

// Get's lookup: the entry, its job id and (for a job running here) its lease end.
struct Sighted {
  RawEntry entry;
  bool found = false;
  std::int64_t id = 0;
  std::int64_t until = 0;
};
Result<Sighted> Sight(const Context& ctx, const Bound& b, std::string_view key);
Result<Page<std::string>> ScanRaw(const Context& ctx, const Bound& b, const Query& query);
// A stored value that no longer reads: "%w: jobs: %w" with ErrCorruptData.
Error CorruptValue(const Error& err);

// Follows the job under key in this process, yielding each new view of it
// until it has ended, yield answers false, ctx ends or the store closes.
void WatchRaw(const Context& ctx, const Bound& b, std::string_view key,
              FunctionRef<bool(const RawEntry&, const Error&)> yield);

}  // namespace quernhold::jobs::detail
