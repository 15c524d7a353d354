// Settlements: a claimed job acknowledged, retried with back-off, failed,
// snoozed, given back or its lease extended. The lease row of the presented
// token decides every race: whoever deletes it first has the job.
#include "quernhold/jobs/settle.h"

#include <limits>
#include <optional>
#include <random>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/jobs/tx_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {

namespace {

// What a settlement reads of the job row.
struct HeldRow {
  std::optional<std::int64_t> again;
  std::optional<std::string> repeat;
  std::optional<std::string> failure;
  std::int64_t attempt = 0;
};

Error Exec(const Context& ctx, sq::Writer& w, std::string_view statement, std::initializer_list<sq::Arg> args) {
  auto r = w.ExecContext(ctx, statement, args);
  return r ? Error() : r.error();
}

std::int64_t Millis(Duration d) { return d.count() / 1'000'000; }

// The time a timing resolves to.
std::int64_t TimeOf(const SettleSettings& t, std::int64_t now) {
  return t.at.IsZero() ? now + Millis(t.after) : t.at.UnixMilli();
}

class Writing {
 public:
  Writing(const Context& ctx, sq::Writer& w, const Settlement& s, QueueState& q, StoreState& store, std::int64_t now)
      : ctx_(ctx), w_(w), s_(s), f_(s.lease->fixed()), q_(q), store_(store), now_(now) {
    if (auto run = s.lease->LastRun(now)) {
      ran_ = run->first;
      took_ = run->second;
    }
  }

  // The common acknowledgement in two statements and no savepoint: a job
  // with no next run to wait for and no spilled value leaves with its lease
  // row. The job row goes first, and only while the lease row of this
  // token stands, so that a settlement this path cannot finish writes
  // nothing and the general path decides it. None when it did not apply.
  Result<std::optional<Settled>> PlainAck() {
    auto gone = w_.ExecContext(ctx_,
                               "delete from _quernhold_jobs where queue = ?1 and next = ?2 and id = ?3 and again is "
                               "null and repeat is null and spill is null and exists (select 1 from "
                               "_quernhold_jobs_leases where id = ?3 and token = ?4)",
                               {q_.id, f_.next, f_.id, f_.token});
    if (!gone) return Fail(gone.error());
    if (gone->rows_affected == 0) return std::optional<Settled>();
    auto lease = w_.ExecContext(ctx_, "delete from _quernhold_jobs_leases where id = ?1 and token = ?2",
                                {f_.id, f_.token});
    if (!lease) return Fail(lease.error());
    // The lease row stood a statement ago in this transaction.
    if (lease->rows_affected != 1) return Fail(Errorf("jobs: the lease row of job %d went amid its Ack", f_.id));
    auto done = Forget(std::nullopt);
    if (!done) return Fail(done.error());
    return std::optional<Settled>(std::move(*done));
  }

