// Jobs entering a queue and leaving it on request: Enqueue, Update and
// Cancel, alone, inside a transaction, or as a change of an SQL batch.
#include <optional>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/database.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/queue_ops.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/settings.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/jobs/tx_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {

namespace {

// One pending enqueue or update, built before the write and read inside it.
struct Pending {
  std::int64_t queue = 0;
  std::int64_t id = 0;
  std::int64_t max_waiting = 0;
  // Due time in Unix milliseconds. InsertRow writes it as both next and at.
  std::int64_t at = 0;
  std::int64_t now = 0;
  // Whether an At or After option was given. Without it, and without a repeat, Update keeps the
  // row's current due time.
  bool timed = false;
  std::optional<std::string> key;
  std::optional<std::string> repeat;
  bool keep_done = false;
  std::int64_t keep_done_ms = 0;
};

// A job found under its key.
struct KeyedRow {
  // The queue, next and id together locate the job row. Every update and delete here matches on
  // (queue, next, id), so any change of next must also move the key row.
  std::int64_t next = 0;
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::int64_t attempt = 0;
  // The earliest due time asked for by enqueues that found this job under a live lease.
  std::optional<std::int64_t> again;
  std::optional<std::string> repeat;
  std::optional<std::string> failure;
  // Set when the value lives in _quernhold_jobs_spilled under this id rather than inline.
  std::optional<std::int64_t> spill;
};

Error NoLongerWaits() {
  return Errorf("%w: jobs: the job no longer waits: it runs, ran or was cancelled", ErrStateChanged);
}

Error Exec(const Context& ctx, sq::Writer& w, std::string_view statement, std::initializer_list<sq::Arg> args) {
  auto r = w.ExecContext(ctx, statement, args);
  return r ? Error() : r.error();
}

// The query selects a single 1. No row reads as false, and any other error fails.
Result<bool> Exists(const Context& ctx, sq::Reader& r, std::string_view query, std::initializer_list<sq::Arg> args) {
  std::int64_t one = 0;
  Error err = sq::QueryRow(ctx, r, query, args).Scan(one);
  if (Is(err, sq::ErrNoRows)) return false;
  if (err) return Fail(err);
  return true;
}

// A lease is live only while until is strictly after now. A lease whose end equals now already
// counts as ended.
Result<bool> LiveLease(const Context& ctx, sq::Reader& r, std::int64_t id, std::int64_t now) {
  return Exists(ctx, r, "select 1 from _quernhold_jobs_leases where id = ?1 and until > ?2", {id, now});
}

// A key with no joined job row gives an empty optional, not an error.
Result<std::optional<KeyedRow>> FindByKey(const Context& ctx, sq::Reader& r, std::int64_t queue,
                                          std::string_view key) {
  KeyedRow row;
  Error err = sq::QueryRow(ctx, r,
                           "select j.next, j.id, j.at, j.attempt, j.again, j.repeat, j.error, j.spill from "
                           "_quernhold_jobs_keys as k join _quernhold_jobs as j on j.queue = k.queue and "
                           "j.next = k.next and j.id = k.id where k.queue = ?1 and k.key = ?2",
                           {queue, key})
                  .Scan(row.next, row.id, row.at, row.attempt, row.again, row.repeat, row.failure, row.spill);
  if (Is(err, sq::ErrNoRows)) return std::optional<KeyedRow>();
  if (err) return Fail(err);
  return std::optional<KeyedRow>(std::move(row));
}

Error KeepKey(const Context& ctx, sq::Writer& w, std::int64_t queue, std::string_view key, std::int64_t next,
              std::int64_t id) {
  // The upsert points an existing key row for (queue, key) at the new job rather than failing on
  // the conflict.
  return Exec(ctx, w,
              "insert into _quernhold_jobs_keys (queue, key, next, id) values (?1, ?2, ?3, ?4) on conflict "
              "(queue, key) do update set next = excluded.next, id = excluded.id",
              {queue, key, next, id});
}

// Inserts the job's row if its queue has room (the check and the insert are
// one statement), then its spilled value and its key.
Error InsertRow(const Context& ctx, sq::Writer& w, const Pending& p, const Kept& v) {
  std::optional<std::int64_t> spill;
  if (v.spilled) spill = p.id;
  const sq::Arg value = v.spilled ? sq::Arg(nullptr) : sq::Arg(sq::Blob{v.bytes});
  // The capacity check and the insert are one statement, so no other write can come between them.
  // If the queue has no row, the subquery is null and nothing is inserted either.
  auto added = w.ExecContext(ctx,
                             "insert into _quernhold_jobs (queue, next, id, key, at, attempt, repeat, value, spill) "
                             "select ?1, ?2, ?3, ?4, ?2, 0, ?5, ?6, ?7 "
                             "where (select waiting from _quernhold_jobs_queues where id = ?1) < ?8",
                             {p.queue, p.at, p.id, p.key, p.repeat, value, spill, p.max_waiting});
  if (!added) return added.error();
  // No row inserted means the queue was at max_waiting.
  if (added->rows_affected == 0) return WaitingLimit(p.max_waiting);
  if (v.spilled) {
    if (Error err = Exec(ctx, w, "insert into _quernhold_jobs_spilled (id, value) values (?1, ?2)",
                         {p.id, sq::Blob{v.bytes}}))
      return err;
  }
  // The key row records the job's next and id, the columns FindByKey joins on.
  return p.key ? KeepKey(ctx, w, p.queue, *p.key, p.at, p.id) : Error();
}

// An enqueue under the key of a job in the queue.
Error Onto(const Context& ctx, sq::Writer& w, const Pending& p, const KeyedRow& row) {
  // Two cases. If the job is leased, the earliest wanted time goes into again. If it is waiting,
  // the job may only move earlier.
  auto live = LiveLease(ctx, w, row.id, p.now);
  if (!live) return live.error();
  if (*live) {
    // With KeepDone set, an enqueue onto a job under a live lease changes nothing.
    if (p.keep_done) return {};
    // Example: again 5000 and p.at 3000 gives again 3000. A null again simply takes p.at.
    return Exec(ctx, w,
                "update _quernhold_jobs set again = min(coalesce(again, ?4), ?4) where queue = ?1 and next = ?2 "
                "and id = ?3",
                {p.queue, row.next, row.id, p.at});
  }
  if (p.at >= row.next) return {};  // a waiting job only ever moves earlier
  if (Error err = Exec(ctx, w, "update _quernhold_jobs set next = ?4, at = ?4 where queue = ?1 and next = ?2 and id = ?3",
                       {p.queue, row.next, row.id, p.at}))
    return err;
  // Example: row.next 10000 and p.at 8000 moves both the row and its key row to 8000. A p.at of
  // 12000 would already have returned above.
  return MoveKeyTo(ctx, w, p.queue, *p.key, p.at);
}

// Inside the write: whether a row was inserted.
Result<bool> EnqueueRow(const Context& ctx, sq::Writer& w, const Pending& p, const Kept& v) {
  // Returns false when the key already names a job or a still-kept done record. Otherwise it
  // inserts.
  if (p.key) {
    auto row = FindByKey(ctx, w, p.queue, *p.key);
    if (!row) return Fail(row.error());
    if (*row) {
      if (Error err = Onto(ctx, w, p, **row)) return Fail(err);
      return false;
    }
    // With KeepDone, a done record for this key whose until is still after now turns the enqueue
    // into a no-op.
    if (p.keep_done) {
      auto done = Exists(ctx, w, "select 1 from _quernhold_jobs_done where queue = ?1 and key = ?2 and until > ?3",
                         {p.queue, *p.key, p.now});
      if (!done) return Fail(done.error());
      if (*done) return false;
    }
    // Reached only when no job and no kept done record holds the key. DropFailedJob runs before
    // the new row goes in.
    if (Error err = DropFailedJob(ctx, w, p.queue, *p.key)) return Fail(err);
  }
  if (Error err = InsertRow(ctx, w, p, v)) return Fail(err);
  return true;
}

// Inside the write: the time to signal, or the refusal.
Result<std::int64_t> UpdateRow(const Context& ctx, sq::Writer& w, const Pending& p, const Kept& v) {
  auto found = FindByKey(ctx, w, p.queue, *p.key);
  if (!found) return Fail(found.error());
  // With no job under the key, the update succeeds only if DropFailedJobFound reports a failed job
  // dropped. In that case a fresh row is inserted under p.id and due at p.at.
  if (!*found) {
    auto dropped = DropFailedJobFound(ctx, w, p.queue, *p.key);
    if (!dropped) return Fail(dropped.error());
    if (!*dropped) return Fail(NoLongerWaits());
    if (Error err = InsertRow(ctx, w, p, v)) return Fail(err);
    return p.at;
  }
  const KeyedRow& row = **found;
  auto live = LiveLease(ctx, w, row.id, p.now);
  if (!live) return Fail(live.error());
  // A job under a live lease is refused. Once its lease has ended, the update may change it.
  if (*live) return Fail(NoLongerWaits());
  // Unlike Onto, an update may move the job later. Example: row.next 10000 and After(1s) at now
  // 5000 gives 6000. With no timing and no repeat, it stays 10000.
  const std::int64_t next = (p.timed || p.repeat) ? p.at : row.next;
  if (row.spill) {
    if (Error err = Exec(ctx, w, "delete from _quernhold_jobs_spilled where id = ?1", {*row.spill})) return Fail(err);
  }
  std::optional<std::int64_t> spill;
  if (v.spilled) {
    // An existing row keeps its own id, and its new spilled value goes under row.id. p.id is read
    // only on the insert path above.
    spill = row.id;
    if (Error err = Exec(ctx, w, "insert into _quernhold_jobs_spilled (id, value) values (?1, ?2)",
                         {row.id, sq::Blob{v.bytes}}))
      return Fail(err);
  }
  const sq::Arg value = v.spilled ? sq::Arg(nullptr) : sq::Arg(sq::Blob{v.bytes});
  // Without a new repeat, the row's old repeat is written back unchanged.
  const std::optional<std::string>& repeat = p.repeat ? p.repeat : row.repeat;
  if (Error err = Exec(ctx, w,
                       "update _quernhold_jobs set next = ?4, at = ?4, value = ?5, spill = ?6, repeat = ?7 where "
                       "queue = ?1 and next = ?2 and id = ?3",
                       {p.queue, row.next, row.id, next, value, spill, repeat}))
    return Fail(err);
  // The key row follows only when next changed.
  if (next != row.next) {
    if (Error err = MoveKeyTo(ctx, w, p.queue, *p.key, next)) return Fail(err);
  }
  return next;
}

// Inside the write: the removed job's id (0 for none), and whether a failed
// job was dropped instead.
struct Cancelled {
  std::int64_t id = 0;
  bool dropped = false;
};
// The job row is deleted first. Its returned id and spill tell which lease, spilled value and key
// rows to remove after it.
Result<Cancelled> CancelRow(const Context& ctx, sq::Writer& w, std::int64_t queue, std::string_view key) {
  Cancelled out;
  std::optional<std::int64_t> spill;
  Error err = sq::QueryRow(ctx, w,
                           "delete from _quernhold_jobs where (queue, next, id) in (select queue, next, id from "
                           "_quernhold_jobs_keys where queue = ?1 and key = ?2) returning id, spill",
                           {queue, key})
                  .Scan(out.id, spill);
  // No waiting or running job under the key. A failed job under it may still be dropped, and then
  // out.id stays 0.
  if (Is(err, sq::ErrNoRows)) {
    auto dropped = DropFailedJobFound(ctx, w, queue, key);
    if (!dropped) return Fail(dropped.error());
    out.dropped = *dropped;
    return out;
  }
  if (err) return Fail(err);
  if (Error e = Exec(ctx, w, "delete from _quernhold_jobs_leases where id = ?1", {out.id})) return Fail(e);
  if (spill) {
    if (Error e = Exec(ctx, w, "delete from _quernhold_jobs_spilled where id = ?1", {*spill})) return Fail(e);
  }
  if (Error e = Exec(ctx, w, "delete from _quernhold_jobs_keys where queue = ?1 and key = ?2", {queue, key}))
    return Fail(e);
  return out;
}

// The pending enqueue of a call, before any write (the id is taken later).
Result<Pending> Prepare(const QueueState& q, std::span<const EnqueueOption> opts, std::int64_t now,
                        std::string& key_out) {
  auto s = Collect::Enqueue(opts);
  Pending p;
  p.queue = q.id;
  p.max_waiting = q.policy.max_waiting;
  p.now = now;
  p.keep_done = q.policy.keep_done > Duration{0};
  // Durations are divided by 1,000,000 to get milliseconds, so a fraction of a millisecond is
  // dropped.
  p.keep_done_ms = q.policy.keep_done.count() / 1'000'000;
  if (!s) return Fail(s.error());
  // key_out is set before later checks can fail, so QueueFailure can name the key in the error.
  key_out = s->key;
  p.timed = s->timed;
  if (s->keyed) p.key = s->key;
  const bool repeats = !s->repeat.String().empty();
  if (repeats && !p.key)
    return Fail(Errorf("%w: jobs: a repeat without a key, which alone could stop it", ErrInvalidRequest));
  if (s->timed) {
    // A non-zero At wins over After. Example: now 1000 with After(10s) gives 11000.
    p.at = s->at.IsZero() ? now + s->after.count() / 1'000'000 : s->at.UnixMilli();
  } else {
    p.at = now;
  }
  if (repeats) {
    p.repeat = s->repeat.String();
    // An untimed repeat becomes due at its next mark after now. A timed one keeps the time given.
    if (!s->timed) {
      auto next = s->repeat.After(Time::UnixMilli(now));
      if (!next) return Fail(next.error());
      p.at = next->UnixMilli();
    }
  }
  return p;
}

Result<std::int64_t> TakeID(const Context& ctx, const Bound& b) {
  // Inside a transaction, the id comes from that transaction. Otherwise it comes from the store.
  return b.tx ? b.tx->NextID(ctx) : b.store->NextID(ctx);
}

// Runs the signals now, or after the commit of the transaction the handle is bound to.
void Signal(const Bound& b, std::function<void()> fn) {
  // Deferred so that watchers and the alarm learn of the change only after the commit.
  if (b.tx) {
    b.tx->after.push_back(std::move(fn));
    return;
  }
  fn();
}

// Only waiting-limit refusals are reported. It observes them on the store's clock, and if that
// clock fails, the refusal goes unlogged.
void ReportLimit(StoreState& store, QueueState& q, const Error& err) {
  const auto* limit = As<WaitingLimitError>(err);
  if (limit == nullptr) return;
  Admission call(*store.life);
  auto now = call.Now();
  if (!now) return;
  q.limits.Observe(*now, Sprintf("%d jobs", limit->limit));
}

// A value write on the handle's path: inside its transaction (memory
// reserved without waiting, no savepoint of its own), or as a grouped write.
Error BoundWriteValue(const Context& ctx, Admission& call, const Bound& b, const ValueIn& v,
                      FunctionRef<Error(sq::Writer&, const Kept&)> write) {
  // An oversized raw value is refused before any memory is reserved.
  if (v.raw && v.weight > kMaxValue) return ValueTooLong(v.weight);
  // With no transaction, the write goes through WriteValue on the store.
  if (!b.tx) return WriteValue(ctx, call, *b.store, v.weight, v.encode, write);
  if (Error err = b.tx->CheckOpen()) return err;
  auto memory = b.store->ReserveNow(v.weight);
  if (!memory) return memory.error();
  auto bytes = v.encode();
  if (!bytes) return bytes.error();
  const Kept kept = Keep(std::move(*bytes));
  // The reservation starts at the estimated weight and shrinks to the size actually kept.
  memory->Shrink(kept.size());
  return write(*b.tx->writer, kept);
}

Error BoundWrite(const Context& ctx, Admission& call, const Bound& b, FunctionRef<Error(sq::Writer&)> write) {
  // With no transaction, the write is queued on the store with no value weight.
  if (!b.tx) return QueueWrite(ctx, call, *b.store, 0, write);
  if (Error err = b.tx->CheckOpen()) return err;
  return write(*b.tx->writer);
}

// An enqueue prepared now and applied by an SQL database's write batch.
class EnqueuedJob final : public sq::Change {
 public:
  // The Admission is taken at construction. It holds the store's life until Leave.
  EnqueuedJob(std::shared_ptr<StoreState> store, std::shared_ptr<QueueState> q)
      : store_(std::move(store)), q_(std::move(q)), call_(std::make_unique<Admission>(*store_->life)) {}
  ~EnqueuedJob() override { Leave(); }

