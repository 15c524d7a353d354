// Claims: the earliest due jobs of a queue leased one write at a time; a
// job whose attempts all ended without a settlement fails in the claim.
#include <optional>
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/claim.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/queue_ops.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/settle.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/jobs/tx_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {

namespace {

// Runs the statement and keeps only its error, dropping the result.
Error Exec(const Context& ctx, sq::Writer& w, std::string_view statement, std::initializer_list<sq::Arg> args) {
  auto r = w.ExecContext(ctx, statement, args);
  return r ? Error() : r.error();
}

// How many jobs a claim step may lease under MaxRunning.
Result<std::int64_t> Room(const Context& ctx, sq::Reader& r, const Claiming& c) {
  // A max_running of 0 means no cap, and a limit of 0 leases nothing. Otherwise, with max_running
  // 5, 3 live leases and limit 10, room is 2; with 7 live leases it clamps to 0.
  if (c.max_running == 0 || c.limit == 0) return c.limit;
  std::int64_t live = 0;
  if (Error err = sq::QueryRow(ctx, r, "select count(*) from _quernhold_jobs_leases where queue = ?1 and until > ?2",
                               {c.queue, c.now})
                      .Scan(live))
    return Fail(err);
  return std::clamp(c.max_running - live, std::int64_t{0}, c.limit);
}

// Moves a job whose attempts all ended unsettled to the failed jobs.
Error Abandon(const Context& ctx, sq::Writer& w, const Claiming& c, const ClaimedRow& row) {
  // row.attempt was already raised for the lease that went past max_attempts, so the attempts
  // spent are one fewer: with max_attempts 3, the fourth lease gives attempt 4 and records 3.
  const std::int64_t spent = row.attempt - 1;
  if (Error e = Exec(ctx, w, "delete from _quernhold_jobs_leases where id = ?1", {row.id})) return e;
  // The failed row copies the job row, with the spent attempts, now as its failure time and the
  // message. The job row is deleted only after this copy.
  if (Error e = Exec(ctx, w,
                     "insert into _quernhold_jobs_failed (queue, id, key, at, attempt, failed, error, value, spill, "
                     "ran, took) select queue, id, key, at, ?4, ?5, ?6, value, spill, ran, took from _quernhold_jobs "
                     "where queue = ?1 and next = ?2 and id = ?3",
                     {c.queue, row.next, row.id, spent, c.now,
                      Sprintf("each of its %d attempts ended without a settlement: its process died or its worker "
                              "vanished while it ran",
                              spent)}))
    return e;
  return Exec(ctx, w, "delete from _quernhold_jobs where queue = ?1 and next = ?2 and id = ?3",
              {c.queue, row.next, row.id});
}

}  // namespace

Error ClaimRows(const Context& ctx, StoreState& store, sq::Writer& w, const Claiming& c,
                std::vector<ClaimedRow>& claimed, std::vector<std::int64_t>& abandoned) {
  // The writer serves as the reader for the live-lease count, so the count and the leases written
  // below are in the same write.
  auto room = Room(ctx, w, c);
  if (!room) return room.error();
  // A full queue returns before reading any due jobs.
  if (*room == 0) return {};
  // Each due row comes with the attempt of the lease row it may have (a
  // lease that ended unsettled), so that the lease is written without
  // reading it back.
  std::vector<ClaimedRow> due;
  std::vector<std::optional<std::int64_t>> leased;
  // Picks jobs due by now with no lease, or with a lease that has ended, earliest first up to
  // room. The size column takes the inline value's length, else the spilled value's, else 0.
  auto rows = w.QueryContext(
      ctx,
      "select j.next, j.id, j.key, j.at, j.attempt, j.repeat, coalesce(j.value, x''), j.spill, "
      "coalesce(length(j.value), (select length(s.value) from _quernhold_jobs_spilled as s where s.id = j.spill), 0), "
      "l.attempt from _quernhold_jobs as j left join _quernhold_jobs_leases as l on l.id = j.id where j.queue = ?1 "
      "and j.next <= ?2 and (l.id is null or l.until <= ?2) order by j.next, j.id limit ?3",
      {c.queue, c.now, *room});
  if (!rows) return Errorf("read due jobs: %w", rows.error());
  if (Error err = sq::EachRow(*rows, "due jobs", [&](sq::Rows& r) -> Error {
        ClaimedRow row;
        std::optional<std::int64_t> lease;
        if (Error e = r.Scan(row.next, row.id, row.key, row.at, row.attempt, row.repeat, row.value, row.spill,
                             row.size, lease))
          return e;
        // Each row carries the lease end of this step; ClaimOne uses it to lower the alarm.
        row.until = c.until;
        due.push_back(std::move(row));
        leased.push_back(lease);
        return {};
      }))
    return err;
  for (std::size_t i = 0; i < due.size(); ++i) {
    ClaimedRow& row = due[i];
    row.token = store.NextLeaseToken();
    // A new lease counts one attempt past the job's; one that takes over an
    // ended lease, one past the larger of the two.
    const std::optional<std::int64_t>& old = leased[i];
    // With the job at attempt 2 and an ended lease at 3, the new lease has attempt 4; with no
    // lease row it has 3.
    row.attempt = std::max(row.attempt, old.value_or(row.attempt)) + 1;
    // An ended lease row is updated in place, since its id already has a row; otherwise a lease
    // row is inserted.
    auto put = old ? w.ExecContext(ctx,
                                   "update _quernhold_jobs_leases set next = ?2, until = ?3, attempt = ?4, token = ?5 "
                                   "where id = ?1",
                                   {row.id, row.next, c.until, row.attempt, row.token})
                   : w.ExecContext(ctx,
                                   "insert into _quernhold_jobs_leases (id, queue, next, attempt, until, token) "
                                   "values (?1, ?2, ?3, ?4, ?5, ?6)",
                                   {row.id, c.queue, row.next, row.attempt, c.until, row.token});
    if (!put) return put.error();
    // The lease is written even for a row over max_attempts, and Abandon then deletes it with the
    // job.
    if (row.attempt <= c.max_attempts) {
      claimed.push_back(std::move(row));
      continue;
    }
    if (Error e = Abandon(ctx, w, c, row)) return e;
    abandoned.push_back(row.id);
  }
  return {};
}

void Abandoned(QueueState& q, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  // One failure observation per abandoned job, then the watch drops those ids.
  for (std::size_t i = 0; i < ids.size(); ++i) q.failures.ObserveNow("its attempts ended without a settlement");
  q.watch.Forget(ids);
}

namespace {

// The earliest end of the queue's live leases; none when none is live.
Result<std::optional<std::int64_t>> EarliestLeaseEnd(const Context& ctx, sq::Reader& r, const Claiming& c) {
  // min() over no rows yields NULL, which scans as an empty optional.
  std::optional<std::int64_t> until;
  Error err = sq::QueryRow(ctx, r, "select min(until) from _quernhold_jobs_leases where queue = ?1 and until > ?2",
                           {c.queue, c.now})
                  .Scan(until);
  if (err) return Fail(err);
  return until;
}

// The earlier of the first unleased job's due time and the earliest end of
// a live lease; 0 when neither exists.
Result<std::int64_t> NextTime(const Context& ctx, sq::Reader& r, const Claiming& c) {
  std::optional<std::int64_t> next;
  // Counts jobs not yet due and jobs whose lease has ended as unleased. A queue with no such job
  // gives ErrNoRows, which is not an error here.
  Error err = sq::QueryRow(ctx, r,
                           "select j.next from _quernhold_jobs as j where j.queue = ?1 and not exists (select 1 from "
                           "_quernhold_jobs_leases as l where l.id = j.id and l.until > ?2) order by j.next, j.id "
                           "limit 1",
                           {c.queue, c.now})
                  .Scan(next);
  if (err && !Is(err, sq::ErrNoRows)) return Fail(err);
  auto until = EarliestLeaseEnd(ctx, r, c);
  if (!until) return Fail(until.error());
  // With the first unleased job due at 1500 and a lease ending at 1200, the answer is 1200.
  if (next && *until) return std::min(*next, **until);
  if (next) return *next;
  return until->value_or(0);
}

}  // namespace

Result<std::int64_t> NextClaim(const Context& ctx, sq::Reader& r, const Claiming& c) {
  // When the cap leaves no room for even one lease, nothing can be claimed before a lease ends, so
  // the earliest lease end is the answer.
  if (c.max_running > 0) {
    Claiming one = c;
    one.limit = 1;
    // A failed count is no answer: the next due time stands in for it.
    if (auto room = Room(ctx, r, one); room && *room == 0) {
      auto until = EarliestLeaseEnd(ctx, r, c);
      if (!until) return Fail(until.error());
      return until->value_or(0);
    }
  }
  return NextTime(ctx, r, c);
}

Result<std::string> ReadClaimedValue(const Context& ctx, StoreState& store, const ClaimedRow& row) {
  // Without a spill row the value came inline with the claimed row.
  if (!row.spill) return row.value;
  std::string bytes;
  Error err = store.file().Lookup(ctx, [&](sq::Reader& r) {
    return sq::QueryRow(ctx, r, "select value from _quernhold_jobs_spilled where id = ?1", {*row.spill}).Scan(bytes);
  });
  if (err) return Fail(Errorf("jobs: read the value a claimed job spilled: %w", err));
  return bytes;
}

Result<Duration> ClaimLease(const Bound& b, std::span<const ClaimOption> opts) {
  auto s = Collect::Claim(opts);
  if (!s) return Fail(QueueFailure(b.queue->name, "", s.error()));
  // A positive lease from the options wins over the queue policy's lease.
  return s->lease > Duration{0} ? s->lease : b.queue->policy.lease;
}

Result<std::optional<ClaimedRow>> ClaimOne(const Context& ctx, const Bound& b, Duration lease) {
  StoreState& store = *b.store;
  QueueState& q = *b.queue;
  // Each pass re-checks the binding and reads the clock again, so a retry after abandoned jobs
  // claims at a fresh time.
  Admission call(*store.life);
  for (;;) {
    if (Error err = CheckBinding(b)) return Fail(QueueFailure(q.name, "", err));
    auto now = store.Clock(call);
    if (!now) return Fail(now.error());
    // The lease's count divided by a million is added to now as milliseconds; a count of
    // 30'000'000'000 makes until now + 30000. The step leases at most one job.
    const Claiming c{q.id, *now, *now + lease.count() / 1'000'000, 1, q.policy.max_attempts, q.policy.max_running};
    std::vector<ClaimedRow> claimed;
    std::vector<std::int64_t> abandoned;
    // Clears both vectors on each run so they hold only what the last run of the step found.
    auto step = [&](sq::Writer& w) -> Error {
      claimed.clear();
      abandoned.clear();
      return ClaimRows(ctx, store, w, c, claimed, abandoned);
    };
    Error err;
    if (b.tx) {
      err = b.tx->CheckOpen();
      // Inside a transaction, memory is reserved at once rather than waited for, and the step runs
      // on the transaction's writer; a closed transaction skips both.
      Result<Reservation> memory = err ? Result<Reservation>(Reservation()) : store.ReserveNow(kClaimWeight);
      if (!err && !memory) err = memory.error();
      if (!err) err = step(*b.tx->writer);
    } else {
      err = QueueWrite(ctx, call, store, kClaimWeight, step);
    }
    if (err) return Fail(QueueFailure(q.name, "", err));
    Abandoned(q, abandoned);
    if (!claimed.empty()) {
      // The claimed job may become claimable again when its lease ends, so the alarm moves no
      // later than that end.
      q.alarm.Lower(claimed.front().until);
      return std::optional<ClaimedRow>(std::move(claimed.front()));
    }
    // When the only due job was abandoned, the loop runs again, since another due job may be
    // behind it; a step that found neither ends with no job.
    if (abandoned.empty()) return std::optional<ClaimedRow>();
  }
}

Lease::Fixed FixedOf(const ClaimedRow& row) {
  // A null key or repeat becomes an empty string in the lease.
  return {row.next, row.id, row.attempt, row.token, row.at, row.key.value_or(""), row.repeat.value_or(""), row.spill};
}

std::shared_ptr<Lease> LeaseOf(const Bound& b, const ClaimedRow& row) {
  return std::make_shared<Lease>(b.queue, b.store, FixedOf(row), row.until);
}

Result<std::string> ClaimedValue(const Context& ctx, const Bound& b, const ClaimedRow& row) {
  StoreState& store = *b.store;
  Admission call(*store.life);
  // The reservation of the value's size covers the read below; inside a transaction it is taken at
  // once rather than waited for.
  auto memory = b.tx ? store.ReserveNow(row.size) : store.Reserve(call, ctx, row.size);
  if (!memory) return Fail(memory.error());
  if (!row.spill) return row.value;
  std::string bytes;
  auto read = [&](sq::Reader& r) {
    return sq::QueryRow(ctx, r, "select value from _quernhold_jobs_spilled where id = ?1", {*row.spill}).Scan(bytes);
  };
  Error err = b.tx ? (b.tx->CheckOpen() ? b.tx->CheckOpen() : read(*b.tx->writer)) : store.file().Lookup(ctx, read);
  if (err) return Fail(Errorf("jobs: read the value a claimed job spilled: %w", err));
  return bytes;
}

bool StartClaimed(const Bound& b, const std::shared_ptr<Lease>& lease) {
  Admission call(*b.store->life);
  auto now = b.store->Clock(call);
  // A failed clock read passes 0 as the start time.
  return b.queue->watch.Started(lease, nullptr, now ? *now : 0);
}

Error ClaimedValueFailed(const Context& ctx, const Bound& b, const std::shared_ptr<Lease>& lease, Error err) {
  // Only ErrValueNoLongerReads fails the job; any other error is returned as a queue failure and
  // the lease stays as it is.
  if (!Is(err, ErrValueNoLongerReads)) return QueueFailure(b.queue->name, lease->fixed().key, err);
  // Inside the store's transaction the job fails in that transaction: a
  // write of its own would wait for the writer the transaction holds.
  if (b.tx) return SettleInTx(ctx, *b.tx, {lease, static_cast<std::int64_t>(Outcome::Fail), std::move(err), {}});
  return FailJob(ctx, lease, err);
}

}  // namespace quernhold::jobs::detail
