// Clear of a branch: a small one (at most 10,000 rows, hidden and expired
// ones counted) is deleted at once; a larger one is marked, which hides its
// rows from every statement until maintenance deletes them in batches.
#include "quernhold/kv/clear.h"

#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/kv/branch_access.h"
#include "quernhold/kv/counter_statements.h"
#include "quernhold/kv/counters.h"
#include "quernhold/kv/held_counters.h"
#include "quernhold/kv/state.h"
#include "quernhold/kv/statements.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

namespace sq = internal::sqlite;

namespace detail {

// Each row the query returns must yield one nullable spill id. Rows are counted and spill ids
// collected first, and the spilled values are deleted only once every row has been read. It
// returns the number of rows.
Result<std::int64_t> DeleteReturningSpill(const Context& ctx, sq::Writer& w, std::string_view query,
                                          std::span<const sq::Arg> args, std::string_view what) {
  auto rows = w.QueryContext(ctx, query, args);
  if (!rows) return Fail(rows.error());
  std::int64_t deleted = 0;
  std::vector<std::int64_t> spills;
  Error err = sq::EachRow(*rows, what, [&](sq::Rows& r) -> Error {
    std::optional<std::int64_t> spill;
    if (Error e = r.Scan(spill)) return e;
    deleted++;
    if (spill) spills.push_back(*spill);
    return {};
  });
  if (err) return Fail(err);
  for (std::int64_t id : spills) {
    auto d = w.ExecContext(ctx, sql::kDeleteSpilled, {id});
    if (!d) return Fail(d.error());
  }
  return deleted;
}

Error ClearIn(const Context& ctx, sq::Writer& w, State& state, std::int64_t bucket, std::string_view prefix,
              bool in_tx) {
  std::string lower(prefix), upper(prefix);
  lower += '\x01';
  upper += '\x03';
  std::int64_t count = 0;
  // The count stops at kClearBound + 1, enough to tell a small branch from a large one without
  // counting it all.
  if (Error err = sq::QueryRow(ctx, w, sql::kCountRange, {bucket, sq::Blob{lower}, sq::Blob{upper}, kClearBound + 1})
                      .Scan(count))
    return err;
  // A small branch is deleted outright, and its spilled values with it.
  if (count <= kClearBound) {
    const sq::Arg args[] = {bucket, sq::Blob{lower}, sq::Blob{upper}};
    auto n = DeleteReturningSpill(ctx, w, sql::kDeleteRange, args, "a cleared branch");
    return n ? Error() : n.error();
  }
  // Inside a transaction a large branch is refused with ErrResourceLimit rather than marked.
  if (in_tx) return Errorf("%w: a Clear of more than %d keys inside a transaction", ErrResourceLimit, kClearBound);
  // The mark stores the branch prefix with a new revision. Rows under that prefix stay hidden
  // until maintenance deletes them.
  auto rev = state.NextRevision(ctx, w);
  if (!rev) return rev.error();
  auto r = w.ExecContext(ctx, sql::kMark, {bucket, sq::Blob{prefix}, *rev});
  return r ? Error() : r.error();
}

}  // namespace detail

// Bound, the clear runs in a savepoint via CommitAlone. Unbound, it takes a write turn and runs in
// its own update, not a grouped commit. Failures are wrapped by FailFor with an empty key.
Error BucketCore::Clear(const Context& ctx) const {
  if (Error err = Unusable()) return err;
  if (err_) return err_;
  Error err;
  if (tx_) {
    err = CommitAlone(ctx, [&](sq::Writer& w) { return detail::ClearIn(ctx, w, *state_, id_, prefix_, true); });
  } else if (!(err = state_->CheckNotInTx())) {
    Admission admit(*state_->life);
    auto slot = state_->AdmitWrite(admit, ctx);
    if (!slot) {
      err = slot.error();
    } else {
      err = state_->file().UpdatePrepared(
          ctx, [&](sq::Writer& w) { return detail::ClearIn(ctx, w, *state_, id_, prefix_, false); });
      // The write turn is released whether or not the update succeeded.
      slot->Release();
    }
  }
  return FailFor(std::move(err), "");
}

Error Counters::Clear(const Context& ctx) const {
  if (Error err = core_.Unusable()) return err;
  // Counters without memory_ have every value in the store and clear like any branch.
  if (!memory_) return core_.Clear(ctx);
  using A = BranchAccess;
  if (const Error& deferred = A::Deferred(core_)) return deferred;
  // Memory-held counters refuse a bound Clear, since their unflushed values cannot join the Tx.
  if (A::Bound(core_))
    return core_.FailFor(
        Errorf("%w: kv: LoseAtMost counters live in memory between flushes and join no transaction; open them "
               "without LoseAtMost to use them in Tx",
               ErrInvalidRequest),
        "");
  detail::State& state = *A::State(core_);
  if (Error err = state.CheckNotInTx()) return core_.FailFor(err, "");
  Admission admit(*state.life);
  auto slot = state.AdmitWrite(admit, ctx);
  if (!slot) return core_.FailFor(slot.error(), "");
  // memory_->Clear gets the branch prefix and the store step. ClearIn runs with in_tx false, so a
  // large branch here is marked rather than refused.
  Error err = memory_->Clear(ctx, core_.prefix(), [&](sq::Writer& w) {
    return detail::ClearIn(ctx, w, state, core_.id(), core_.prefix(), false);
  });
  slot->Release();
  return core_.FailFor(std::move(err), "");
}

}  // namespace quernhold::kv