  // Steps 1 to 4 of making the change; the failure is kept for its operations.
  void Make(const Context& ctx, const Bound& b, const ValueIn& v, std::span<const EnqueueOption> opts) {
    // Make is the first step of the change's life. The batch then calls Bytes, then Apply, then
    // Done.
    err_ = MakeInner(ctx, b, v, opts);
    if (err_) {
      ReportLimit(*store_, *q_, err_);
      // On failure the admission, slot and memory are given back at once. The wrapped error then
      // answers both Bytes and Apply.
      err_ = QueueFailure(q_->name, key_, err_);
      Leave();
    }
  }

  Result<std::int64_t> Bytes() override {
    if (err_) return Fail(err_);
    return kept_.size();
  }

  Error Apply(const Context& ctx, sq::File& file, sq::Writer& writer) override {
    if (err_) return err_;
    // The change can apply only through the very file object of the queue's store.
    if (&file != &store_->file())
      return QueueFailure(q_->name, key_,
                          Errorf("%w: jobs: the batch's database is not the one the queue lives in; open its store "
                                 "with Options.In",
                                 ErrInvalidRequest));
    auto added = EnqueueRow(ctx, writer, p_, kept_);
    if (!added) {
      ReportLimit(*store_, *q_, added.error());
      return QueueFailure(q_->name, key_, added.error());
    }
    added_ = *added;
    return {};
  }

