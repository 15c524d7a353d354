// The job store's services for its queues: admission, memory, the clock,
// ids in blocks and the guard against waiting for one's own writer.
#include "quernhold/jobs/store_state.h"

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {

StoreState::~StoreState() = default;

// Refuses only when this thread holds the store's writer. A call that waited for the writer here
// would wait for itself.
Error StoreState::CheckNotInTx() const {
  if (!file().WriterHeldByThisThread()) return {};
  return Errorf(
      "%w: jobs: a call outside the transaction whose function runs on this thread would wait for the writer "
      "that transaction holds; bind the queue to it",
      ErrInvalidRequest);
}

// The admission is entered before a write slot is taken, and both wait under ctx.
Result<internal::admission::Slot> StoreState::AdmitWrite(Admission& call, const Context& ctx) {
  if (Error err = call.Enter(ctx)) return Fail(err);
  return writes.Take(ctx);
}

Result<Reservation> StoreState::Reserve(Admission& call, const Context& ctx, std::int64_t n) {
  if (Error err = call.Enter(ctx)) return Fail(err);
  // A count of zero or less reserves nothing and returns an empty reservation.
  if (n <= 0) return Reservation();
  auto r = call.Reserve(ctx, n);
  // Only resource-limit failures get the jobs prefix; other errors pass through unchanged.
  if (!r && Is(r.error(), ErrResourceLimit)) return Fail(Errorf("jobs: %w", r.error()));
  return r;
}

// Takes memory without waiting. Inside a transaction, the writes holding memory are waiting for
// this thread's writer and would never release it.
Result<Reservation> StoreState::ReserveNow(std::int64_t n) {
  if (n <= 0) return Reservation();
  auto r = life->runtime().ReserveNow(n);
  if (!r) return Fail(Errorf("jobs: inside Tx, which holds the writer that the writes holding memory wait for: %w", r.error()));
  return r;
}

Result<std::int64_t> StoreState::Clock(Admission& call) {
  auto now = call.Now();
  if (!now) return Fail(now.error());
  return now->UnixMilli();
}

// Advances the stored counter by one block and returns its new high end. The ids just below it,
// down to high − kIDBlock + 1, belong to the caller.
Result<std::int64_t> ReserveIDBlock(const Context& ctx, sq::Writer& w) {
  std::int64_t high = 0;
  Error err = sq::QueryRow(ctx, w, "update _quernhold_jobs_meta set value = value + ?1 where name = 'ids' returning value",
                           {kIDBlock})
                  .Scan(high);
  if (err) return Fail(Errorf("jobs: reserve ids: %w", err));
  return high;
}

// Ids come from the current block under ids_mu, and a fresh block is reserved in its own write
// once the block runs out. For example, with a block of 100 and a returned high of 300, the ids
// handed out are 201 to 300.
Result<std::int64_t> StoreState::NextID(const Context& ctx) {
  std::lock_guard lock(ids_mu);
  if (ids_next == ids_end) {
    std::int64_t high = 0;
    Error err = file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
      auto end = ReserveIDBlock(ctx, w);
      if (!end) return end.error();
      high = *end;
      return {};
    });
    if (err) return Fail(err);
    ids_next = high - kIDBlock;
    ids_end = high;
  }
  return ++ids_next;
}

// The queues are copied under the lock, so callers can walk the list without holding it.
std::vector<std::shared_ptr<QueueState>> StoreState::OpenQueues() {
  std::lock_guard lock(opened);
  std::vector<std::shared_ptr<QueueState>> out;
  out.reserve(queues.size());
  for (const auto& [name, q] : queues) out.push_back(q);
  return out;
}

}  // namespace quernhold::jobs::detail
