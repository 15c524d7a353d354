// A job store's write transaction: one writer transaction for the whole
// function, its own block of ids, and the signals of its calls run after
// the commit.
#include "quernhold/jobs/tx.h"

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/jobs/tx_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {

namespace detail {

Error TxState::CheckOpen() const {
  if (open.load(std::memory_order_acquire)) return {};
  return Errorf("jobs: a handle used after its transaction: %w", ErrStoreClosed);
}

// Ids come from the transaction's own block; once ids_next reaches ids_end, a new block is
// reserved through the transaction's writer, so a rollback undoes the reservation too.
Result<std::int64_t> TxState::NextID(const Context& ctx) {
  if (Error err = CheckOpen()) return Fail(err);
  if (ids_next == ids_end) {
    auto high = ReserveIDBlock(ctx, *writer);
    if (!high) return Fail(high.error());
    // A reservation ending at 2000 sets ids_next to 1000 and ids_end to 2000, so this block yields
    // 1001 through 2000.
    ids_next = *high - kIDBlock;
    ids_end = *high;
  }
  return ++ids_next;
}

}  // namespace detail

Error Store::Tx(const Context& ctx, FunctionRef<Error(jobs::Tx&)> fn) {
  detail::StoreState& s = *state_;
  detail::Admission call(*s.life);
  // Checked before admission, since a thread that already holds the writer would wait on itself.
  if (Error err = s.CheckNotInTx()) return err;
  auto slot = s.AdmitWrite(call, ctx);
  if (!slot) return slot.error();
  auto state = std::make_shared<detail::TxState>();
  state->store = &s;
  Error err = s.file().UpdatePrepared(ctx, [&](internal::sqlite::Writer& w) -> Error {
    state->writer = &w;
    state->open.store(true, std::memory_order_release);
    jobs::Tx tx(state);
    // However fn returns, the state is marked closed and the writer dropped, so handles kept past
    // the function fail CheckOpen.
    struct Close {
      detail::TxState& st;
      ~Close() {
        st.open.store(false, std::memory_order_release);
        st.writer = nullptr;
      }
    } close{*state};
    return fn(tx);
  });
  // Deferred signals run only after a commit; on failure they are discarded.
  if (!err) {
    for (auto& after : state->after) after();
  }
  state->after.clear();
  return err;
}

}  // namespace quernhold::jobs
