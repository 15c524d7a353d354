#include "quernhold/kv/kv_store.h"

#include <chrono>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/copy.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/kv/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

// The embedded migrations of kv.db (generated from kv/migrations).
const internal::sqlite::Scripts& Migrations();

namespace detail {

namespace {
constexpr std::int64_t kAppID = 0x514B5653;  // "QKVS"

// The store whose Tx function runs on this thread, holding its writer.
thread_local const State* tl_writer_held = nullptr;

class HoldingWriter {
 public:
  explicit HoldingWriter(const State* s) noexcept : prev_(std::exchange(tl_writer_held, s)) {}
  ~HoldingWriter() { tl_writer_held = prev_; }
  HoldingWriter(const HoldingWriter&) = delete;
  HoldingWriter& operator=(const HoldingWriter&) = delete;

 private:
  const State* prev_;
};
}  // namespace

State::~State() = default;

Result<std::int64_t> State::NowMs() {
  internal::admission::GateGuard guard(gate);
  if (Error err = guard.Enter(Context::Background(), closed_err)) return Fail(err);
  return clock().UnixMilli();
}

bool State::InTxOnThisThread() const noexcept { return tl_writer_held == this; }

Error State::CheckNotInTx() const {
  if (!InTxOnThisThread()) return {};
  return Errorf(
      "%w: kv: a call outside the Tx whose function runs on this thread would wait for the writer that Tx "
      "holds; bind the bucket to it with WithTx",
      ErrInvalidRequest);
}

Result<State::Admitted> State::AdmitWrite(const Context& ctx) {
  if (Error err = gate.Enter(ctx, closed_err)) return Fail(err);
  Admitted a;
  a.state = this;
  auto slot = writes.Take(ctx);
  if (!slot) return Fail(slot.error());  // a's destructor leaves the gate
  a.slot = std::move(*slot);
  return a;
}

Result<Reservation> State::Reserve(const Context& ctx, std::int64_t n) {
  auto r = runtime->Reserve(ctx, n <= 0 ? 1 : n);
  if (!r && Is(r.error(), ErrResourceLimit)) return Fail(Errorf("kv: %w", r.error()));
  return r;
}

Result<Reservation> State::ReserveNow(std::int64_t n) {
  auto r = runtime->ReserveNow(n <= 0 ? 1 : n);
  if (!r)
    return Fail(Errorf("kv: inside Tx or View, which hold what the calls holding memory wait for: %w", r.error()));
  return r;
}

Result<std::int64_t> State::NextRevision(const Context& ctx, sq::Writer& w) {
  const std::int64_t rev = revision.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto r = w.ExecContext(ctx, "update meta set value = ?1 where name = 'revision'", {rev});
  if (!r) return Fail(r.error());
  return rev;
}

Error TxState::Usable(const State* of) const {
  if (of != state) return Errorf("%w: kv: a transaction of another store", ErrInvalidRequest);
  if (!open.load(std::memory_order_acquire))
    return Errorf("%w: kv: a transaction used after its function returned", ErrStoreClosed);
  if (snapshot && view_ctx.Done()) return view_ctx.Err();
  return {};
}

Result<sq::Reader*> TxState::Reader(const State* of) const {
  if (Error err = Usable(of)) return Fail(err);
  if (writer) return static_cast<sq::Reader*>(writer);
  return snapshot;
}

Result<sq::Writer*> TxState::Writer(const State* of) const {
  if (Error err = Usable(of)) return Fail(err);
  if (!writer) return Fail(Errorf("%w: kv: a write inside View; Tx writes", ErrInvalidRequest));
  return writer;
}

}  // namespace detail

