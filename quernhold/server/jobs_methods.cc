// The job queue methods (0x0201 to 0x020c but 0x0209, remote work, in
// jobs_work.cc): open a queue or schedule as a handle of the connection,
// enqueue, update, cancel, get, claim a job and settle held jobs, scan,
// watch, and look up or keep a held job's step answers.
#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/jobs/repeat.h"
#include "quernhold/jobs/tx.h"
#include "quernhold/jobs/zone.h"
#include "quernhold/json/json.h"
#include "quernhold/server/call.h"
#include "quernhold/server/durations.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/jobs_handle.h"
#include "quernhold/server/jobs_settle.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/jobs_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

namespace {

// The largest int32 and int64 values: the caps that Capped puts on unsigned wire counts before
// they become signed options.
constexpr std::uint64_t kMaxInt32 = 2'147'483'647;
constexpr std::uint64_t kMaxInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Outcomes of one connection's settle requests applied at once.
constexpr std::int64_t kSettlingPerConnection = 64;

// Clamps before casting, so a count that is too large becomes the cap instead of wrapping
// negative: a MaxAttempts of 5'000'000'000 gives 2'147'483'647.
std::int64_t Capped(std::uint64_t n, std::uint64_t cap) { return static_cast<std::int64_t>(std::min(n, cap)); }

// Exactly one form must be given: an Every of at least 1 with no Cron, or a Cron with Every 0 and
// a zone. Neither given, both given, or a negative Every fail with ErrInvalidRequest, and a zone
// that does not load fails wrapped in it.
Result<jobs::Repeat> RepeatOf(const wire::Repeat& r) {
  if (r.Every.count() >= 1 && r.Cron.empty()) {
    Result<Duration> every = FromMillis(r.Every);
    if (!every) return Fail(every.error());
    return jobs::Every(*every);
  }
  if (r.Cron.empty() || r.Every.count() != 0)
    return Fail(Errorf("%w: jobs: a repeat is a cron expression or every so many milliseconds", ErrInvalidRequest));
  if (r.Zone.empty()) return Fail(Errorf("%w: jobs: a cron repeat names its zone", ErrInvalidRequest));
  Result<jobs::Zone> zone = jobs::Zone::Load(r.Zone);
  if (!zone) return Fail(Errorf("%w: jobs: a repeat's zone: %w", ErrInvalidRequest, zone.error()));
  return jobs::Cron(r.Cron, *zone);
}

// Each option is added only when its wire field is set (a positive duration or a nonzero count),
// so zero leaves the queue's own setting. At most seven options come out, matching the
// WithOptions<7> packs in JobsOpen.
Result<std::vector<jobs::QueueOption>> QueueOptions(const wire::JobsQueue& q) {
  std::vector<jobs::QueueOption> out;
  auto span = [](std::chrono::milliseconds ms) { return FromMillis(ms); };
  if (q.Lease.count() > 0) {
    auto d = span(q.Lease);
    if (!d) return Fail(d.error());
    out.push_back(jobs::Lease(*d));
  }
  if (q.MaxAttempts != 0) out.push_back(jobs::MaxAttempts(Capped(q.MaxAttempts, kMaxInt32)));
  // Either bound being positive sends both, with the other passed as FromMillis converts it.
  if (q.BackoffFirst.count() > 0 || q.BackoffMost.count() > 0) {
    auto first = span(q.BackoffFirst), most = span(q.BackoffMost);
    if (!first) return Fail(first.error());
    if (!most) return Fail(most.error());
    out.push_back(jobs::Backoff(*first, *most));
  }
  if (q.MaxWaiting != 0) out.push_back(jobs::MaxWaiting(Capped(q.MaxWaiting, kMaxInt64)));
  if (q.KeepFailed.count() > 0) {
    auto d = span(q.KeepFailed);
    if (!d) return Fail(d.error());
    out.push_back(jobs::KeepFailed(*d));
  }
  if (q.KeepDone.count() > 0) {
    auto d = span(q.KeepDone);
    if (!d) return Fail(d.error());
    out.push_back(jobs::KeepDone(*d));
  }
  if (q.MaxRunning != 0) out.push_back(jobs::MaxRunning(Capped(q.MaxRunning, kMaxInt32)));
  return out;
}

// A Done job's value is sent empty. Took is divided by 1'000'000 and truncated, so 2'999'999 gives
// 2. found is false for scan rows and true for get and watch.
template <class T>
wire::JobsEntry EntryOfJob(const jobs::Entry<T>& e, bool found) {
  return wire::JobsEntry{.Found = found,
                         .Key = e.Key,
                         .Value = e.State == jobs::State::Done ? std::string() : TextOf(e.Value),
                         .At = MillisOf(e.At),
                         .Attempt = NotBelowZero(e.Attempt),
                         .State = NotBelowZero(static_cast<std::int64_t>(e.State)),
                         .Err = e.Err,
                         .Repeat = e.Repeat,
                         .Ahead = NotBelowZero(e.Ahead),
                         .Progress = e.Progress,
                         .Ran = MillisOf(e.Ran),
                         .Took = NotBelowZero(e.Took.count() / 1'000'000)};
}

// Calls f with the handle's queue or schedule.
template <class F>
decltype(auto) OnQueue(const JobsHandle& h, F&& f) {
  // Each handle that JobsOpen makes has exactly one of the two set, so a handle without a queue is
  // taken to hold a schedule.
  if (h.queue) return f(*h.queue);
  return f(*h.schedule);
}

// ---- open, enqueue, update, cancel, get ------------------------------------------

Error JobsOpen(Call& call) {
  // There are two paths. A must-exist open looks at an existing plain queue and applies no
  // options. Any other open builds the options and opens a schedule or a queue with them. Either
  // way the handle is stored in the session's jobsHandles, and its number is the answer.
  wire::JobsQueue req;
  if (Error err = req.Decode(call.request())) return err;
  auto store = call.server().JobsStoreIn(call.ctx(), req.In);
  if (!store) return store.error();
  if (req.MustExist) {
    // A reader's open: the queue as the store has it, its options untouched.
    if (req.Schedule) return Errorf("%w: jobs: a must-exist open takes a queue, not a schedule", ErrInvalidRequest);
    auto q = jobs::LookAtQueue<jobs::JSONText>(call.ctx(), **store, req.Name);
    if (!q) return q.error();
    auto h = std::make_shared<JobsHandle>();
    h->name = req.Name;
    h->store = *store;
    h->queue.emplace(std::move(*q));
    return call.Respond(wire::Handle{.Handle = call.AddHandle(call.session().jobsHandles, std::move(h))});
  }
  auto opts = QueueOptions(req);
  if (!opts) return opts.error();
  auto h = std::make_shared<JobsHandle>();
  h->name = req.Name;
  h->store = *store;
  if (req.Schedule) {
    auto repeat = RepeatOf(*req.Schedule);
    if (!repeat) return repeat.error();
    // With no options at all, WithOptions calls the open with none.
    auto q = WithOptions<7>(*opts, [&](const auto&... o) {
      return jobs::OpenSchedule(call.ctx(), **store, req.Name, *repeat, o...);
    });
    if (!q) return q.error();
    h->schedule.emplace(std::move(*q));
  } else {
    auto q = WithOptions<7>(*opts, [&](const auto&... o) {
      return jobs::OpenQueue<jobs::JSONText>(call.ctx(), **store, req.Name, o...);
    });
    if (!q) return q.error();
    h->queue.emplace(std::move(*q));
  }
  return call.Respond(wire::Handle{.Handle = call.AddHandle(call.session().jobsHandles, std::move(h))});
}

// The value and the options are checked before anything is enqueued. The queue is the plain one
// for a lone job, or a transaction-bound copy in a batch.
Error EnqueueOne(const Context& ctx, const jobs::Queue<jobs::JSONText>& q, const wire::JobsJob& job) {
  auto value = JobValue(job.Value);
  if (!value) return value.error();
  auto opts = EnqueueOptions(job);
  if (!opts) return opts.error();
  return WithOptions<4>(*opts, [&](const auto&... o) { return q.Enqueue(ctx, *value, o...); });
}

Error JobsEnqueue(Call& call) {
  wire::JobsBatch req;
  if (Error err = req.Decode(call.request())) return err;
  auto h = call.session().jobsHandles.Get(req.Handle);
  if (!h) return h.error();
  auto q = QueueOf(**h, "enqueue");
  if (!q) return q.error();
  // One job goes straight to the queue. Any other count, zero included, runs inside one store
  // transaction on a queue bound to it. The first failing job ends the loop, and BatchError tags
  // its error with the job's index, so a failure at the third job reports 2.
  if (req.Jobs.size() == 1) {
    if (Error err = EnqueueOne(call.ctx(), *q, req.Jobs[0])) return BatchError(0, err);
  } else {
    Error err = (*h)->store->Tx(call.ctx(), [&](jobs::Tx& tx) -> Error {
      const jobs::Queue<jobs::JSONText> bound = q->WithTx(tx);
      for (std::size_t i = 0; i < req.Jobs.size(); i++)
        if (Error e = EnqueueOne(call.ctx(), bound, req.Jobs[i])) return BatchError(static_cast<std::int64_t>(i), e);
      return {};
    });
    if (err) return err;
  }
  return call.Respond(wire::Empty{});
}

Error JobsUpdate(Call& call) {
  wire::JobsChange req;
  if (Error err = req.Decode(call.request())) return err;
  auto h = call.session().jobsHandles.Get(req.Handle);
  if (!h) return h.error();
  auto q = QueueOf(**h, "update");
  if (!q) return q.error();
  auto value = JobValue(req.Job.Value);
  if (!value) return value.error();
  // The job to update is named by req.Job.Key itself, so the key stays out of the options; At,
  // After and Repeat leave at most three, hence WithOptions<3>.
  auto opts = EnqueueOptions(req.Job, false);
  if (!opts) return opts.error();
  if (Error err = WithOptions<3>(*opts, [&](const auto&... o) { return q->Update(call.ctx(), req.Job.Key, *value, o...); }))
    return err;
  return call.Respond(wire::Empty{});
}

Error JobsCancel(Call& call) {
  wire::JobsKey req;
  if (Error err = req.Decode(call.request())) return err;
  auto h = call.session().jobsHandles.Get(req.Handle);
  if (!h) return h.error();
  // Works on a schedule as well as a queue; the answer carries only whether a job was found.
  auto found = OnQueue(**h, [&](const auto& q) { return q.Cancel(call.ctx(), req.Key); });
  if (!found) return found.error();
  return call.Respond(wire::JobsEntry{.Found = *found});
}

Error JobsGet(Call& call) {
  wire::JobsKey req;
  if (Error err = req.Decode(call.request())) return err;
  auto h = call.session().jobsHandles.Get(req.Handle);
  if (!h) return h.error();
  return OnQueue(**h, [&](const auto& q) -> Error {
    auto e = q.Get(call.ctx(), req.Key);
    if (!e) return e.error();
    // A missing job answers an entry whose Found is left false.
    if (!*e) return call.Respond(wire::JobsEntry{});
    return call.Respond(EntryOfJob(**e, true));
  });
}

// ---- claim and settle -----------------------------------------------------------

Error JobsClaim(Call& call) {
  wire::JobsLease req;
  if (Error err = req.Decode(call.request())) return err;
  auto h = call.session().jobsHandles.Get(req.Handle);
  if (!h) return h.error();
  Result<Duration> lease = FromMillis(req.Lease);
  if (!lease) return lease.error();
  return OnQueue(**h, [&](const auto& q) -> Error {
    // A lease that is not positive claims without a lease option, leaving the queue's own.
    auto claimed = lease->count() > 0 ? q.Claim(call.ctx(), jobs::Lease(*lease)) : q.Claim(call.ctx());
    if (!claimed) return claimed.error();
    if (!*claimed) return call.Respond(wire::JobsHeld{});
    using T = std::decay_t<decltype((*claimed)->Value)>;
    // held still owns the ClaimedJob after it is added to the session's claims, so job stays valid
    // while the answer is built.
    auto held = std::make_shared<ClaimedJob<T>>(std::move(**claimed));
    const jobs::Job<T>& job = held->job;
    const std::uint64_t n = call.AddHandle(call.session().claims, held);
    return call.Respond(HeldOfJob(job, n));
  });
}

Error JobsSettle(Call& call) {
  wire::JobsOutcomes req;
  if (Error err = req.Decode(call.request())) return err;
  Session& session = call.session();
  wire::JobsSettled out;
  // Errors has one slot per outcome, in request order. An unknown job number fills its slot here,
  // and its outcome is then skipped.
  out.Errors.resize(req.Outcomes.size());
  std::vector<std::shared_ptr<HeldJob>> held(req.Outcomes.size());
  for (std::size_t i = 0; i < req.Outcomes.size(); i++) {
    auto h = session.claims.Get(req.Outcomes[i].Job);
    if (!h) out.Errors[i] = Failure(call.ctx(), h.error());
    else held[i] = std::move(*h);
  }
  // The outcomes run at once on a few threads: as many as the connection's
  // bound of settling threads has room for, and this worker in any case.
  std::atomic<std::size_t> next{0};
  // Each thread takes the next unclaimed index from next, so every outcome is settled once and
  // each thread writes only its own slot of Errors.
  auto work = [&] {
    for (std::size_t i; (i = next++) < req.Outcomes.size();) {
      if (!held[i]) continue;
      const wire::JobsOutcome& o = req.Outcomes[i];
      if (Error err = SettleOutcome(call.ctx(), *held[i], o)) {
        out.Errors[i] = Failure(call.ctx(), err);
      } else if (o.How >= 1 && o.How <= 4) {
        // Ack, retry, fail and snooze end the hold, so the claim is dropped; extend (5) and
        // progress (6) keep it.
        session.claims.Remove(o.Job);
      }
    }
  };
  // This worker already counts as one thread, so n outcomes want n-1 more. Extra threads are
  // counted in session.settling, which all settle calls on the connection share, capped at 64.
  // With 10 outcomes and 60 already taken, took is 4 and five threads run. With no outcomes, want
  // is -1 and no thread starts.
  std::int64_t want = static_cast<std::int64_t>(req.Outcomes.size()) - 1;
  std::int64_t took = 0;
  while (took < want) {
    std::int64_t now = session.settling.load();
    if (now >= kSettlingPerConnection) break;
    if (session.settling.compare_exchange_weak(now, now + 1)) took++;
  }
  {
    // The jthreads join when this block ends, so every outcome is done before the count is given
    // back and out is sent.
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(took));
    for (std::int64_t t = 0; t < took; t++) threads.emplace_back(work);
    work();
  }
  session.settling -= took;
  return call.Respond(out);
}

