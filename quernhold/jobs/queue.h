// Queues and schedules of a job store.
//
//   auto mail = jobs::OpenQueue<Mail>(ctx, *store, "mail", jobs::MaxAttempts(3));
//   auto nightly = jobs::OpenSchedule(ctx, *store, "nightly", jobs::Cron("0 3 * * *", zone));
//
// A queue's name is 1 to 64 of a-z, 0-9, "_" and "-", the first a letter or
// a digit. The first open of a name in a store fixes its kind and options;
// opening it again with the same ones shares that state, with others is
// refused. A name keeps its kind ("queue" or "schedule") for the life of the
// file. A schedule is a queue holding one repeating job, keyed by the
// schedule's name, whose value is empty; opening it again with another
// repeat moves that job to the new repeat (a job under a live lease only
// takes the new text, and keeps its time).
//
// A Queue handle is cheap to copy, holds no resource and is never closed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/jobs/entry.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue_ops.h"
#include "quernhold/jobs/queue_options.h"
#include "quernhold/jobs/repeat.h"
#include "quernhold/jobs/tx.h"
#include "quernhold/jobs/value_codec.h"
#include "quernhold/jobs/work.h"

namespace quernhold::jobs {

namespace detail {
struct QueueState;
class Lease;
void PublishProgress(const std::shared_ptr<Lease>& lease, Result<std::string> json);
// The state of a queue of values, opened or shared.
Result<std::shared_ptr<QueueState>> OpenQueueIn(const Context& ctx, Store& store, std::string_view name,
                                                std::span<const QueueOption> opts);
// The state a reader looks at a queue that exists through.
Result<std::shared_ptr<QueueState>> LookAtQueueIn(const Context& ctx, Store& store, std::string_view name);
Result<std::shared_ptr<QueueState>> OpenScheduleIn(const Context& ctx, Store& store, std::string_view name,
                                                   const Repeat& repeat, std::span<const QueueOption> opts);
const std::string& QueueName(const QueueState& q) noexcept;
}  // namespace detail

// A job a claim returned, with its value read into the queue's type. Its
// settlements, extensions and kept steps hold only under this claim's
// lease: once the lease ended and another claim took the job, they fail
// with ErrStateChanged and change nothing, whatever attempt the later
// claim counts.
template <class T>
class Job {
 public:
  Job() = default;

  std::string Key;  // empty for a job without a key
  T Value{};
  Time At;                   // the time it runs for
  std::int64_t Attempt = 0;  // from 1

  // Publishes the handler's progress (any value that writes as JSON, at
  // most 4096 bytes of it) to readers of this process while the job runs; a
  // newer report replaces an older one. It never fails: a value that cannot
  // be written, or is too long, is dropped and logged. A Job that no claim
  // returned ignores it.
  template <class V>
  void Progress(const V& v) const {
    std::string out;
    Error err = detail::AppendValueJSON(out, v);
    detail::PublishProgress(lease_, err ? Result<std::string>(::quernhold::Fail(err)) : Result<std::string>(std::move(out)));
  }

  // Done: the job leaves the queue (its key remembered while KeepDone
  // lasts), or moves to its next run (a repeat, or an Enqueue under its key
  // while it ran).
  Error Ack(const Context& ctx) const { return detail::Ack(ctx, lease_); }
  // The attempt counts: the job waits for its back-off (At or After instead
  // when given), or fails for good once MaxAttempts is reached.
  template <class... O>
  Error Retry(const Context& ctx, Error cause, const O&... opts) const {
    const std::array<SettleOption, sizeof...(O)> list{SettleOption(opts)...};
    return detail::Retry(ctx, lease_, std::move(cause), list);
  }
  // Failed for good (or moved to its next run), keeping cause's text.
  Error Fail(const Context& ctx, Error cause) const { return detail::FailJob(ctx, lease_, std::move(cause)); }
  // Waits until At or After (one is needed); the attempt does not count.
  template <class... O>
  Error Snooze(const Context& ctx, const O&... opts) const {
    const std::array<SettleOption, sizeof...(O)> list{SettleOption(opts)...};
    return detail::Snooze(ctx, lease_, list);
  }
  // The lease ends span from now instead; a span under 1 ms is refused.
  Error Extend(const Context& ctx, Duration span) const { return detail::Extend(ctx, lease_, span); }

