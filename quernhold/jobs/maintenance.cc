#include "quernhold/jobs/maintenance.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/store_state.h"

namespace quernhold::jobs::detail {

namespace {

// Gives the maintenance token back however the pass ends.
class TokenHeld {
 public:
  explicit TokenHeld(Semaphore& token) noexcept : token_(token) {}
  ~TokenHeld() { token_.Release(); }
  TokenHeld(const TokenHeld&) = delete;
  TokenHeld& operator=(const TokenHeld&) = delete;

 private:
  Semaphore& token_;
};

// Up to kMaintainBatches batches, each a write transaction of its own, until
// one fails or removes fewer than a full batch.
template <class Batch>
std::pair<std::int64_t, Error> Batches(const Context& ctx, sq::File& file, Batch&& batch) {
  std::int64_t sum = 0;
  for (int i = 0; i < kMaintainBatches; ++i) {
    std::int64_t n = 0;
    Error err = file.UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
      auto removed = batch(w);
      if (!removed) return removed.error();
      n = *removed;
      return {};
    });
    if (err) return {sum, err};
    sum += n;
    if (n < kMaintainBatch) break;
  }
  return {sum, Error()};
}

// Failed jobs of the queue that failed at or before cut, the oldest first,
// with their spilled values.
Result<std::int64_t> ExpireBatch(const Context& ctx, sq::Writer& w, std::int64_t queue, std::int64_t cut) {
  auto rows = w.QueryContext(ctx,
                             "delete from _quernhold_jobs_failed where queue = ?1 and id in (select id from "
                             "_quernhold_jobs_failed where queue = ?1 and failed <= ?2 order by failed, id limit ?3) "
                             "returning spill",
                             {queue, cut, kMaintainBatch});
  if (!rows) return Fail(rows.error());
  std::int64_t n = 0;
  std::vector<std::int64_t> spills;
  Error err = sq::EachRow(*rows, "expired failed jobs", [&](sq::Rows& r) -> Error {
    std::optional<std::int64_t> spill;
    if (Error e = r.Scan(spill)) return e;
    ++n;
    if (spill) spills.push_back(*spill);
    return {};
  });
  if (err) return Fail(err);
  for (std::int64_t id : spills) {
    auto gone = w.ExecContext(ctx, "delete from _quernhold_jobs_spilled where id = ?1", {id});
    if (!gone) return Fail(gone.error());
  }
  return n;
}

// The sweep of the queue's key rows that name no job, from its cursor on.
std::pair<std::int64_t, Error> DropKeysLeft(const Context& ctx, sq::File& file, QueueState& q) {
  std::int64_t sum = 0;
  for (int i = 0; i < kMaintainBatches; ++i) {
    std::int64_t seen = 0;
    std::string greatest;
    std::int64_t removed = 0;
    Error err = file.UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
      Error e = sq::QueryRow(ctx, w,
                             "select count(*), coalesce(max(key), '') from (select key from _quernhold_jobs_keys "
                             "where queue = ?1 and key > ?2 order by key limit ?3)",
                             {q.id, q.keys_after, kMaintainBatch})
                    .Scan(seen, greatest);
      if (e || seen == 0) return e;
      auto gone = w.ExecContext(ctx,
                                "delete from _quernhold_jobs_keys as k where k.queue = ?1 and k.key > ?2 and "
                                "k.key <= ?3 and not exists (select 1 from _quernhold_jobs as j where j.queue = "
                                "k.queue and j.next = k.next and j.id = k.id)",
                                {q.id, q.keys_after, greatest});
      if (!gone) return gone.error();
      removed = gone->rows_affected;
      return {};
    });
    if (err) return {sum, err};
    sum += removed;
    if (seen < kMaintainBatch) {
      q.keys_after.clear();  // the next pass starts again from the first key
      break;
    }
    q.keys_after = greatest;
  }
  return {sum, Error()};
}

// Remembered keys of acknowledged jobs whose time has come, of every queue.
Result<std::int64_t> DoneBatch(const Context& ctx, sq::Writer& w, std::int64_t now) {
  auto gone = w.ExecContext(ctx,
                            "delete from _quernhold_jobs_done where (queue, key) in (select queue, key from "
                            "_quernhold_jobs_done where until <= ?1 order by until limit ?2)",
                            {now, kMaintainBatch});
  if (!gone) return Fail(gone.error());
  return gone->rows_affected;
}

}  // namespace

Maintained Maintain(const Context& ctx, StoreState& store) {
  Maintained m;
  if (Error err = store.maintenance.Acquire(ctx)) {
    m.Err = err;
    return m;
  }
  TokenHeld token(store.maintenance);
  Admission call(*store.life);
  if (Error err = call.Enter(ctx)) {
    m.Err = err;
    return m;
  }
  if (Error err = store.CheckNotInTx()) {
    m.Err = err;
    return m;
  }
  auto now = store.Clock(call);
  if (!now) {
    m.Err = now.error();
    return m;
  }
  sq::File& file = store.file();
  std::vector<Error> errs;
  for (const auto& q : store.OpenQueues()) {
    const std::int64_t cut = *now - q->policy.keep_failed.count() / 1'000'000;
    auto [failed, ferr] = Batches(ctx, file, [&](sq::Writer& w) { return ExpireBatch(ctx, w, q->id, cut); });
    m.FailedJobs += failed;
    errs.push_back(ferr);
    auto [orphans, oerr] = DropKeysLeft(ctx, file, *q);
    m.OrphanKeys += orphans;
    errs.push_back(oerr);
  }
  auto [done, derr] = Batches(ctx, file, [&](sq::Writer& w) { return DoneBatch(ctx, w, *now); });
  m.DoneKeys = done;
  errs.push_back(derr);
  m.Err = Join(errs);
  return m;
}

Error MaintainInBackground(const Context& ctx, StoreState& store) {
  const auto start = std::chrono::steady_clock::now();
  Maintained m = Maintain(ctx, store);
  const Logger& log = store.log();
  if (log.Enabled(LogLevel::Debug))
    log.Debug("maintenance finished", LogAttr("duration", std::chrono::steady_clock::now() - start),
              LogAttr("failed_jobs_removed", m.FailedJobs), LogAttr("done_keys_removed", m.DoneKeys),
              LogAttr("orphan_keys_removed", m.OrphanKeys), LogAttr("failed", static_cast<bool>(m.Err)));
  // A job store closed before its root store (one hosted in an SQL database
  // that closed) has nothing left to maintain: not a failure of the work.
  if (Is(m.Err, ErrStoreClosed) && store.life->gate().closed()) return {};
  return m.Err;
}

}  // namespace quernhold::jobs::detail