  Result<Settled> Run() {
    const auto how = static_cast<Outcome>(s_.how);
    if (s_.how < 1 || s_.how > 6) return Fail(Errorf("jobs: an outcome of %d", s_.how));
    if (how == Outcome::Extend) {
      // The job must still stand where the lease took it: an enqueue that
      // found the lease ended moves the job and leaves the lease row, and
      // the lease must not come back to life over a job it no longer holds.
      const std::int64_t until = now_ + Millis(s_.timing.after);
      auto set = w_.ExecContext(ctx_,
                                "update _quernhold_jobs_leases set until = ?3 where id = ?1 and token = ?2 and exists "
                                "(select 1 from _quernhold_jobs where queue = ?4 and next = ?5 and id = ?1)",
                                {f_.id, f_.token, until, q_.id, f_.next});
      if (!set) return Fail(set.error());
      if (set->rows_affected == 0) return Fail(LostLease());
      return Settled{.until = until};
    }
    auto gone = w_.ExecContext(ctx_, "delete from _quernhold_jobs_leases where id = ?1 and token = ?2",
                               {f_.id, f_.token});
    if (!gone) return Fail(gone.error());
    if (gone->rows_affected == 0) return Fail(LostLease());
    if (how == Outcome::Ack) {
      std::optional<std::int64_t> spill;
      Error err = sq::QueryRow(ctx_, w_,
                               "delete from _quernhold_jobs where queue = ?1 and next = ?2 and id = ?3 and again is "
                               "null and repeat is null returning spill",
                               {q_.id, f_.next, f_.id})
                      .Scan(spill);
      if (!err) return Forget(spill);
      if (!Is(err, sq::ErrNoRows)) return Fail(err);
    }
    HeldRow row;
    Error err = sq::QueryRow(ctx_, w_,
                             "select again, repeat, error, attempt from _quernhold_jobs where queue = ?1 and next = ?2 "
                             "and id = ?3",
                             {q_.id, f_.next, f_.id})
                    .Scan(row.again, row.repeat, row.failure, row.attempt);
    if (Is(err, sq::ErrNoRows)) return Fail(LostLease());
    if (err) return Fail(err);
    switch (how) {
      case Outcome::Ack: return AckRow(row);
      case Outcome::Retry: return RetryRow(row);
      case Outcome::Fail: return FailRow(Describe(s_.cause), row);
      case Outcome::Snooze: {
        std::int64_t next = TimeOf(s_.timing, now_);
        if (row.again && *row.again < next) next = *row.again;
        if (Error e = Move(next, f_.at, row.attempt, row.failure, true)) return Fail(e);
        return Settled{.due = next};
      }
      case Outcome::GiveBack: {
        std::int64_t next = f_.next;
        if (row.again && *row.again < next) next = *row.again;
        if (Error e = Move(next, f_.at, row.attempt, row.failure, false)) return Fail(e);
        return Settled{.due = now_};
      }
      default: return Fail(Errorf("jobs: an outcome of %d", s_.how));
    }
  }

 private:
  // The job's next run: its repeat's after the later of its at and now,
  // or its again when earlier; 0 for none.
  std::int64_t NextRun(const HeldRow& row) {
    std::int64_t run = 0;
    if (row.repeat) {
      auto repeat = store_.RepeatOf(*row.repeat);
      if (!repeat) {
        store_.log().Error("a repeating job's repeat does not read", LogAttr("queue", q_.name), LogAttr("key", f_.key),
                           LogAttr("error", repeat.error()));
      } else if (auto next = repeat->After(Time::UnixMilli(std::max(f_.at, now_)))) {
        run = next->UnixMilli();
      }
    }
    if (row.again && (run == 0 || *row.again < run)) run = *row.again;
    return run;
  }

  Error Move(std::int64_t next, std::int64_t at, std::int64_t attempt, const std::optional<std::string>& error,
             bool last_run) {
    std::optional<std::int64_t> ran;
    std::optional<std::int64_t> took;
    if (last_run) {
      ran = ran_;
      took = took_;
    }
    if (Error err = Exec(ctx_, w_,
                         "update _quernhold_jobs set next = ?4, at = ?5, attempt = ?6, again = null, error = ?7, "
                         "ran = coalesce(?8, ran), took = coalesce(?9, took) where queue = ?1 and next = ?2 and id = ?3",
                         {q_.id, f_.next, f_.id, next, at, attempt, error, ran, took}))
      return err;
    if (next != f_.next && !f_.key.empty()) return MoveKeyTo(ctx_, w_, q_.id, f_.key, next);
    return {};
  }

  Error DropSteps() { return Exec(ctx_, w_, "delete from _quernhold_jobs_steps where job = ?1", {f_.id}); }