bool Tx::IsView() const noexcept { return s_ && s_->writer == nullptr; }

Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime) {
  auto claim = runtime.Claim("kv.db");
  if (!claim) return Fail(claim.error());

  auto state = std::make_shared<detail::State>();
  state->runtime = &runtime;
  state->clock = [&runtime] { return runtime.Now(); };
  state->log = runtime.Logger().With(LogAttr("engine", "kv"));
  state->closed_err = Errorf("kv: %w", ErrStoreClosed);
  state->release_claim = claim->release;

  auto fail = [&](Error err) -> Result<std::shared_ptr<Store>> {
    if (state->file) err = Join({err, state->file->Close()});
    state->file.reset();
    claim->release();
    return Fail(err);
  };

  auto file = internal::sqlite::File::Open(
      ctx, claim->path, {.Readers = 8, .PageSize = 4096, .WriterCache = 4 * 1024 * 1024});
  if (!file) return fail(Errorf("kv: open: %w", file.error()));
  state->file = std::move(*file);
  if (Error err = state->file->Migrate(ctx, detail::kAppID, Migrations())) return fail(Errorf("kv: migrate: %w", err));

  std::int64_t rev = 0;
  Error err = state->file->ViewPrepared(ctx, [&](internal::sqlite::Reader& r) {
    return internal::sqlite::QueryRow(ctx, r, "select value from meta where name = 'revision'").Scan(rev);
  });
  if (err) return fail(Errorf("kv: read the revision: %w", err));
  state->revision.store(rev);

  std::shared_ptr<Store> store(new Store(state));
  if (Error attach = runtime.Attach(store)) return fail(attach);
  // The expiry passes ("kv expiry", "kv expiry backlog") belong with
  // maintenance and register there.
  state->log.Info("opened", LogAttr("path", state->file->Path()));
  return store;
}

Store::~Store() = default;

std::int64_t Store::revision() const noexcept { return state_->revision.load(std::memory_order_acquire); }

std::size_t Store::queued_renewals() const { return state_->renewals.size(); }

Result<std::int64_t> Store::FlushRenewals(const Context& ctx) {
  if (Error err = state_->CheckNotInTx()) return Fail(err);  // it writes in a transaction of its own
  internal::admission::GateGuard guard(state_->gate);
  if (Error err = guard.Enter(ctx, state_->closed_err)) return Fail(err);
  return state_->FlushRenewals(ctx);
}

Error Store::Close(const Context& ctx) {
  detail::State& s = *state_;
  auto closed = s.gate.Close();
  if (Error err = closed.drained->Wait(ctx)) return err;
  std::call_once(s.closing, [&] {
    // Held counters are flushed here too, once they exist.
    Context background = WithoutCancel(ctx);
    auto renewed = s.FlushRenewals(background);
    Error err = renewed ? Error() : renewed.error();
    if (s.file) err = Join({err, s.file->Close()});
    s.close_err = err;
    s.closed.store(true, std::memory_order_release);
    s.log.Info("closed");
  });
  return s.close_err;
}

Result<std::vector<SnapshotFile>> Store::Snapshot(const Context& ctx, const std::string& dir) {
  if (state_->closed.load(std::memory_order_acquire))
    return Fail(Errorf("snapshot kv: %w", state_->closed_err));
  auto schema = internal::sqlite::Copy(ctx, state_->file->Path(), dir + "/kv.db");
  if (!schema) return Fail(Errorf("snapshot kv: %w", schema.error()));
  return std::vector<SnapshotFile>{{"kv.db", "kv", *schema, false}};
}

Error Store::Tx(const Context& ctx, FunctionRef<Error(kv::Tx&)> fn) {
  detail::State& s = *state_;
  if (Error err = s.CheckNotInTx()) return err;
  auto admitted = s.AdmitWrite(ctx);
  if (!admitted) return admitted.error();
  return s.file->UpdatePrepared(ctx, [&](internal::sqlite::Writer& w) -> Error {
    auto ts = std::make_shared<detail::TxState>();
    ts->state = &s;
    ts->writer = &w;
    ts->open.store(true, std::memory_order_release);
    kv::Tx tx(ts);
    detail::HoldingWriter holding(&s);
    struct Closer {
      detail::TxState& t;
      ~Closer() { t.open.store(false, std::memory_order_release); }
    } closer{*ts};
    return fn(tx);
  });
}

Error Store::View(const Context& ctx, FunctionRef<Error(kv::Tx&)> fn) {
  detail::State& s = *state_;
  internal::admission::GateGuard guard(s.gate);
  if (Error err = guard.Enter(ctx, s.closed_err)) return err;
  auto [vctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  return s.file->ViewPrepared(vctx, [&](internal::sqlite::Reader& r) -> Error {
    auto ts = std::make_shared<detail::TxState>();
    ts->state = &s;
    ts->snapshot = &r;
    ts->view_ctx = vctx;
    ts->open.store(true, std::memory_order_release);
    kv::Tx tx(ts);
    struct Closer {
      detail::TxState& t;
      ~Closer() { t.open.store(false, std::memory_order_release); }
    } closer{*ts};
    return fn(tx);
  });
}

}  // namespace quernhold::kv
