// Maintenance: the pass that writes what memory holds (held counters,
// sliding renewals) and deletes what statements already treat as gone (rows
// under Clear marks, expired rows), in batches of 10,000 rows per
// transaction, so that the writer is held for bounded spells. "kv expiry"
// runs a pass every minute; "kv expiry backlog" every 10 s while the last
// pass left work.
#include <chrono>

#include "quernhold/base/format.h"
#include "quernhold/base/log.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/kv/clear.h"
#include "quernhold/kv/counter_statements.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/kv/special.h"
#include "quernhold/kv/state.h"

namespace quernhold::kv {

namespace sq = internal::sqlite;

namespace detail {
namespace {

// Rows deleted per expiry transaction; a batch that deletes fewer than this means no more rows had
// expired at the pass's cutoff.
constexpr std::int64_t kExpireBound = 10'000;
// Caps the batches per mark in DropCleared and the batches in Expire, so one pass writes at most
// 10 batches per mark plus 10 expiry batches; reaching the cap sets backlog, which lets the
// 10-second task run the next pass.
constexpr int kBatchesPerPass = 10;

// One Clear mark from sql::kMarks: the bucket, the key prefix it hides, and the cleared value that
// both the delete and the unmark statement are given.
struct Mark {
  std::int64_t bucket = 0;
  std::string prefix;
  std::int64_t cleared = 0;
};

// Drops the rows hidden by marks: the rows deleted; backlog when a mark kept
// a full batch for every batch of the pass.
Result<std::int64_t> DropCleared(State& state, const Context& ctx, bool& backlog) {
  // Every mark is gathered in one lookup before any delete starts, so the deletes below run with
  // no read open.
  std::vector<Mark> marks;
  Error err = state.file().Lookup(ctx, [&](sq::Reader& r) -> Error {
    auto rows = r.QueryContext(ctx, sql::kMarks);
    if (!rows) return rows.error();
    return sq::EachRow(*rows, "the marks of Clears", [&](sq::Rows& row) -> Error {
      Mark m;
      sq::RawBytes prefix;
      if (Error e = row.Scan(m.bucket, prefix, m.cleared)) return e;
      m.prefix.assign(prefix.data);
      marks.push_back(std::move(m));
      return {};
    });
  });
  if (err) return Fail(err);
  std::int64_t total = 0;
  for (const Mark& m : marks) {
    // The delete statement takes the prefix followed by the byte 0x01 and by 0x03 as the bounds of
    // the rows it hides; for example, the prefix "ab" gives the bounds "ab\x01" and "ab\x03".
    std::string lower = m.prefix + '\x01', upper = m.prefix + '\x03';
    int batch = 0;
    for (; batch < kBatchesPerPass; batch++) {
      std::int64_t deleted = 0;
      // Each batch is its own write transaction, so the writer is free between batches.
      Error e = state.file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
        const sq::Arg args[] = {m.bucket, sq::Blob{lower}, sq::Blob{upper}, m.cleared, kClearBound};
        auto n = DeleteReturningSpill(ctx, w, sql::kDropMarked, args, "rows a Clear hid");
        if (!n) return n.error();
        deleted = *n;
        // A short batch means the mark hides no more rows, so the mark is removed in the same
        // transaction as its last delete; after a full batch the mark stays for the next batch or
        // pass.
        if (deleted < kClearBound) {
          auto u = w.ExecContext(ctx, sql::kUnmark, {m.bucket, sq::Blob{m.prefix}, m.cleared});
          if (!u) return u.error();
        }
        return {};
      });
      if (e) return Fail(e);
      total += deleted;
      if (deleted < kClearBound) break;
    }
    // batch reaches kBatchesPerPass only when all 10 batches were full, so the mark may still hide
    // rows and the backlog task is asked to continue.
    if (batch == kBatchesPerPass) backlog = true;
  }
  return total;
}

Result<std::int64_t> Expire(State& state, const Context& ctx, bool& backlog) {
  // Read once, so every batch of the pass deletes against the same cutoff.
  const std::int64_t now = state.life->runtime().Now().UnixMilli();
  std::int64_t total = 0;
  for (int batch = 0; batch < kBatchesPerPass; batch++) {
    std::int64_t deleted = 0;
    Error e = state.file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
      const sq::Arg args[] = {now, kExpireBound};
      auto n = DeleteReturningSpill(ctx, w, sql::kExpire, args, "expired keys");
      if (!n) return n.error();
      deleted = *n;
      return {};
    });
    if (e) return Fail(e);
    total += deleted;
    // A short batch returns early and leaves backlog unset.
    if (deleted < kExpireBound) return total;
  }
  // Reached only after 10 full batches, so expired rows may remain.
  backlog = true;
  return total;
}

