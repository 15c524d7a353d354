#include "quernhold/kv/kv_store.h"

#include <chrono>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/kv/special.h"
#include "quernhold/kv/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

// The embedded migrations of kv.db (generated from kv/migrations).
const internal::sqlite::Scripts& Migrations();

namespace {
constexpr std::int64_t kAppID = 0x514B5653;  // "QKVS"
// The writer's page cache. Every Set reads its old cell and upserts it: with
// the leaf pages of a few hundred thousand keys held, the group's leader
// seeks without reading pages back from the file. SQLite fills it as pages
// are touched, so a small store never takes it all.
constexpr std::int64_t kWriterCache = 64 << 20;

// Marks a Tx usable while its function runs, and unusable however it returns.
class OpenWhileRunning {
 public:
  explicit OpenWhileRunning(detail::TxState& t) noexcept : t_(t) { t_.Open(); }
  // Waits for a bound call running on another thread.
  ~OpenWhileRunning() { t_.Close(); }
  OpenWhileRunning(const OpenWhileRunning&) = delete;
  OpenWhileRunning& operator=(const OpenWhileRunning&) = delete;

 private:
  detail::TxState& t_;
};
}  // namespace

bool Tx::IsView() const noexcept { return s_ && s_->writer == nullptr; }

Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime) {
  internal::engine::FileSpec spec;
  spec.engine = "kv";
  spec.claim = "kv.db";
  spec.config.Readers = 8;
  spec.config.PageSize = 4096;
  spec.config.WriterCache = kWriterCache;
  spec.app_id = kAppID;
  spec.migrations = &Migrations();
  auto life = internal::engine::Lifecycle::Open(ctx, runtime, std::move(spec));
  if (!life) return Fail(life.error());
  auto state = std::make_shared<detail::State>();
  state->life = std::move(*life);
  state->special = std::make_unique<detail::Special>();

  std::int64_t rev = 0;
  Error err = state->file().ViewPrepared(ctx, [&](internal::sqlite::Reader& r) {
    return internal::sqlite::QueryRow(ctx, r, "select value from meta where name = 'revision'").Scan(rev);
  });
  if (err) return Fail(state->life->Abandon(Errorf("kv: read the revision: %w", err)));
  state->revision.store(rev);

  std::shared_ptr<Store> store(new Store(state));
  if (Error attach = state->life->Attach(store)) return Fail(attach);
  detail::ScheduleMaintenance(state);
  return store;
}

Store::~Store() = default;

std::int64_t Store::revision() const noexcept { return state_->revision.load(std::memory_order_acquire); }

std::size_t Store::queued_renewals() const { return state_->renewals.size(); }

Result<std::int64_t> Store::FlushRenewals(const Context& ctx) {
  if (Error err = state_->CheckNotInTx()) return Fail(err);  // it writes in a transaction of its own
  detail::Admission call(*state_->life);
  if (Error err = call.Enter(ctx)) return Fail(err);
  return state_->FlushRenewals(ctx);
}

Error Store::Close(const Context& ctx) {
  return state_->life->Close(ctx, [&](const Context& background) -> Error {
    Error flushed;
    (void)detail::FlushCounters(*state_, background, flushed);  // closing reports only the failures
    auto renewed = state_->FlushRenewals(background);
    {
      // Config hubs live until the store closes; each holds the engine's
      // state through its bucket, so the registry lets them go here.
      std::lock_guard lock(state_->special->opened);
      state_->special->configs.clear();
    }
    return Join({flushed, renewed ? Error() : renewed.error()});
  });
}

Result<std::vector<SnapshotFile>> Store::Snapshot(const Context& ctx, const std::string& dir) {
  return state_->life->Snapshot(ctx, dir);
}

Error Store::Tx(const Context& ctx, FunctionRef<Error(kv::Tx&)> fn) { return detail::RunTx(*state_, ctx, fn); }

Error detail::RunTx(detail::State& s, const Context& ctx, FunctionRef<Error(kv::Tx&)> fn) {
  if (Error err = s.CheckNotInTx()) return err;
  detail::Admission call(*s.life);
  auto slot = s.AdmitWrite(call, ctx);
  if (!slot) return slot.error();
  return s.file().UpdatePrepared(ctx, [&](internal::sqlite::Writer& w) -> Error {
    auto ts = std::make_shared<detail::TxState>();
    ts->state = &s;
    ts->writer = &w;
    kv::Tx tx(ts);
    OpenWhileRunning open(*ts);
    return fn(tx);
  });
}

Error Store::View(const Context& ctx, FunctionRef<Error(kv::Tx&)> fn) {
  detail::State& s = *state_;
  detail::Admission call(*s.life);
  if (Error err = call.Enter(ctx)) return err;
  auto [vctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  return s.file().ViewPrepared(vctx, [&](internal::sqlite::Reader& r) -> Error {
    auto ts = std::make_shared<detail::TxState>();
    ts->state = &s;
    ts->snapshot = &r;
    ts->view_ctx = vctx;
    kv::Tx tx(ts);
    OpenWhileRunning open(*ts);
    return fn(tx);
  });
}

}  // namespace quernhold::kv
