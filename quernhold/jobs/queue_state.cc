/*
 * Opens and looks up the per-queue state that every handle of a job store shares, and holds the
 * write helpers that queue operations go through. OpenQueueState and LookAtQueueState each check
 * the name, enter the call's admission and refuse to run inside a transaction, then take the
 * store's opened mutex. The first registers the name in the queues table and keeps the new state
 * in store->queues. The second only reads the row, and when no state is open it returns one that
 * nobody keeps. QueueWrite and WriteValue admit a write slot and reserve memory before they join a
 * grouped update.
 */
#include "quernhold/jobs/queue_state.h"

#include <optional>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {

// Each quiet log is given this->name rather than name, because the parameter has already been
// moved into the member: members start in declaration order, and name comes before failures.
QueueState::QueueState(std::int64_t id, std::string name, std::string kind, Policy policy, const Logger& log,
                       std::weak_ptr<StoreState> store)
    : id(id),
      name(std::move(name)),
      kind(std::move(kind)),
      policy(policy),
      store(std::move(store)),
      failures(log, std::string(kQuietFailed), this->name),
      limits(log, std::string(kQuietLimits), this->name),
      panics(log, std::string(kQuietPanics), this->name),
      lost(log, std::string(kQuietLost), this->name),
      progress(log, std::string(kQuietProgress), this->name) {}

// Bytes are tested one at a time as ASCII, so any multibyte UTF-8 character fails. For example,
// "a-b_c" passes, "_a" fails on its first byte, and a 65-byte name fails on length before any byte
// is read.
bool ValidQueueName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  // For a one-character name, substr(1) is empty, so a single letter or digit passes.
  for (char c : name.substr(1))
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

namespace {

// The queue's row: made once in the file's life, its kind never changed.
Result<std::int64_t> RegisterQueue(const Context& ctx, StoreState& store, std::string_view name,
                                   std::string_view kind) {
  // id and stored are filled inside the write callback and read only after it returns without
  // error.
  std::int64_t id = 0;
  std::string stored;
  Error err = store.file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
    // On a name already present the insert does nothing, so a later open neither fails nor moves
    // the row's id. The select then reads back whichever row exists, with the kind it was first
    // stored with.
    auto made = w.ExecContext(
        ctx, "insert into _quernhold_jobs_queues (name, kind) values (?1, ?2) on conflict (name) do nothing",
        {name, kind});
    if (!made) return made.error();
    return sq::QueryRow(ctx, w, "select id, kind from _quernhold_jobs_queues where name = ?1", {name})
        .Scan(id, stored);
  });
  if (err) return Fail(Errorf("jobs: open queue %q: %w", name, err));
  // The first insert fixes a name's kind. For example, "nightly" stored as a queue and later
  // opened as a schedule finds the old kind here and is refused.
  if (stored != kind) return Fail(Errorf("%w: jobs: %q is a %s, opened as a %s", ErrInvalidRequest, name, stored, kind));
  return id;
}

}  // namespace

Result<std::shared_ptr<QueueState>> OpenQueueState(const Context& ctx, Admission& call,
                                                   const std::shared_ptr<StoreState>& store, std::string_view name,
                                                   std::string_view kind, const Policy& policy) {
  // A bad name is refused before the call is admitted or the store is touched.
  if (!ValidQueueName(name)) return Fail(Errorf("%w: jobs: queue name %q", ErrInvalidRequest, name));
  if (Error err = call.Enter(ctx)) return Fail(err);
  if (Error err = store->CheckNotInTx()) return Fail(err);
  // Held across the registration's write, so that two opens of one name
  // make one state.
  std::lock_guard lock(store->opened);
  if (auto it = store->queues.find(name); it != store->queues.end()) {
    const QueueState& q = *it->second;
    // An open state is reused only when both kind and policy match. The same name with another
    // policy or kind is refused rather than replacing a state other handles share, so a schedule
    // open of a queue name gets the "other options" message, not the kind message.
    if (q.kind == kind && q.policy.SameAs(policy)) return it->second;
    return Fail(Errorf("%w: jobs: queue %q is open as a %s with other options", ErrInvalidRequest, name, q.kind));
  }
  // This is reached only on the first open of the name while this store is up. The row may already
  // be in the file, in which case its id is kept.
  auto id = RegisterQueue(ctx, *store, name, kind);
  if (!id) return Fail(id.error());
  // The state holds only a weak_ptr back to the store, while the store's queues map holds the
  // state.
  auto q = std::make_shared<QueueState>(*id, std::string(name), std::string(kind), policy, store->log(), store);
  store->queues.emplace(std::string(name), q);
  return q;
}

Result<std::shared_ptr<QueueState>> LookAtQueueState(const Context& ctx, Admission& call,
                                                     const std::shared_ptr<StoreState>& store, std::string_view name,
                                                     std::string_view kind) {
  if (!ValidQueueName(name)) return Fail(Errorf("%w: jobs: queue name %q", ErrInvalidRequest, name));
  if (Error err = call.Enter(ctx)) return Fail(err);
  if (Error err = store->CheckNotInTx()) return Fail(err);
  // This is the same lock that opens take, so a look and an open of one name never interleave over
  // the map.
  std::lock_guard lock(store->opened);
  if (auto it = store->queues.find(name); it != store->queues.end()) {
    // Only the kind is compared, so an open state is shared whatever its policy.
    if (it->second->kind != kind)
      return Fail(Errorf("%w: jobs: %q is a %s, opened as a %s", ErrInvalidRequest, name, it->second->kind, kind));
    return it->second;
  }
  std::int64_t id = 0;
  std::string stored;
  Error err = store->file().ViewPrepared(ctx, [&](sq::Reader& r) -> Error {
    return sq::QueryRow(ctx, r, "select id, kind from _quernhold_jobs_queues where name = ?1", {name}).Scan(id, stored);
  });
  // ErrNoRows means the name was never registered. It is refused as an invalid request, and
  // nothing is written because this path only reads.
  if (err && Is(err, sq::ErrNoRows)) return Fail(Errorf("%w: jobs: no queue %q in this store", ErrInvalidRequest, name));
  if (err) return Fail(Errorf("jobs: open queue %q: %w", name, err));
  if (stored != kind) return Fail(Errorf("%w: jobs: %q is a %s, opened as a %s", ErrInvalidRequest, name, stored, kind));
  // The state gets the options of an empty Collect::Queue and is not put in store->queues. A later
  // OpenQueueState therefore makes its own state with the application's policy.
  auto policy = Collect::Queue({});
  if (!policy) return Fail(policy.error());
  return std::make_shared<QueueState>(id, std::string(name), std::string(kind), *policy, store->log(), store);
}

