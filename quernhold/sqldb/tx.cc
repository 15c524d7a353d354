#include <atomic>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/sqldb/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::sqldb {

namespace sqlite = ::quernhold::internal::sqlite;
namespace engine = ::quernhold::internal::engine;

namespace detail {

struct TxState {
  std::shared_ptr<State> db;
  sqlite::Writer* writer = nullptr;  // none in a view
  sqlite::Reader* reader = nullptr;  // the writer itself in a write transaction
  std::optional<Context> snapshot;   // a view's context, with its deadline
  std::atomic<bool> open{false};
  struct Added {
    std::shared_ptr<Change> change;
    Error failure;  // of its Bytes or Apply
  };
  std::vector<Added> changes;  // the function's own thread only

  // Tells every added change the outcome, in order, once.
  void TellDone(const Error& outcome) {
    std::vector<Added> told = std::move(changes);
    changes.clear();
    for (Added& a : told) a.change->Done(outcome ? outcome : a.failure);
  }
};

namespace {

// Marks a Tx usable while its function runs, and unusable however it ends.
class OpenWhileRunning {
 public:
  OpenWhileRunning(TxState& t, State* holding) noexcept : t_(t), holding_(holding) {
    t_.open.store(true, std::memory_order_release);
  }
  ~OpenWhileRunning() {
    t_.open.store(false, std::memory_order_release);
    if (holding_) {
      std::lock_guard g(holding_->holder_mu);
      holding_->holder.reset();
    }
  }
  OpenWhileRunning(const OpenWhileRunning&) = delete;
  OpenWhileRunning& operator=(const OpenWhileRunning&) = delete;

 private:
  TxState& t_;
  State* holding_;
};

}  // namespace
}  // namespace detail

bool Tx::IsView() const noexcept { return s_->writer == nullptr; }

Error DB::Tx(const Context& ctx, FunctionRef<Error(sqldb::Tx&)> fn, std::source_location site) {
  return Tx(ctx, nullptr, fn, site);
}

Error DB::View(const Context& ctx, FunctionRef<Error(sqldb::Tx&)> fn) { return View(ctx, nullptr, fn); }

Error DB::Tx(const Context& ctx, const std::shared_ptr<const Authorizer>& policy, FunctionRef<Error(sqldb::Tx&)> fn,
             std::source_location site) {
  detail::State& s = *state_;
  // A Tx inside this database's own Tx would wait for itself.
  if (Error err = s.RefuseInsideTx()) return err;
  engine::Call gate(*s.life);
  ::quernhold::internal::admission::Slot slot;
  if (Error err = s.AdmitWrite(ctx, gate, slot)) return err;
  auto t = std::make_shared<detail::TxState>();
  t->db = state_;
  sqldb::Tx handle(t);
  Error fn_err;
  Error err;
  try {
    err = s.file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
      {
        std::lock_guard g(s.holder_mu);
        s.holder = detail::Holder{detail::Site(site), s.runtime().Now()};
      }
      t->writer = &w;
      t->reader = &w;
      detail::OpenWhileRunning running(*t, &s);
      fn_err = fn(handle);
      return fn_err;
    }, detail::FunctionsOf(policy));
  } catch (...) {
    t->TellDone(ErrWritePanicked);
    throw;  // the slot and the gate are given back on the way out
  }
  // The function's own error comes back as it is; the rest is explained.
  Error outcome = fn_err && err.SameAs(fn_err) ? err : s.Explain(err);
  t->TellDone(outcome);
  return outcome;
}

Error DB::View(const Context& ctx, const std::shared_ptr<const Authorizer>& policy,
               FunctionRef<Error(sqldb::Tx&)> fn) {
  detail::State& s = *state_;
  engine::Call gate(*s.life);
  if (Error err = gate.Enter(ctx)) return err;
  auto [vctx, cancel] = WithTimeout(ctx, s.tuning.snapshot, ErrSnapshotHeld);
  auto t = std::make_shared<detail::TxState>();
  t->db = state_;
  t->snapshot = vctx;
  sqldb::Tx handle(t);
  Error fn_err;
  Error err = s.file().ViewPrepared(vctx, [&](sqlite::Reader& r) -> Error {
    t->reader = &r;
    detail::OpenWhileRunning running(*t, nullptr);
    fn_err = fn(handle);
    return fn_err;
  }, detail::FunctionsOf(policy));
  if (fn_err && err.SameAs(fn_err)) return err;
  return s.Explain(detail::HeldTooLong(vctx, std::move(err)));
}