  Result<Settled> Forget(const std::optional<std::int64_t>& spill) {
    if (spill) {
      if (Error e = Exec(ctx_, w_, "delete from _quernhold_jobs_spilled where id = ?1", {*spill})) return Fail(e);
    }
    if (q_.policy.keep_done > Duration{0} && !f_.key.empty()) {
      if (Error e = Exec(ctx_, w_,
                         "insert into _quernhold_jobs_done (queue, key, until) values (?1, ?2, ?3) on conflict "
                         "(queue, key) do update set until = excluded.until",
                         {q_.id, f_.key, now_ + Millis(q_.policy.keep_done)}))
        return Fail(e);
    }
    return Settled{.ended = jobs::State::Done};
  }

  Result<Settled> AckRow(const HeldRow& row) {
    if (const std::int64_t run = NextRun(row)) {
      if (Error e = DropSteps()) return Fail(e);
      if (Error e = Move(run, run, 0, std::nullopt, true)) return Fail(e);
      return Settled{.due = run};
    }
    std::optional<std::int64_t> spill;
    Error err = sq::QueryRow(ctx_, w_,
                             "delete from _quernhold_jobs where queue = ?1 and next = ?2 and id = ?3 returning spill",
                             {q_.id, f_.next, f_.id})
                    .Scan(spill);
    if (err) return Fail(err);
    return Forget(spill);
  }

  Result<Settled> RetryRow(const HeldRow& row) {
    std::string text = Describe(s_.cause);
    if (f_.attempt >= q_.policy.max_attempts) return FailRow(std::move(text), row);
    std::int64_t time = s_.timing.timed ? TimeOf(s_.timing, now_)
                                        : now_ + BackoffMillis(f_.attempt, q_.policy.first, q_.policy.longest);
    if (const std::int64_t run = NextRun(row); run != 0 && run < time) time = run;
    if (Error e = Move(time, f_.at, f_.attempt, text, true)) return Fail(e);
    return Settled{.due = time};
  }

  Result<Settled> FailRow(std::string text, const HeldRow& row) {
    if (const std::int64_t run = NextRun(row)) {
      if (Error e = DropSteps()) return Fail(e);
      if (Error e = Move(run, run, 0, text, true)) return Fail(e);
      return Settled{.due = run};
    }
    if (Error e = Exec(ctx_, w_,
                       "insert into _quernhold_jobs_failed (queue, id, key, at, attempt, failed, error, value, spill, "
                       "ran, took) select queue, id, key, at, ?4, ?5, ?6, value, spill, coalesce(?7, ran), "
                       "coalesce(?8, took) from _quernhold_jobs where queue = ?1 and next = ?2 and id = ?3",
                       {q_.id, f_.next, f_.id, f_.attempt, now_, text, ran_, took_}))
      return Fail(e);
    if (Error e = Exec(ctx_, w_, "delete from _quernhold_jobs where queue = ?1 and next = ?2 and id = ?3",
                       {q_.id, f_.next, f_.id}))
      return Fail(e);
    return Settled{.ended = jobs::State::Failed, .failed = std::move(text)};
  }

  const Context& ctx_;
  sq::Writer& w_;
  const Settlement& s_;
  const Lease::Fixed& f_;
  QueueState& q_;
  StoreState& store_;
  const std::int64_t now_;
  std::optional<std::int64_t> ran_;
  std::optional<std::int64_t> took_;
};

// What a written settlement tells the lease's watchers, the queue's alarm
// and its quiet logs.
void Announce(const Settlement& s, QueueState& q, const Settled& out, std::int64_t now) {
  if (static_cast<Outcome>(s.how) != Outcome::Extend) {
    q.watch.Settled(s.lease, out.ended, out.failed);
    // A lease ended: a claim may find room under MaxRunning.
    if (q.policy.max_running > 0) q.alarm.Lower(now);
  }
  if (out.until != 0) s.lease->set_until(out.until);
  ApplySettled(out, q);
}

// The in-memory flags a settlement checks before it writes.
Error Holding(const std::shared_ptr<Lease>& lease) {
  if (!lease) return Errorf("%w: jobs: a Job that no Claim returned", ErrInvalidRequest);
  if (lease->WasCancelled()) return Errorf("%w: %w", ErrStateChanged, CancelledWhileRunning());
  auto [settled, lost] = lease->State();
  if (lost) return LostLease();
  if (settled) return Errorf("%w: jobs: the job was settled already", ErrStateChanged);
  return {};
}

}  // namespace