Error QueueWrite(const Context& ctx, Admission& call, StoreState& store, std::int64_t n,
                 FunctionRef<Error(internal::sqlite::Writer&)> write) {
  // The order is transaction check, then write slot, then memory. slot and memory stay in locals
  // until UpdateGroupedAs has returned.
  if (Error err = store.CheckNotInTx()) return err;
  auto slot = store.AdmitWrite(call, ctx);
  if (!slot) return slot.error();
  auto memory = store.Reserve(call, ctx, n);
  if (!memory) return memory.error();
  // n is both the memory reserved and the write's weight in the grouped update.
  return store.file().UpdateGroupedAs(ctx, {}, n, write);
}

Error WriteValue(const Context& ctx, Admission& call, StoreState& store, std::int64_t weight,
                 FunctionRef<Result<std::string>()> encode,
                 FunctionRef<Error(internal::sqlite::Writer&, const Kept&)> write) {
  if (Error err = store.CheckNotInTx()) return err;
  auto slot = store.AdmitWrite(call, ctx);
  if (!slot) return slot.error();
  // weight is reserved before encode runs, so the encoding itself is covered by the reservation.
  auto memory = store.Reserve(call, ctx, weight);
  if (!memory) return memory.error();
  auto bytes = encode();
  if (!bytes) return bytes.error();
  const Kept kept = Keep(std::move(*bytes));
  // The reservation is cut to the encoded size as soon as that size is known. For example, a value
  // weighed at 10000 that encodes to 4000 bytes gives back 6000 before the commit.
  memory->Shrink(kept.size());
  return store.file().UpdateGroupedAs(ctx, {}, kept.size(), [&](sq::Writer& w) { return write(w, kept); });
}

Error WaitingLimit(std::int64_t max_waiting) {
  // The error is typed with WaitingLimitError so As can recover the limit, and it wraps
  // ErrResourceLimit so Is matches it as a resource limit.
  return Error::Typed(WaitingLimitError{max_waiting}, Sprintf("jobs: queue holds %d jobs, its MaxWaiting", max_waiting),
                      {ErrResourceLimit});
}

Error CheckRoom(const Context& ctx, internal::sqlite::Writer& w, std::int64_t queue, std::int64_t max_waiting) {
  std::int64_t waiting = 0;
  if (Error err = sq::QueryRow(ctx, w, "select waiting from _quernhold_jobs_queues where id = ?1", {queue}).Scan(waiting))
    return err;
  // Equality already refuses: with max_waiting 5 and 5 waiting, the sixth job fails. The count
  // comes from the queue row's waiting column, not from counting jobs.
  return waiting >= max_waiting ? WaitingLimit(max_waiting) : Error();
}

Error DropFailedJob(const Context& ctx, internal::sqlite::Writer& w, std::int64_t queue, std::string_view key) {
  // Whether a row was found is dropped here; only an error reaches the caller.
  auto dropped = DropFailedJobFound(ctx, w, queue, key);
  return dropped ? Error() : dropped.error();
}

Result<bool> DropFailedJobFound(const Context& ctx, internal::sqlite::Writer& w, std::int64_t queue,
                                std::string_view key) {
  std::optional<std::int64_t> spill;
  // The returning clause removes the failed row and reports its spill id in one statement.
  // ErrNoRows means no failed job had that key.
  Error err = sq::QueryRow(ctx, w, "delete from _quernhold_jobs_failed where queue = ?1 and key = ?2 returning spill",
                           {queue, key})
                  .Scan(spill);
  if (Is(err, sq::ErrNoRows)) return false;
  if (err) return Fail(err);
  // A null spill means the value was stored in the failed row itself, so nothing else has to go.
  if (!spill) return true;
  // The spilled row is deleted through the same writer as the failed row.
  auto gone = w.ExecContext(ctx, "delete from _quernhold_jobs_spilled where id = ?1", {*spill});
  if (!gone) return Fail(gone.error());
  return true;
}

void PublishProgress(const std::shared_ptr<Lease>& lease, Result<std::string> json) {
  // A null lease, or one whose queue() is null, drops the progress without a trace.
  if (!lease) return;
  auto queue = lease->queue();
  if (!queue) return;
  std::string detail;
  // Both a failed encoding and an oversize JSON go to the progress quiet log. Only JSON of at most
  // kMaxProgress bytes reaches the watch; for example, 4097 bytes logs "4097 bytes of JSON, past
  // 4096".
  if (!json) {
    detail = json.error().Text();
  } else if (static_cast<std::int64_t>(json->size()) > kMaxProgress) {
    detail = Sprintf("%d bytes of JSON, past %d", static_cast<std::int64_t>(json->size()), kMaxProgress);
  } else {
    queue->watch.Report(lease, std::move(*json));
    return;
  }
  queue->progress.ObserveNow(detail);
}

}  // namespace quernhold::jobs::detail