Error Tx::run(const Context& ctx, detail::Call& call) {
  detail::TxState& t = *s_;
  detail::State& s = *t.db;
  if (!t.open.load(std::memory_order_acquire))
    return Errorf("%w: sql %q: a transaction used after its function returned", ErrStoreClosed, s.name);
  if (call.write && t.writer == nullptr)
    return Errorf("%w: sql %q: a write inside View; Tx writes", ErrInvalidRequest, s.name);
  auto args = detail::EncodeArguments(call.args);
  if (!args) return s.Explain(args.error());
  Context sctx = ctx;
  Canceler cancel;
  if (t.snapshot)
    if (auto deadline = t.snapshot->Deadline()) std::tie(sctx, cancel) = WithDeadline(ctx, *deadline, ErrSnapshotHeld);
  // A transaction holds what calls waiting for memory may wait on: take it
  // at once or fail.
  auto held = s.Hold(ctx, detail::Weigh(call.args) + (call.rows ? detail::kFirstHold : 0), call.bound, false);
  if (!held)
    return s.Explain(
        Errorf("inside Tx or View, which hold what the calls holding memory wait for: %w", held.error()));
  // In a view the statements run on a reader: they may not write.
  const sqlite::Checks checks = detail::ChecksOf(call, t.writer == nullptr, held->budget);
  Error err = call.write ? detail::WriteTo(sctx, call, *t.writer, checks, *args, *held)
                         : detail::ReadFrom(sctx, call, *t.reader, checks, *args, *held);
  return s.Explain(detail::HeldTooLong(sctx, std::move(err)));
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  detail::Call call{.query = query, .args = args, .write = true};
  if (Error err = run(ctx, call)) return Fail(err);
  return call.result;
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view query, std::initializer_list<Arg> args) {
  return Exec(ctx, query, std::span<const Arg>(args.begin(), args.size()));
}

Error Tx::Add(const Context& ctx, std::shared_ptr<Change> change) {
  detail::TxState& t = *s_;
  detail::State& s = *t.db;
  if (!change) return Errorf("%w: sql %q: Add of no change", ErrInvalidRequest, s.name);
  Error refused;
  if (!t.open.load(std::memory_order_acquire))
    refused = Errorf("%w: sql %q: a transaction used after its function returned", ErrStoreClosed, s.name);
  else if (t.writer == nullptr)
    refused = Errorf("%w: sql %q: a change inside View; Tx writes", ErrInvalidRequest, s.name);
  if (refused) {
    change->Done(refused);
    return refused;
  }
  const std::size_t at = t.changes.size();
  t.changes.push_back({change, {}});
  auto failed = [&](Error err) {
    err = s.Explain(std::move(err));
    t.changes[at].failure = err;
    return err;
  };
  auto bytes = change->Bytes();
  if (!bytes) return failed(bytes.error());
  // In a savepoint of its own, so that a change that fails leaves no rows.
  sqlite::Writer& w = *t.writer;
  if (auto sp = w.ExecContext(ctx, "savepoint sqldb_change"); !sp) return failed(sp.error());
  if (Error applied = change->Apply(ctx, s.file(), w)) {
    auto undone = w.ExecContext(WithoutCancel(ctx), "rollback to sqldb_change");
    auto released = w.ExecContext(WithoutCancel(ctx), "release sqldb_change");
    return failed(Join({applied, undone ? Error() : undone.error(), released ? Error() : released.error()}));
  }
  if (auto rel = w.ExecContext(ctx, "release sqldb_change"); !rel) return failed(rel.error());
  return {};
}

}  // namespace quernhold::sqldb