  // Keeps a step's answer (one JSON value, at most 1 MiB) for every later
  // attempt of this run; keeping the name again replaces it. Only while the
  // lease of this attempt is held.
  Error Keep(const Context& ctx, std::string_view name, std::string_view answer) const {
    return detail::KeepStep(ctx, lease_, name, answer);
  }
  // The step's kept answer; none when it was never kept in this run.
  Result<std::optional<std::string>> Kept(const Context& ctx, std::string_view name) const {
    return detail::KeptStep(ctx, lease_, name);
  }

  // The claim's lease (package use).
  explicit Job(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
  const std::shared_ptr<detail::Lease>& lease() const noexcept { return lease_; }

 private:
  std::shared_ptr<detail::Lease> lease_;
};

template <class T>
class Queue {
 public:
  const std::string& Name() const noexcept { return detail::QueueName(*state_); }

  // A new job (Key, At, After, a Repeat), or, under the key of a job in the
  // queue, a change to it: a waiting job moves earlier when asked for an
  // earlier time; a running one runs again (no later than asked) once it
  // is settled, unless the queue has KeepDone. Under the key of a failed job
  // a new job replaces it; under a key acknowledged within KeepDone nothing
  // happens. A full queue (MaxWaiting) refuses new jobs (ErrResourceLimit).
  template <class... O>
  Error Enqueue(const Context& ctx, const T& value, const O&... opts) const {
    const std::array<EnqueueOption, sizeof...(O)> list{EnqueueOption(opts)...};
    auto encode = [&] { return detail::Encode(value); };
    return detail::Enqueue(ctx, bound(), {detail::Weigh(value), detail::kRaw<T>, encode}, list);
  }

  // A new value (and a new time when At, After or a Repeat is given) for the
  // waiting job under key; a failed job's key gets a new job with it. A
  // running, missing or done job: ErrStateChanged.
  template <class... O>
  Error Update(const Context& ctx, std::string_view key, const T& value, const O&... opts) const {
    const std::array<EnqueueOption, sizeof...(O)> list{EnqueueOption(opts)...};
    auto encode = [&] { return detail::Encode(value); };
    return detail::Update(ctx, bound(), key, {detail::Weigh(value), detail::kRaw<T>, encode}, list);
  }

  // Removes the waiting, running or failed job under key: whether there was
  // one. A handler of this process that runs it has its context cancelled.
  Result<bool> Cancel(const Context& ctx, std::string_view key) const { return detail::Cancel(ctx, bound(), key); }

  // An enqueue prepared now, applied as a change of an SQL database's write
  // batch (the database whose file this store was opened In). It holds a
  // write slot and its memory until the batch calls Done.
  template <class... O>
  std::unique_ptr<Change> Enqueued(const Context& ctx, const T& value, const O&... opts) const {
    const std::array<EnqueueOption, sizeof...(O)> list{EnqueueOption(opts)...};
    auto encode = [&] { return detail::Encode(value); };
    return detail::Enqueued(ctx, bound(), {detail::Weigh(value), detail::kRaw<T>, encode}, list);
  }

  // Claims the earliest due job under a lease (the queue's Lease, or the
  // option's): none when no job is due or MaxRunning leases are live. A job
  // whose attempts all ended unsettled past MaxAttempts fails here, and one
  // whose value no longer reads into T fails with that error; the claim
  // then looks further.
  template <class... O>
  Result<std::optional<Job<T>>> Claim(const Context& ctx, const O&... opts) const {
    const std::array<ClaimOption, sizeof...(O)> list{ClaimOption(opts)...};
    const detail::Bound b = bound();
    auto span = detail::ClaimLease(b, list);
    if (!span) return Fail(span.error());
    for (;;) {
      auto row = detail::ClaimOne(ctx, b, *span);
      if (!row) return Fail(row.error());
      if (!*row) return std::optional<Job<T>>();
      Job<T> job(detail::LeaseOf(b, **row));
      job.Key = (*row)->key.value_or("");
      job.At = Time::UnixMilli((*row)->at);
      job.Attempt = (*row)->attempt;
      auto bytes = detail::ClaimedValue(ctx, b, **row);
      if (!bytes) return Fail(QueueFailure(Name(), job.Key, bytes.error()));
      auto value = detail::Decode<T>(*bytes);
      if (!value) {
        if (Error err = detail::ClaimedValueFailed(ctx, b, job.lease(), value.error())) return Fail(err);
        continue;
      }
      job.Value = std::move(*value);
      if (detail::StartClaimed(b, job.lease())) return std::optional<Job<T>>(std::move(job));
    }
  }

