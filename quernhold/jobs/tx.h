// One write transaction of a job store: several calls applied together, or
// none of them, their in-memory signals (alarms, watchers) held back until it
// commits.
//
//   Error err = jobs->Tx(ctx, [&](jobs::Tx& tx) -> Error {
//     if (Error e = mail.WithTx(tx).Enqueue(ctx, m1)) return e;
//     return mail.WithTx(tx).Enqueue(ctx, m2);
//   });
//
// Inside the function, queues are used through handles bound with WithTx and
// on the function's thread only; an unbound call of the same store fails at
// once with ErrInvalidRequest (it would wait for the writer the transaction
// holds). A bound handle used after the function returned fails with
// ErrStoreClosed.
#pragma once

#include <memory>

namespace quernhold::jobs {

namespace detail {
struct TxState;
}  // namespace detail

class Tx {
 public:
  // The transaction's state (package use).
  explicit Tx(std::shared_ptr<detail::TxState> state) : state_(std::move(state)) {}
  const std::shared_ptr<detail::TxState>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<detail::TxState> state_;
};

}  // namespace quernhold::jobs
