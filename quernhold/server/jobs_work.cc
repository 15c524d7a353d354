// Remote job work (0x0209): the engine's work loop runs in the server and
// offers each job it claims to the client on one stream; the client's
// outcomes come back as DATA on the same stream. A job whose worker goes
// away is retried; one still unstarted when the loop stops is given back.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/base/sync.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/server/call.h"
#include "quernhold/server/durations.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/jobs_settle.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

namespace {

// Workers of one connection's work streams together.
constexpr std::int64_t kRemoteWorkersPerConnection = 256;

const Error errLoopEnded = Sentinel(Error::New("jobs: the Work loop ended"));
const Error errWorkerEnded = Sentinel(Error::New("jobs: the remote worker ended its side of the stream"));
const Error errWentAway = Sentinel(Error::New("jobs: the remote worker went away with the job in its hands"));

// An outcome that owns its texts (the DATA body it came in goes back).
struct Outcome {
  std::uint64_t Job = 0, How = 0;
  std::string Err, Progress;
  std::int64_t At = 0;
  std::optional<std::chrono::milliseconds> After;

  explicit Outcome(const wire::JobsOutcome& o)
      : Job(o.Job), How(o.How), Err(o.Err), Progress(o.Progress), At(o.At), After(o.After) {}
  wire::JobsOutcome View() const {
    return wire::JobsOutcome{.Job = Job, .How = How, .Err = Err, .At = At, .After = After, .Progress = Progress};
  }
};

// A job in the client's hands: room for its first outcome. progress
// reaches into the job's handler frame, so it runs under mu and is cleared
// (under mu) before the handler returns.
struct HandedOver {
  std::mutex mu;
  std::optional<Outcome> answer;
  Signal ready;
  std::function<void(std::string_view)> progress;
};

// A job handed over on a work stream: steps and progress go to the job; it
// settles only on its stream.
template <class T>
struct Streamed final : ClaimedJob<T> {
  using ClaimedJob<T>::ClaimedJob;
  Error Ack(const Context&) override { return errSettlesOnStream; }
  Error Extend(const Context&, Duration) override { return errSettlesOnStream; }
  Error Fail(const Context&, const Error&) override { return errSettlesOnStream; }
  Error Retry(const Context&, const Error&, std::span<const jobs::SettleOption>) override { return errSettlesOnStream; }
  Error Snooze(const Context&, std::span<const jobs::SettleOption>) override { return errSettlesOnStream; }
};

class RemoteWork {
 public:
  RemoteWork(Call& call, bool cancels) : call_(call), cancels_(cancels) {
    std::tie(ctx, stop_) = WithCancel(call.ctx());
  }

  Context ctx;

  // Starts the outcome reader and follows the stream's end.
  void Listen() {
    listening_.Add();
    std::thread([this] {
      Leave(ReadOutcomes());
      listening_.Done();
    }).detach();
    ended_ = call_.ctx().AfterEnd([this] { Leave(call_.ctx().Cause()); });
  }

  // After the loop: the worker is gone for good, every thread has ended.
  void Stop() {
    ended_.Stop();
    if (call_.stream().upload) call_.stream().upload->Fail(errLoopEnded);
    Leave(errLoopEnded);
    listening_.Wait();
    stop_();
  }

  Error Refusal() {
    std::lock_guard g(mu_);
    return refused_;
  }

  // The job handler of the loop's job threads.
  template <class T>
  Error Handle(const Context& job_ctx, const jobs::Job<T>& job) {
    auto held = std::make_shared<Streamed<T>>(job);
    Session& session = call_.session();
    const std::uint64_t n = session.claims.Add(held);
    ScopeExit forget([&] { session.claims.Remove(n); });
    std::shared_ptr<HandedOver> h = Expect(n, [&job](std::string_view text) {
      if (auto v = json::Parse(text)) job.Progress(*v);
    });
    if (!h) {
      // Not offered: given back when the loop stops, retried once its time passes.
      job_ctx.Wait();
      return job_ctx.Err();
    }
    ScopeExit done([&] { Done(n); });
    auto outcome = Offer(job_ctx, *h, HeldOfJob(job, n));
    if (!outcome) return outcome.error();
    ClaimedJob<T> own(job);
    return SettleOutcome(job_ctx, own, outcome->View());
  }

 private:
  std::shared_ptr<HandedOver> Expect(std::uint64_t n, std::function<void(std::string_view)> progress) {
    std::lock_guard g(mu_);
    if (gone_) return nullptr;
    in_hand_++;
    auto h = std::make_shared<HandedOver>();
    h->progress = std::move(progress);
    waiting_[n] = h;
    return h;
  }

  void Done(std::uint64_t n) {
    std::shared_ptr<HandedOver> h;
    {
      std::lock_guard g(mu_);
      auto it = waiting_.find(n);
      if (it != waiting_.end()) h = std::move(it->second);
      waiting_.erase(n);
      in_hand_--;
      empty_.notify_all();
    }
    // The reader may still hold h: wait out a progress it is delivering.
    if (h) {
      std::lock_guard g(h->mu);
      h->progress = nullptr;
    }
  }

  Error Send(const wire::JobsHeld& m) {
    std::lock_guard g(sending_);
    return call_.Item(m);
  }