  void Done(Error outcome) override {
    // Waiters are told only when the batch succeeded and Make had kept its write slot. After
    // Leave, slot_ no longer counts as held.
    if (!outcome && !err_ && slot_.held()) {
      q_->alarm.Lower(p_.at);
      q_->watch.Change();
    }
    Leave();
  }

 private:
  Error MakeInner(const Context& ctx, const Bound& b, const ValueIn& v, std::span<const EnqueueOption> opts) {
    // A batch change writes outside any transaction, so a handle bound to one is refused.
    if (b.tx) return Errorf("%w: jobs: Enqueued on a queue inside a Tx", ErrInvalidRequest);
    auto now = store_->Clock(*call_);
    if (!now) return now.error();
    auto p = Prepare(*q_, opts, *now, key_);
    if (!p) return p.error();
    p_ = std::move(*p);
    auto id = store_->NextID(ctx);
    if (!id) return id.error();
    p_.id = *id;
    if (v.raw && v.weight > kMaxValue) return ValueTooLong(v.weight);
    // Both AdmitWrite and Reserve receive ctx. The encode step below runs only once both have
    // succeeded.
    auto slot = store_->AdmitWrite(*call_, ctx);
    if (!slot) return slot.error();
    slot_ = std::move(*slot);
    auto memory = store_->Reserve(*call_, ctx, v.weight);
    if (!memory) return memory.error();
    memory_ = std::move(*memory);
    auto bytes = v.encode();
    if (!bytes) return bytes.error();
    kept_ = Keep(std::move(*bytes));
    memory_.Shrink(kept_.size());
    return {};
  }