// ---- scan, watch, step, keep -------------------------------------------------------

Error JobsScan(Call& call) {
  wire::JobsQuery req;
  if (Error err = req.Decode(call.request())) return err;
  auto h = call.session().jobsHandles.Get(req.Handle);
  if (!h) return h.error();
  // State is clamped to at most 3 and Limit to at most 1'048'576 rows.
  const jobs::Query query{.Prefix = req.Prefix,
                          .State = static_cast<jobs::State>(std::min<std::uint64_t>(req.State, 3)),
                          .After = req.After,
                          .Limit = Capped(req.Limit, 1'048'576)};
  return OnQueue(**h, [&](const auto& q) -> Error {
    auto page = q.Scan(call.ctx(), query);
    if (!page) return page.error();
    // Room for the answer is reserved before streaming. Each row is estimated as its key, error,
    // repeat and value text plus 96 bytes, so a 10-byte key with a 20-byte value and nothing else
    // counts 126.
    Result<Reservation> hold = call.HoldAnswer([&] {
      std::int64_t n = 0;
      for (const auto& e : page->Entries)
        n += static_cast<std::int64_t>(e.Key.size() + e.Err.size() + e.Repeat.size() + TextOf(e.Value).size()) + 96;
      return n;
    });
    if (!hold) return hold.error();
    if (Error err = call.Begin(wire::Empty{})) return err;
    for (const auto& e : page->Entries)
      if (Error err = call.Item(EntryOfJob(e, false))) return err;
    // The trailer says whether more rows remain and gives the After to pass for the next page.
    return call.Trailer(wire::JobsPage{.More = page->More, .After = page->Next.After});
  });
}