  Result<Outcome> Offer(const Context& job_ctx, HandedOver& h, const wire::JobsHeld& offer) {
    if (Error err = Send(offer)) return Fail(err);
    const WaitResult r = WaitAny({&h.ready, &gone_now_}, job_ctx);
    if (r.index == 0) {
      std::lock_guard g(h.mu);
      return std::move(*h.answer);
    }
    // The stream's end ends the job's context too: whichever of the two was
    // seen first, the worker went away with the job.
    if (r.index != 1 && call_.ctx().Done()) Leave(call_.ctx().Cause());
    if (r.index == 1 || call_.ctx().Done()) {
      std::lock_guard g(mu_);
      return Fail(Errorf("%w: %w", errWentAway, why_));
    }
    if (cancels_ && Is(job_ctx.Cause(), jobs::detail::CancelledWhileRunning()))
      if (Error err = Send(wire::JobsHeld{.Job = offer.Job, .Cancelled = true})) return Fail(err);
    return Fail(job_ctx.Err());
  }

  Error ReadOutcomes() {
    for (;;) {
      auto next = call_.Receive();
      if (!next) return next.error();
      const bool last = next->last;
      std::optional<Outcome> o;
      Error bad;
      if (!next->body.data.empty()) {
        wire::JobsOutcome m;
        bad = m.Decode(next->body.data);
        if (!bad) o.emplace(m);
      }
      call_.Consumed(std::move(next->body));
      if (!bad && o && o->How == 5)
        bad = Errorf("%w: jobs: a work stream extends its jobs' leases itself; only a claimed job is extended",
                     ErrInvalidRequest);
      if (!bad && o && o->How == 6) bad = ProgressOf(o->Progress);
      if (bad) {
        Refuse(bad);
        return bad;
      }
      if (o) Deliver(std::move(*o));
      if (last) return errWorkerEnded;
    }
  }

  void Deliver(Outcome o) {
    std::shared_ptr<HandedOver> h;
    {
      std::lock_guard g(mu_);
      auto it = waiting_.find(o.Job);
      if (it == waiting_.end()) return;  // never handed over here, or done: dropped
      h = it->second;
    }
    std::lock_guard g(h->mu);
    if (o.How == 6) {
      if (h->progress) h->progress(o.Progress);
      return;
    }
    if (h->answer) return;  // the first outcome wins
    h->answer.emplace(std::move(o));
    h->ready.Fire();
  }

  void Refuse(const Error& err) {
    std::lock_guard g(mu_);
    if (!refused_) refused_ = err;
  }

  void Leave(const Error& err) {
    std::lock_guard g(mu_);
    if (gone_) return;
    gone_ = true;
    why_ = err;
    gone_now_.Fire();
    listening_.Add();
    std::thread([this] {
      {
        std::unique_lock g(mu_);
        empty_.wait(g, [&] { return in_hand_ == 0; });
      }
      stop_();
      listening_.Done();
    }).detach();
  }

  Call& call_;
  const bool cancels_;
  Canceler stop_;
  ContextCallback ended_;
  std::mutex sending_;
  WaitGroup listening_;
  std::mutex mu_;
  std::condition_variable empty_;
  std::map<std::uint64_t, std::shared_ptr<HandedOver>> waiting_;
  std::int64_t in_hand_ = 0;
  bool gone_ = false;
  Error why_, refused_;
  Signal gone_now_;
};

}  // namespace

Error JobsWork(Call& call) {
  wire::JobsWorkers req;
  if (Error err = req.Decode(call.request())) return err;
  auto h = call.session().jobsHandles.Get(req.Handle);
  if (!h) return h.error();
  const std::uint64_t bound = call.session().agreed().inFlight;
  if (req.Workers > bound)
    return Errorf("%w: jobs: %d workers on one stream; at most %d", ErrInvalidRequest, req.Workers, bound);
  std::vector<jobs::WorkOption> opts;
  if (req.Workers != 0) opts.push_back(jobs::Workers(static_cast<std::int64_t>(req.Workers)));
  if (req.Timeout.count() > 0) {
    auto d = FromMillis(req.Timeout);
    if (!d) return d.error();
    opts.push_back(jobs::Timeout(*d));
  }
  if (req.UntilIdle) opts.push_back(jobs::UntilIdle);
  // One connection's work streams share a bound of workers.
  Session& session = call.session();
  const std::int64_t workers = req.Workers == 0 ? 1 : static_cast<std::int64_t>(req.Workers);
  if (session.remoteWorkers.fetch_add(workers) + workers > kRemoteWorkersPerConnection) {
    session.remoteWorkers -= workers;
    return Errorf("%w: jobs: %d more workers on this connection's work streams; at most %d at once", ErrResourceLimit,
                  workers, kRemoteWorkersPerConnection);
  }
  ScopeExit give_back([&] { session.remoteWorkers -= workers; });
  if (Error err = call.Begin(wire::Empty{})) return err;
  RemoteWork work(call, req.Cancels);
  work.Listen();
  const JobsHandle& jh = **h;
  Error err = jh.queue ? WithOptions<3>(opts, [&](const auto&... o) {
                           return jh.queue->Work(
                               work.ctx,
                               [&](const Context& c, const jobs::Job<jobs::JSONText>& j) { return work.Handle(c, j); },
                               o...);
                         })
                       : WithOptions<3>(opts, [&](const auto&... o) {
                           return jh.schedule->Work(
                               work.ctx, [&](const Context& c, const jobs::Job<jobs::Empty>& j) { return work.Handle(c, j); },
                               o...);
                         });
  if (err && work.ctx.Done() && (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded))) err = {};
  work.Stop();
  if (err) return err;
  if (Error refused = work.Refusal()) return refused;
  return call.Trailer(wire::Empty{});
}

}  // namespace quernhold::server::detail