  // Gives back the admission and the memory, once.
  void Leave() {
    // Called from Make on failure, from Done and from the destructor.
    memory_.Release();
    slot_.Release();
    call_.reset();
  }

  std::shared_ptr<StoreState> store_;
  std::shared_ptr<QueueState> q_;
  std::unique_ptr<Admission> call_;
  internal::admission::Slot slot_;
  Reservation memory_;
  Pending p_;
  Kept kept_;
  std::string key_;
  bool added_ = false;
  Error err_;
};

}  // namespace

Error MoveKeyTo(const Context& ctx, sq::Writer& w, std::int64_t queue, std::string_view key, std::int64_t next) {
  // An empty key has no key row to move.
  if (key.empty()) return {};
  return Exec(ctx, w, "update _quernhold_jobs_keys set next = ?3 where queue = ?1 and key = ?2", {queue, key, next});
}

Error CheckBinding(const Bound& b) {
  // An unbound handle requires that the store not be inside a transaction. A bound one requires
  // that its transaction belong to the queue's store.
  if (!b.tx) return b.store->CheckNotInTx();
  if (b.tx->store != b.store.get())
    return Errorf("%w: jobs: queue %q belongs to another store than its transaction", ErrInvalidRequest,
                  b.queue->name);
  return {};
}