  // Works the queue's jobs until ctx ends (its error), the store closes (its
  // closed error), a write fails or, with UntilIdle, nothing is held or due
  // (no error). The worker threads (Workers, one by default) call
  // handler(job context, job), at most Timeout each; the job context also
  // ends when the job is cancelled, with that cause. No error acknowledges
  // the job, an error retries it; a handler may settle the job itself
  // instead. Leases are extended while their handlers run, and every
  // settlement of one pass goes into one write with the next claim. On its
  // way out Work cancels the running handlers, gives back the jobs that did
  // not start, waits for every handler to return (saying at intervals which
  // it waits for) and writes what is left under a 10 s limit, whatever
  // became of ctx. A handler that throws has its job retried with "the
  // handler panicked: ..." as the cause.
  template <class... O>
  Error Work(const Context& ctx, FunctionRef<Error(const Context&, const Job<T>&)> handler, const O&... opts) const {
    const std::array<WorkOption, sizeof...(O)> list{WorkOption(opts)...};
    auto run = [&](const detail::ClaimedRow& row, const std::shared_ptr<detail::Lease>& lease, std::string bytes,
                   FunctionRef<const Context*()> begin) -> detail::Ran {
      auto value = detail::Decode<T>(bytes);
      if (!value) return {detail::Ran::Step::Unread, value.error()};
      Job<T> job(lease);
      job.Key = row.key.value_or("");
      job.At = Time::UnixMilli(row.at);
      job.Attempt = row.attempt;
      job.Value = std::move(*value);
      const Context* job_ctx = begin();
      if (job_ctx == nullptr) return {detail::Ran::Step::Refused, {}};
      return {detail::Ran::Step::Called, handler(*job_ctx, job)};
    };
    return detail::Work(ctx, bound(), run, list);
  }

  // The job under key and where it stands; none when there is none (a done
  // key is found only while the queue's KeepDone lasts).
  Result<std::optional<Entry<T>>> Get(const Context& ctx, std::string_view key) const {
    auto seen = detail::Sight(ctx, bound(), key);
    if (!seen) return Fail(seen.error());
    if (!seen->found) return std::optional<Entry<T>>();
    auto e = Typed(std::move(seen->entry));
    if (!e) return Fail(QueueFailure(Name(), key, e.error()));
    return std::optional<Entry<T>>(std::move(*e));
  }

  // One page of the queue's keyed jobs in key order, or of its failed jobs
  // newest first (State Failed, no Prefix).
  Result<Page<T>> Scan(const Context& ctx, const Query& query) const {
    auto raw = detail::ScanRaw(ctx, bound(), query);
    if (!raw) return Fail(raw.error());
    Page<T> page;
    page.More = raw->More;
    page.Next = std::move(raw->Next);
    page.Entries.reserve(raw->Entries.size());
    for (auto& r : raw->Entries) {
      auto e = Typed(std::move(r));
      if (!e) return Fail(QueueFailure(Name(), "", e.error()));
      page.Entries.push_back(std::move(*e));
    }
    return page;
  }

  // Follows the job under key in this process: yield gets its entry when
  // first seen and each time its view changes (at most one read every
  // 200 ms), until it has ended (Failed, Done or Cancelled), yield answers
  // false, ctx ends or the store closes. A read failure is yielded once
  // with an empty entry, and the watch ends. No job under key: nothing.
  void Watch(const Context& ctx, std::string_view key, FunctionRef<bool(const Entry<T>&, const Error&)> yield) const {
    detail::WatchRaw(ctx, bound(), key, [&](const detail::RawEntry& raw, const Error& err) -> bool {
      if (err) return yield(Entry<T>(), err);
      auto e = Typed(raw);
      if (!e) {
        (void)yield(Entry<T>(), QueueFailure(Name(), key, e.error()));  // the watch ends after a failure
        return false;
      }
      return yield(*e, Error());
    });
  }

