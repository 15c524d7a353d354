// The engine's shared services: write admission, memory, revisions, the
// guard against waiting for one's own writer, and the checks of a bound Tx.
#include "quernhold/kv/state.h"

#include "quernhold/base/format.h"
#include "quernhold/kv/special.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv::detail {

State::~State() = default;

// Refuses only when this thread holds the file's writer, as it does while a Tx function runs here.
Error State::CheckNotInTx() const {
  if (!InTxOnThisThread()) return {};
  return Errorf(
      "%w: kv: a call outside the Tx whose function runs on this thread would wait for the writer that Tx "
      "holds; bind the bucket to it with WithTx",
      ErrInvalidRequest);
}

// The gate is entered before a slot is taken, so a call refused at the gate holds none of the 2048
// write slots.
Result<internal::admission::Slot> State::AdmitWrite(Admission& call, const Context& ctx) {
  if (Error err = call.Enter(ctx)) return Fail(err);
  return writes.Take(ctx);
}

Result<Reservation> State::Reserve(Admission& call, const Context& ctx, std::int64_t n) {
  // A request of zero or less still reserves one byte; only resource-limit failures gain the "kv:"
  // prefix, and other errors pass unchanged.
  auto r = call.Reserve(ctx, n <= 0 ? 1 : n);
  if (!r && Is(r.error(), ErrResourceLimit)) return Fail(Errorf("kv: %w", r.error()));
  return r;
}

Result<Reservation> State::ReserveNow(std::int64_t n) {
  // Takes the bytes without waiting, and any failure is wrapped with the reason a bound call
  // cannot wait.
  auto r = life->runtime().ReserveNow(n <= 0 ? 1 : n);
  if (!r)
    return Fail(Errorf("kv: inside Tx or View, which hold what the calls holding memory wait for: %w", r.error()));
  return r;
}

namespace {
constexpr std::string_view kStoreRevision = "update meta set value = ?1 where name = 'revision'";
// Revisions grow in the order writes run, but a write outside the group's
// hook (one that wrote the row itself) may have stored a higher one already.
constexpr std::string_view kStoreGroupRevision =
    "update meta set value = ?1 where name = 'revision' and value < ?1";
}  // namespace

Error RevisionRow::Took(const Context& ctx, sq::Writer& w, std::int64_t rev) {
  // Outside a group (Deferred::No) the row is stored at once; inside one, only taken_ is recorded
  // and the group's end stores it.
  switch (sq::AtGroupEnd(w, *this)) {
    case sq::Deferred::No: {
      auto r = w.ExecContext(ctx, kStoreRevision, {rev});
      return r ? Error() : r.error();
    }
    case sq::Deferred::First:
      // What a group that failed before its end left here is not stored.
      kept_ = 0;
      break;
    case sq::Deferred::Again: break;
  }
  taken_ = rev;
  return {};
}

void RevisionRow::WriteEnded(bool kept) noexcept {
  // Only a write that stayed raises kept_: with kept_ 5, taking 7 makes it 7, while a rolled-back
  // 7 leaves 5.
  if (kept && taken_ > kept_) kept_ = taken_;
  taken_ = 0;
}

Error RevisionRow::Run(const Context& ctx, sq::Writer& w) {
  // The exchange clears kept_ for the next group; zero means no write stayed, so nothing is
  // stored.
  const std::int64_t rev = std::exchange(kept_, 0);
  taken_ = 0;
  if (rev == 0) return {};
  auto r = w.ExecContext(ctx, kStoreGroupRevision, {rev});
  return r ? Error() : r.error();
}

Result<std::int64_t> State::NextRevision(const Context& ctx, sq::Writer& w) {
  // fetch_add returns the old value, so the first revision is 1 and each caller gets a distinct
  // one.
  const std::int64_t rev = revision.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (Error err = revision_row.Took(ctx, w, rev)) return Fail(err);
  return rev;
}

Error TxState::Usable(const State* of) const {
  if (of != state) return Errorf("%w: kv: a transaction of another store", ErrInvalidRequest);
  if (!open.load(std::memory_order_acquire))
    return Errorf("%w: kv: a transaction used after its function returned", ErrStoreClosed);
  // Once a View's 5-second context is done, every later bound call fails with that context's
  // error.
  if (snapshot && view_ctx.Done()) return view_ctx.Err();
  return {};
}

Error TxState::UsableForWrite(const State* of) const {
  if (Error err = Usable(of)) return err;
  if (!writer) return Errorf("%w: kv: a write inside View; Tx writes", ErrInvalidRequest);
  return {};
}

Error TxState::WithReader(const State* of, FunctionRef<Error(sq::Reader&)> fn) const {
  // The turn is held from the checks to the end of fn, so Close, which takes the same turn, cannot
  // close the Tx in between.
  std::lock_guard turn(turn_);
  if (Error err = Usable(of)) return err;
  // A Tx reads through its writer's connection, a View through its snapshot.
  if (writer) return fn(*writer);
  return fn(*snapshot);
}

Error TxState::WithWriter(const State* of, FunctionRef<Error(sq::Writer&)> fn) const {
  std::lock_guard turn(turn_);
  if (Error err = UsableForWrite(of)) return err;
  return fn(*writer);
}

void TxState::Close() noexcept {
  std::lock_guard turn(turn_);
  // Taking the turn first makes Close wait for a running bound call before it refuses every later
  // one.
  open.store(false, std::memory_order_release);
}

}  // namespace quernhold::kv::detail