Error Enqueue(const Context& ctx, const Bound& b, const ValueIn& v, std::span<const EnqueueOption> opts) {
  StoreState& store = *b.store;
  QueueState& q = *b.queue;
  Admission call(*store.life);
  std::string key;
  // Every error from the steps below is wrapped once by QueueFailure, with the queue's name and
  // the key if one was read.
  auto run = [&]() -> Error {
    if (Error err = CheckBinding(b)) return err;
    auto now = store.Clock(call);
    if (!now) return now.error();
    auto p = Prepare(q, opts, *now, key);
    if (!p) return p.error();
    auto id = TakeID(ctx, b);
    if (!id) return id.error();
    p->id = *id;
    Error err = BoundWriteValue(ctx, call, b, v, [&](sq::Writer& w, const Kept& kept) -> Error {
      auto added = EnqueueRow(ctx, w, *p, kept);
      return added ? Error() : added.error();
    });
    if (err) {
      ReportLimit(store, q, err);
      return err;
    }
    const std::int64_t at = p->at;
    std::shared_ptr<QueueState> qs = b.queue;
    // The due time goes to the alarm's Lower and the watchers hear of a change. Inside a
    // transaction, this waits for the commit.
    Signal(b, [qs, at] {
      qs->alarm.Lower(at);
      qs->watch.Change();
    });
    return {};
  };
  return QueueFailure(q.name, key, run());
}