Error JobsWatch(Call& call) {
  wire::JobsKey req;
  if (Error err = req.Decode(call.request())) return err;
  auto h = call.session().jobsHandles.Get(req.Handle);
  if (!h) return h.error();
  // Entries stream for as long as the watch lasts. Each change is sent as an item, and the
  // callback returns false to stop the watch on a watch error or a failed send.
  call.Follow();
  if (Error err = call.Begin(wire::Empty{})) return err;
  Error failed;
  OnQueue(**h, [&](const auto& q) {
    q.Watch(call.ctx(), req.Key, [&](const auto& e, const Error& err) -> bool {
      if (err) {
        failed = err;
        return false;
      }
      failed = call.Item(EntryOfJob(e, true));
      return !failed;
    });
  });
  // The watch's own error comes first, then the context's cause if the call was cancelled. Only a
  // watch that ends otherwise sends the trailer.
  if (failed) return failed;
  if (call.ctx().Done()) return call.ctx().Cause();
  return call.Trailer(wire::Empty{});
}

Error JobsStep(Call& call) {
  wire::JobsAnswer req;
  if (Error err = req.Decode(call.request())) return err;
  // A lookup must carry no answer, which keeps it apart from jobs.keep, the method that stores
  // one.
  if (!req.Answer.empty())
    return Errorf("%w: jobs: jobs.step looks a step up and carries no answer; jobs.keep keeps one", ErrInvalidRequest);
  auto h = call.session().claims.Get(req.Job);
  if (!h) return h.error();
  auto kept = (*h)->Kept(call.ctx(), req.Name);
  if (!kept) return kept.error();
  // When no answer was kept for the step, the reply has Found false.
  if (!*kept) return call.Respond(wire::JobsKept{});
  return call.Respond(wire::JobsKept{.Found = true, .Answer = **kept});
}