  // A copy of the handle whose calls run inside the transaction.
  Queue WithTx(const Tx& tx) const {
    Queue q = *this;
    q.tx_ = tx.state();
    return q;
  }

  // The shared state (package use).
  const std::shared_ptr<detail::QueueState>& state() const noexcept { return state_; }
  const std::shared_ptr<detail::StoreState>& store() const noexcept { return store_; }

 private:
  template <class U, class... O>
  friend Result<Queue<U>> OpenQueue(const Context& ctx, Store& store, std::string_view name, const O&... opts);
  template <class U>
  friend Result<Queue<U>> LookAtQueue(const Context& ctx, Store& store, std::string_view name);
  template <class... O>
  friend Result<Queue<Empty>> OpenSchedule(const Context& ctx, Store& store, std::string_view name,
                                           const Repeat& repeat, const O&... opts);
  Queue(std::shared_ptr<detail::StoreState> store, std::shared_ptr<detail::QueueState> state)
      : store_(std::move(store)), state_(std::move(state)) {}

  detail::Bound bound() const noexcept { return {store_, state_, tx_}; }

  // An entry read with its stored bytes, its value decoded into T (a done
  // key's has none).
  static Result<Entry<T>> Typed(detail::RawEntry raw) {
    Entry<T> e;
    if (raw.State != State::Done) {
      auto v = detail::Decode<T>(raw.Value);
      if (!v) return Fail(detail::CorruptValue(v.error()));
      e.Value = std::move(*v);
    }
    e.Key = std::move(raw.Key);
    e.At = raw.At;
    e.Attempt = raw.Attempt;
    e.State = raw.State;
    e.Ahead = raw.Ahead;
    e.Progress = std::move(raw.Progress);
    e.Err = std::move(raw.Err);
    e.Ran = raw.Ran;
    e.Took = raw.Took;
    e.Repeat = std::move(raw.Repeat);
    return e;
  }

  std::shared_ptr<detail::StoreState> store_;
  std::shared_ptr<detail::QueueState> state_;
  std::shared_ptr<detail::TxState> tx_;
};

template <class T, class... O>
Result<Queue<T>> OpenQueue(const Context& ctx, Store& store, std::string_view name, const O&... opts) {
  static_assert(detail::kRaw<T> || detail::JsonWritable<T>,
                "jobs: a queue's values are std::string, JSONText, a built-in JSON type, or a type with "
                "AppendJSON and ReadJSON");
  const std::array<QueueOption, sizeof...(O)> list{QueueOption(opts)...};
  auto state = detail::OpenQueueIn(ctx, store, name, list);
  if (!state) return Fail(state.error());
  return Queue<T>(store.state(), std::move(*state));
}

// A reader's handle on a queue that exists (its jobs read with Get and
// Scan): the queue as the store has it open, whatever its options, or else
// with the default options, kept by the handle alone so that the
// application's own open later sets them. Makes and writes nothing; a name
// never opened is refused with ErrInvalidRequest.
template <class T>
Result<Queue<T>> LookAtQueue(const Context& ctx, Store& store, std::string_view name) {
  auto state = detail::LookAtQueueIn(ctx, store, name);
  if (!state) return Fail(state.error());
  return Queue<T>(store.state(), std::move(*state));
}

// Opens the schedule and keeps its repeat: a failure to keep it fails the
// call, and the schedule stays open in the store.
template <class... O>
Result<Queue<Empty>> OpenSchedule(const Context& ctx, Store& store, std::string_view name, const Repeat& repeat,
                                  const O&... opts) {
  const std::array<QueueOption, sizeof...(O)> list{QueueOption(opts)...};
  auto state = detail::OpenScheduleIn(ctx, store, name, repeat, list);
  if (!state) return Fail(state.error());
  return Queue<Empty>(store.state(), std::move(*state));
}

}  // namespace quernhold::jobs