Error Update(const Context& ctx, const Bound& b, std::string_view key, const ValueIn& v,
             std::span<const EnqueueOption> opts) {
  StoreState& store = *b.store;
  QueueState& q = *b.queue;
  Admission call(*store.life);
  std::vector<EnqueueOption> all(opts.begin(), opts.end());
  // The key parameter is added as a Key option, so Prepare treats this like a keyed enqueue.
  all.push_back(Key(std::string(key)));
  std::string named(key);
  auto run = [&]() -> Error {
    if (Error err = CheckBinding(b)) return err;
    auto now = store.Clock(call);
    if (!now) return now.error();
    auto p = Prepare(q, all, *now, named);
    if (!p) return p.error();
    auto id = TakeID(ctx, b);
    if (!id) return id.error();
    p->id = *id;
    std::int64_t due = 0;
    Error err = BoundWriteValue(ctx, call, b, v, [&](sq::Writer& w, const Kept& kept) -> Error {
      auto at = UpdateRow(ctx, w, *p, kept);
      if (!at) return at.error();
      due = *at;
      return {};
    });
    if (err) {
      ReportLimit(store, q, err);
      return err;
    }
    std::shared_ptr<QueueState> qs = b.queue;
    // due is the job's resulting next, which may be later than before.
    Signal(b, [qs, due] {
      qs->alarm.Lower(due);
      qs->watch.Change();
    });
    return {};
  };
  return QueueFailure(q.name, named, run());
}

Result<bool> Cancel(const Context& ctx, const Bound& b, std::string_view key) {
  StoreState& store = *b.store;
  QueueState& q = *b.queue;
  Admission call(*store.life);
  auto run = [&]() -> Result<bool> {
    // The key's length is checked before any write.
    if (key.empty() || key.size() > 1024)
      return Fail(Errorf("%w: jobs: a key of %d bytes, not 1 to 1024", ErrInvalidRequest,
                         static_cast<std::int64_t>(key.size())));
    if (Error err = CheckBinding(b)) return Fail(err);
    Cancelled out;
    Error err = BoundWrite(ctx, call, b, [&](sq::Writer& w) -> Error {
      auto c = CancelRow(ctx, w, q.id, key);
      if (!c) return c.error();
      out = *c;
      return {};
    });
    if (err) return Fail(err);
    std::shared_ptr<QueueState> qs = b.queue;
    std::shared_ptr<StoreState> ss = b.store;
    std::string k(key);
    Signal(b, [qs, ss, out, k] {
      // out.id is 0 when nothing was found or only a failed job was dropped. Then only the
      // watchers are told.
      if (out.id == 0) {
        qs->watch.Change();
        return;
      }
      qs->watch.Cancelled(out.id, k);
      // The deleted lease row may leave room under MaxRunning, so the alarm is lowered to now for
      // a claim to look again.
      if (qs->policy.max_running > 0) {
        Admission c(*ss->life);
        if (auto now = ss->Clock(c)) qs->alarm.Lower(*now);
      }
    });
    // True when either a job or a failed job under the key went.
    return out.id != 0 || out.dropped;
  };
  auto r = run();
  if (!r) return Fail(QueueFailure(q.name, key, r.error()));
  return r;
}

std::unique_ptr<sq::Change> Enqueued(const Context& ctx, const Bound& b, const ValueIn& v,
                                     std::span<const EnqueueOption> opts) {
  auto change = std::make_unique<EnqueuedJob>(b.store, b.queue);
  // Make runs at once. Any failure it finds travels inside the change, to be returned by Bytes and
  // Apply.
  change->Make(ctx, b, v, opts);
  return change;
}

}  // namespace quernhold::jobs::detail