Error Pass(State& state, const Context& ctx, Maintained& counts) {
  // Zeroed first, so a pass refused by the semaphore or admission reports zero counts.
  counts = {};
  Special& sp = *state.special;
  // The maintenance semaphore lets one pass run at a time, whether it comes from a scheduled task
  // or Store::Maintain; GiveBack releases it on every return after a successful acquire.
  if (Error err = sp.maintenance.Acquire(ctx)) return err;
  struct GiveBack {
    Semaphore& s;
    ~GiveBack() { s.Release(); }
  } give_back{sp.maintenance};
  Admission call(*state.life);
  if (Error err = call.Enter(ctx)) return err;

  std::vector<Error> failures;
  // Records a step's count when it succeeds, or wraps its error with the step's name; a failing
  // step does not stop the steps after it.
  auto step = [&](const char* name, Result<std::int64_t> r, std::int64_t& count) {
    if (r) count = *r;
    else failures.push_back(Errorf("kv: %s: %w", name, r.error()));
  };
  bool backlog = false;
  Error unflushed;
  // Counters and renewals are flushed before the deletes, so a row whose pushed expiry is only
  // held in memory is written forward before Expire deletes the rows past their expiry.
  counts.flushed = FlushCounters(state, ctx, unflushed);
  if (unflushed) failures.push_back(Errorf("kv: flush counters: %w", unflushed));
  step("renew keys", state.FlushRenewals(ctx), counts.renewed);
  step("clear branches", DropCleared(state, ctx, backlog), counts.cleared);
  step("expire keys", Expire(state, ctx, backlog), counts.expired);
  // Set from this pass only: false when no mark and no expiry run reached the batch cap, which
  // stops the backlog task; the release store pairs with the acquire loads.
  sp.backlog.store(backlog, std::memory_order_release);
  // Join combines the failures of every step; the counts of the steps that succeeded stay filled
  // in.
  return Join(failures);
}

Error LoggedPass(State& state, const Context& ctx) {
  // The steady clock keeps the logged duration unaffected by wall-clock changes.
  const auto start = std::chrono::steady_clock::now();
  Maintained counts;
  Error err = Pass(state, ctx, counts);
  const Logger& log = state.life->runtime().Logger();
  // The attributes are built only when debug logging is on.
  if (log.Enabled(LogLevel::Debug))
    log.Log(ctx, LogLevel::Debug, "maintenance finished",
            LogAttr("duration", LogValue(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start))),
            LogAttr("flushed", counts.flushed), LogAttr("renewed", counts.renewed),
            LogAttr("cleared", counts.cleared), LogAttr("expired", counts.expired),
            LogAttr("failed", static_cast<bool>(err)));
  return err;
}

}  // namespace

void ScheduleMaintenance(const std::shared_ptr<State>& state) {
  // The tasks hold only a weak pointer, so they do not keep State alive; once it is gone, every
  // tick returns no error and does nothing.
  std::weak_ptr<State> weak = state;
  state->life->runtime().EveryEngine("kv", "kv expiry", std::chrono::seconds(60), [weak](const Context& ctx) {
    auto s = weak.lock();
    return s ? LoggedPass(*s, ctx) : Error();
  });
  state->life->runtime().EveryEngine("kv", "kv expiry backlog", std::chrono::seconds(10),
                                     [weak](const Context& ctx) {
                                       auto s = weak.lock();
                                       // The backlog task runs a pass only while the last pass
                                       // left work; otherwise its tick does nothing.
                                       if (!s || !s->special->backlog.load(std::memory_order_acquire)) return Error();
                                       return LoggedPass(*s, ctx);
                                     });
}

}  // namespace detail

Error Store::Maintain(const Context& ctx, Maintained& counts) {
  // Zeroed even when the call is refused for being inside a transaction.
  counts = {};
  if (Error err = state_->CheckNotInTx()) return err;  // it writes in transactions of its own
  return detail::Pass(*state_, ctx, counts);
}

bool Store::MaintenanceBacklog() const noexcept {
  // True when the last finished pass reached the batch cap in DropCleared or Expire.
  return state_->special->backlog.load(std::memory_order_acquire);
}

}  // namespace quernhold::kv