Error LostLease() { return Errorf("%w: jobs: the job's lease ended and another claim took it", ErrStateChanged); }

std::int64_t BackoffMillis(std::int64_t n, Duration first, Duration longest) {
  std::int64_t d = first.count();
  const std::int64_t most = longest.count();
  while (n > 1 && d < most) {
    d = d > std::numeric_limits<std::int64_t>::max() / 2 ? most : 2 * d;
    --n;
  }
  d = std::min(d, most);
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> draw(0, d / 5);
  // In unsigned arithmetic: 110 % of the largest span passes int64.
  const std::uint64_t ns = static_cast<std::uint64_t>(d - d / 10) + static_cast<std::uint64_t>(draw(random));
  return static_cast<std::int64_t>(ns / 1'000'000);
}

std::string Describe(const Error& err) {
  if (!err) return "failed without an error";
  std::string text = err.Text();
  if (text.size() > 4096) {
    text.resize(4096);
    text += "\u2026";
  }
  if (ValidUTF8(text)) return text;
  std::string out;
  std::string_view rest = text;
  bool in_bad = false;
  while (!rest.empty()) {
    const DecodedRune r = DecodeRune(rest);
    const bool bad = r.rune == kRuneError && r.size == 1;
    if (bad) {
      if (!in_bad) out += '?';
    } else {
      out.append(rest.substr(0, static_cast<std::size_t>(r.size)));
    }
    in_bad = bad;
    rest.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return out;
}

namespace {

// A settlement's statements; alone, in a savepoint of their own, so that a
// settlement that fails leaves nothing while the transaction goes on.
Result<Settled> Write(const Context& ctx, sq::Writer& w, const Settlement& s, std::int64_t now, bool alone) {
  auto q = s.lease->queue();
  auto store = s.lease->store();
  if (!q || !store) return Fail(Errorf("jobs: %w", ErrStoreClosed));
  Writing writing(ctx, w, s, *q, *store, now);
  // A plain acknowledgement writes nothing unless it finishes (a failure
  // after its first write fails the whole transaction), so it needs no
  // savepoint.
  if (s.how == static_cast<std::int64_t>(Outcome::Ack)) {
    auto plain = writing.PlainAck();
    if (!plain) return Fail(plain.error());
    if (*plain) return std::move(**plain);
  }
  // An extension is one statement, which writes nothing when it fails.
  if (!alone || s.how == static_cast<std::int64_t>(Outcome::Extend)) return writing.Run();
  if (auto sp = w.ExecContext(ctx, "savepoint settlement"); !sp) return Fail(sp.error());
  // Closing the savepoint must not depend on ctx: the settlement may have
  // failed because ctx ended, and its statements must still be undone.
  const Context standing = WithoutCancel(ctx);
  auto settled = writing.Run();
  if (!settled) {
    auto back = w.ExecContext(standing, "rollback to settlement");
    auto released = w.ExecContext(standing, "release settlement");
    if (back && released) return settled;
    return Fail(Join({settled.error(), back ? Error() : back.error(), released ? Error() : released.error()}));
  }
  if (auto released = w.ExecContext(standing, "release settlement"); !released) return Fail(released.error());
  return settled;
}

}  // namespace

Result<Settled> WriteSettlement(const Context& ctx, sq::Writer& w, const Settlement& s, std::int64_t now) {
  return Write(ctx, w, s, now, false);
}

Result<Settled> WriteSettlementAlone(const Context& ctx, sq::Writer& w, const Settlement& s, std::int64_t now) {
  return Write(ctx, w, s, now, true);
}

void ApplySettled(const Settled& s, QueueState& q) {
  if (s.due != 0) q.alarm.Lower(s.due);
  if (!s.failed.empty()) q.failures.ObserveNow(s.failed);
  if (s.lost) q.lost.ObserveNow("a lease ended while its handler ran, and another claim or a Cancel took the job");
}

Error SettleNow(const Context& ctx, const Settlement& s) {
  if (Error err = Holding(s.lease)) return err;
  auto q = s.lease->queue();
  auto store = s.lease->store();
  if (!q || !store) return Errorf("jobs: %w", ErrStoreClosed);
  const auto& f = s.lease->fixed();
  Admission call(*store->life);
  if (Error err = store->CheckNotInTx()) return err;
  auto slot = store->AdmitWrite(call, ctx);
  if (!slot) return slot.error();
  Settled out;
  std::int64_t written = 0;
  Error err = store->file().UpdateGroupedAs(ctx, {}, 0, [&](sq::Writer& w) -> Error {
    auto now = store->Clock(call);
    if (!now) return now.error();
    written = *now;
    auto settled = WriteSettlement(ctx, w, s, *now);
    if (!settled) return settled.error();
    out = std::move(*settled);
    return {};
  });
  if (err) return QueueFailure(q->name, f.key, err);
  if (static_cast<Outcome>(s.how) != Outcome::Extend) s.lease->MarkSettled();
  Announce(s, *q, out, written);
  return {};
}

Error SettleInTx(const Context& ctx, TxState& tx, const Settlement& s) {
  if (Error err = Holding(s.lease)) return err;
  auto q = s.lease->queue();
  auto store = s.lease->store();
  if (!q || !store) return Errorf("jobs: %w", ErrStoreClosed);
  const auto& f = s.lease->fixed();
  if (Error err = tx.CheckOpen()) return err;
  Admission call(*store->life);
  auto now = store->Clock(call);
  if (!now) return now.error();
  auto settled = WriteSettlementAlone(ctx, *tx.writer, s, *now);
  if (!settled) return QueueFailure(q->name, f.key, settled.error());
  if (static_cast<Outcome>(s.how) != Outcome::Extend) s.lease->MarkSettled();
  tx.after.push_back([s, q, out = std::move(*settled), written = *now] { Announce(s, *q, out, written); });
  return {};
}

Error Ack(const Context& ctx, const std::shared_ptr<Lease>& lease) {
  return SettleNow(ctx, {lease, static_cast<std::int64_t>(Outcome::Ack), {}, {}});
}

Error Retry(const Context& ctx, const std::shared_ptr<Lease>& lease, Error cause, std::span<const SettleOption> opts) {
  auto timing = Collect::Settle(opts);
  if (!timing) return timing.error();
  return SettleNow(ctx, {lease, static_cast<std::int64_t>(Outcome::Retry), std::move(cause), *timing});
}

Error FailJob(const Context& ctx, const std::shared_ptr<Lease>& lease, Error cause) {
  return SettleNow(ctx, {lease, static_cast<std::int64_t>(Outcome::Fail), std::move(cause), {}});
}

Error Snooze(const Context& ctx, const std::shared_ptr<Lease>& lease, std::span<const SettleOption> opts) {
  auto timing = Collect::Settle(opts);
  if (!timing) return timing.error();
  if (!timing->timed) return Errorf("%w: jobs: Snooze needs jobs.At or jobs.After", ErrInvalidRequest);
  return SettleNow(ctx, {lease, static_cast<std::int64_t>(Outcome::Snooze), {}, *timing});
}

Error Extend(const Context& ctx, const std::shared_ptr<Lease>& lease, Duration span) {
  // The new end is a whole millisecond past now: a shorter span would end
  // the lease as it is written, and a second claim would take the job.
  if (span < std::chrono::milliseconds(1)) return Errorf("%w: jobs: Extend(%v)", ErrInvalidRequest, span);
  SettleSettings timing;
  timing.after = span;
  timing.timed = true;
  return SettleNow(ctx, {lease, static_cast<std::int64_t>(Outcome::Extend), {}, timing});
}

}  // namespace quernhold::jobs::detail
