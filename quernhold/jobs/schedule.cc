// Opening queues and schedules, and keeping a schedule's one repeating job.
#include <optional>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/store_state.h"

namespace quernhold::jobs::detail {

namespace {

// The value of a schedule's job: the JSON of the empty record.
constexpr std::string_view kScheduleValue = "{}";

// Values gathered before the write. key is the queue's name, and repeat is the Repeat's kept text,
// which is compared with the stored column.
struct ScheduleRow {
  std::int64_t queue;
  std::int64_t id;     // a new job's
  std::int64_t next;   // the repeat's next run
  std::int64_t now;
  std::int64_t max_waiting;
  std::string_view key;
  std::string_view repeat;
};

// Inside the write: makes the schedule's job, or moves it to a new repeat.
Error SetSchedule(const Context& ctx, sq::Writer& w, const ScheduleRow& s) {
  // The job is found through its key row. The join on queue, next and id requires the key row to
  // point at the job's current place. repeat is optional because the column can be null.
  std::int64_t next = 0;
  std::int64_t id = 0;
  std::optional<std::string> repeat;
  Error found = sq::QueryRow(ctx, w,
                             "select j.next, j.id, j.repeat from _quernhold_jobs_keys as k join _quernhold_jobs as j "
                             "on j.queue = k.queue and j.next = k.next and j.id = k.id where k.queue = ?1 and "
                             "k.key = ?2",
                             {s.queue, s.key})
                    .Scan(next, id, repeat);
  // There is no job under the key, so a new one is made at the repeat's next run. It starts at
  // attempt 0 with the empty record as its value, and the same time serves as both next and at.
  if (Is(found, sq::ErrNoRows)) {
    // A job of the schedule that failed for good is dropped first, as an
    // enqueue under its key would: the key may then fail again.
    if (Error err = DropFailedJob(ctx, w, s.queue, s.key)) return err;
    // Room is checked after the failed job is dropped. If the check refuses, the whole write is
    // refused, so the failed job stays kept.
    if (Error err = CheckRoom(ctx, w, s.queue, s.max_waiting)) return err;
    auto row = w.ExecContext(ctx,
                             "insert into _quernhold_jobs (queue, next, id, key, at, attempt, repeat, value) values "
                             "(?1, ?2, ?3, ?4, ?2, 0, ?5, ?6)",
                             {s.queue, s.next, s.id, s.key, s.repeat, sq::Blob{kScheduleValue}});
    if (!row) return row.error();
    // The upsert repoints a key row the queue already has for this key instead of failing on the
    // unique (queue, key).
    auto key = w.ExecContext(ctx,
                             "insert into _quernhold_jobs_keys (queue, key, next, id) values (?1, ?2, ?3, ?4) on "
                             "conflict (queue, key) do update set next = excluded.next, id = excluded.id",
                             {s.queue, s.key, s.next, s.id});
    return key ? Error() : key.error();
  }
  // Any query error other than "no rows" ends the write.
  if (found) return found;
  // The same kept text changes nothing, even when its next run has since moved on.
  if (repeat && *repeat == s.repeat) return {};

  // Only leases whose end is still after now count, so a job whose lease has ended is moved like a
  // waiting one.
  std::int64_t leased = 0;
  if (Error err = sq::QueryRow(ctx, w,
                               "select count(*) from _quernhold_jobs_leases where id = ?1 and until > ?2",
                               {id, s.now})
                      .Scan(leased))
    return err;
  // Moving a leased job's next would detach it from its lease row, so only the text changes. The
  // job keeps its current time.
  if (leased > 0) {
    // It runs: it takes the new text and keeps its time.
    auto set = w.ExecContext(ctx, "update _quernhold_jobs set repeat = ?1 where queue = ?2 and next = ?3 and id = ?4",
                             {s.repeat, s.queue, next, id});
    return set ? Error() : set.error();
  }
  // The job is matched by its old queue, next and id, and its next and at both take the new run.
  // The key row must follow in the same write, or the join above would no longer find the job.
  auto moved = w.ExecContext(ctx,
                             "update _quernhold_jobs set next = ?1, at = ?1, repeat = ?2 where queue = ?3 and "
                             "next = ?4 and id = ?5",
                             {s.next, s.repeat, s.queue, next, id});
  if (!moved) return moved.error();
  auto key = w.ExecContext(ctx, "update _quernhold_jobs_keys set next = ?1 where queue = ?2 and key = ?3",
                           {s.next, s.queue, s.key});
  return key ? Error() : key.error();
}

// The time comes from the store's clock, the next run is searched from it, and a new id is drawn
// before the write begins. Any failure is named by the queue, which serves as both queue and key.
Error KeepRepeat(const Context& ctx, Admission& call, StoreState& store, QueueState& q, const Repeat& repeat) {
  auto now = store.Clock(call);
  if (!now) return now.error();
  auto next = repeat.After(Time::UnixMilli(*now));
  if (!next) return QueueFailure(q.name, q.name, next.error());
  auto id = store.NextID(ctx);
  if (!id) return id.error();
  const ScheduleRow row{q.id, *id, next->UnixMilli(), *now, q.policy.max_waiting, q.name, repeat.String()};
  // The size passed is the value's length, which is 2 bytes for "{}".
  Error err = QueueWrite(ctx, call, store, static_cast<std::int64_t>(kScheduleValue.size()),
                         [&](sq::Writer& w) { return SetSchedule(ctx, w, row); });
  // Only a successful write lowers the alarm, to the new next run. This happens even when a leased
  // job kept its old time.
  if (!err) q.alarm.Lower(row.next);
  return QueueFailure(q.name, q.name, err);
}

}  // namespace

const std::string& QueueName(const QueueState& q) noexcept { return q.name; }

// Options are collected before admission, so a bad option fails before the store is touched.
Result<std::shared_ptr<QueueState>> OpenQueueIn(const Context& ctx, Store& store, std::string_view name,
                                                std::span<const QueueOption> opts) {
  auto policy = Collect::Queue(opts);
  if (!policy) return Fail(policy.error());
  Admission call(*store.state()->life);
  return OpenQueueState(ctx, call, store.state(), name, kKindQueue, *policy);
}

Result<std::shared_ptr<QueueState>> LookAtQueueIn(const Context& ctx, Store& store, std::string_view name) {
  Admission call(*store.state()->life);
  return LookAtQueueState(ctx, call, store.state(), name, kKindQueue);
}

Result<std::shared_ptr<QueueState>> OpenScheduleIn(const Context& ctx, Store& store, std::string_view name,
                                                   const Repeat& repeat, std::span<const QueueOption> opts) {
  // A repeat that failed construction, or a default Repeat whose text is empty, is refused before
  // any queue row is written.
  if (repeat.Err()) return Fail(repeat.Err());
  if (repeat.String().empty()) return Fail(Errorf("%w: jobs: schedule %q without a repeat", ErrInvalidRequest, name));
  auto policy = Collect::Queue(opts);
  if (!policy) return Fail(policy.error());
  const auto& s = store.state();
  Admission call(*s->life);
  auto q = OpenQueueState(ctx, call, s, name, kKindSchedule, *policy);
  if (!q) return q;
  // The queue is already open when keeping the repeat fails, so a refused write still leaves the
  // schedule open.
  if (Error err = KeepRepeat(ctx, call, *s, **q, repeat)) return Fail(err);
  return q;
}

}  // namespace quernhold::jobs::detail