Error JobsKeep(Call& call) {
  wire::JobsAnswer req;
  if (Error err = req.Decode(call.request())) return err;
  // The job must be among this connection's claims; the answer is kept under the step name.
  auto h = call.session().claims.Get(req.Job);
  if (!h) return h.error();
  if (Error err = (*h)->Keep(call.ctx(), req.Name, req.Answer)) return err;
  return call.Respond(wire::Empty{});
}

}  // namespace

// Enqueue and update need the plain queue. A schedule's handle fails with ErrInvalidRequest,
// naming the handle and the verb.
Result<jobs::Queue<jobs::JSONText>> QueueOf(const JobsHandle& h, std::string_view verb) {
  if (!h.queue)
    return Fail(Errorf("%w: jobs: %q is a schedule, whose one job %s does not take", ErrInvalidRequest, h.name, verb));
  return *h.queue;
}

Result<jobs::JSONText> JobValue(std::string_view text) {
  // Only a check is made here: the value is stored as the same text it came in.
  if (!json::Valid(text)) return Fail(Errorf("%w: jobs: a job's value is JSON", ErrInvalidRequest));
  return jobs::JSONText{std::string(text)};
}

Result<std::vector<jobs::EnqueueOption>> EnqueueOptions(const wire::JobsJob& job, bool with_key) {
  std::vector<jobs::EnqueueOption> out;
  if (with_key && !job.Key.empty()) out.push_back(jobs::Key(job.Key));
  // An At of 0 means no time was given. A nonzero At is first checked by UnixMilliToNano, so a
  // millisecond time that does not fit is refused before it becomes an option.
  if (job.At != 0) {
    if (auto ns = UnixMilliToNano(job.At); !ns) return Fail(ns.error());
    out.push_back(jobs::At(Time::UnixMilli(job.At)));
  }
  if (job.After.count() > 0) {
    auto d = FromMillis(job.After);
    if (!d) return Fail(d.error());
    out.push_back(jobs::After(*d));
  }
  if (job.Repeat) {
    auto r = RepeatOf(*job.Repeat);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Error SettleOutcome(const Context& ctx, HeldJob& job, const wire::JobsOutcome& o) {
  // An empty reason is replaced by a fixed text, so retry and fail always carry one.
  const Error reason = Error::New(o.Err.empty() ? std::string("the worker gave no reason") : std::string(o.Err));
  std::vector<jobs::SettleOption> timing;
  // A nonzero At wins over After. Whichever is set goes into timing, which only retry and snooze
  // use.
  if (o.At != 0) {
    if (auto ns = UnixMilliToNano(o.At); !ns) return ns.error();
    timing.push_back(jobs::At(Time::UnixMilli(o.At)));
  } else if (o.After) {
    auto d = FromMillis(*o.After);
    if (!d) return d.error();
    timing.push_back(jobs::After(*d));
  }
  switch (o.How) {
    case 1: return job.Ack(ctx);
    case 2: return job.Retry(ctx, reason, timing);
    case 3: return job.Fail(ctx, reason);
    case 4: return job.Snooze(ctx, timing);
    case 5: {
      // Extend takes its length from After, and a missing After extends by zero.
      auto d = FromMillis(o.After.value_or(std::chrono::milliseconds(0)));
      if (!d) return d.error();
      return job.Extend(ctx, *d);
    }
    case 6:
      // Progress is checked as JSON before it reaches the job, because Progress itself returns no
      // error.
      if (Error err = ProgressOf(o.Progress)) return err;
      job.Progress(o.Progress);
      return {};
    // Any How outside 1 to 6, zero included, is refused; in JobsSettle this becomes that outcome's
    // error.
    default: return Errorf("%w: jobs: an outcome %d, not 1 to 6", ErrInvalidRequest, o.How);
  }
}

Error ProgressOf(std::string_view progress) {
  // The error gives the progress's size, not its bytes.
  if (!json::Valid(progress))
    return Errorf("%w: jobs: a progress of %d bytes that are not JSON", ErrInvalidRequest, progress.size());
  return {};
}

// Registers each job method in the table under its method number.
void JobsMethods(MethodTable& t) {
  t.Set(method::kJobsOpen, &JobsOpen);
  t.Set(method::kJobsEnqueue, &JobsEnqueue);
  t.Set(method::kJobsUpdate, &JobsUpdate);
  t.Set(method::kJobsCancel, &JobsCancel);
  t.Set(method::kJobsGet, &JobsGet);
  t.Set(method::kJobsClaim, &JobsClaim);
  t.Set(method::kJobsSettle, &JobsSettle);
  t.Set(method::kJobsScan, &JobsScan);
  t.Set(method::kJobsWork, &JobsWork);
  t.Set(method::kJobsWatch, &JobsWatch);
  t.Set(method::kJobsStep, &JobsStep);
  t.Set(method::kJobsKeep, &JobsKeep);
}

}  // namespace quernhold::server::detail
