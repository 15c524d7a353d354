/*
 * Opens a store directory and runs the store's life. Open checks the arguments, creates and opens
 * the directory once, and takes its lock through the held descriptor. It then builds the Store
 * around that descriptor, removes leftover snapshot folders and starts the self-metrics loop.
 * Claim and Attach register names and engines under shared_->mu and refuse once closed is set.
 * Close sets closed on the caller's thread and hands the engines and loops to one shutdown thread,
 * which ends the loops, waits for running work, flushes, closes the engines in reverse and
 * releases the lock before firing done_.
 */
#include "quernhold/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/internal/dirlock/dirlock.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/store_internal.h"

namespace quernhold {

namespace files = internal::files;
namespace dirlock = internal::dirlock;

Result<std::unique_ptr<Store>> Open(const Context& ctx, std::string dir, Options options) {
  // Memory 0 means no budget; only a negative value is refused, and that happens before anything
  // is created on disk.
  if (dir.empty() || options.Memory < 0)
    return Fail(Errorf("%w: empty directory or negative memory", ErrInvalidRequest));
  // The directory as the system reads its name, once: made, opened and
  // held by that one reading. A name it cannot resolve is used as given,
  // for the system's own error.
  const std::string resolved = files::ResolveToMake(dir).value_or(dir);
  // The error names dir as the caller gave it, not the resolved form, so messages match what was
  // passed in.
  if (Error err = files::MkdirAllDurable(resolved, 0750)) return Fail(Errorf("create %s: %w", dir, err));
  auto folder = files::File::Open(resolved, O_RDONLY | O_DIRECTORY);
  if (!folder) return Fail(Errorf("lock %s: %w", dir, folder.error()));
  // at is the path through the open descriptor; the lock and every later open go through it, so
  // they reach the directory just opened even if its name changes.
  std::string at = files::HeldPath(folder->fd(), resolved);
  auto held = dirlock::Hold(at);
  if (!held) {
    // Only the already-held case becomes ErrInUse; any other lock failure is reported as a plain
    // lock error.
    if (Is(held.error(), dirlock::ErrHeld))
      return Fail(Errorf("%w: %s is open in another store", ErrInUse, dir));
    return Fail(Errorf("lock %s: %w", dir, held.error()));
  }
  // From here the Store owns both the descriptor (closed in its destructor) and the lock (released
  // by Shutdown).
  auto lock = std::make_unique<dirlock::Lock>(std::move(*held));
  std::unique_ptr<Store> store(
      new Store(std::move(dir), folder->Release(), std::move(at), options, std::move(lock), ctx));
  // Runs under the lock just taken, so no other store can be making a snapshot folder in this
  // directory meanwhile.
  RemoveLeftSnapshots(store->held_, store->dir_, store->logger_);
  // The raw pointer in the job stays valid because Shutdown ends and joins every loop before the
  // destructor returns.
  if (store->self_) {
    Store* s = store.get();
    store->EveryEngine("metrics", "self-metrics", std::chrono::seconds(15),
                       [s](const Context& c) { return s->FlushSelfMetrics(c); });
  }
  store->logger_.Info("store opened", LogAttr("dir", store->dir_));
  return store;
}

// options is taken by non-const reference so the Logger and Clock can be moved out of it; a
// missing Clock falls back to SystemClock.
Store::Store(std::string dir, int held_fd, std::string held, Options& options, std::unique_ptr<dirlock::Lock> lock,
             const Context& opener)
    : dir_(std::move(dir)),
      held_fd_(held_fd),
      held_(std::move(held)),
      logger_(std::move(options.Logger)),
      clock_(options.Clock ? std::move(options.Clock) : SystemClock()),
      manual_(options.Manual),
      lock_(std::move(lock)),
      shared_(std::make_shared<Shared>()) {
  // A zero Memory leaves memory_ null, which Reserve, ReserveNow and Memory read as no budget.
  if (options.Memory > 0) memory_ = MemoryBudget::Make(options.Memory);
  if (options.SelfMetrics) self_ = std::make_unique<SelfMetrics>();
  // The background context keeps the opener's values but not its end; stop_ becomes its only
  // cancel, which Shutdown calls.
  auto [background, stop] = WithCancel(WithoutCancel(opener));
  background_ = std::move(background);
  stop_ = std::move(stop);
}

Store::~Store() {
  (void)Close(Context::Background());
  // Close starts the shutdown thread at most once; joining it here keeps the engines and the lock
  // from outliving the members they use.
  if (shutdown_.joinable()) shutdown_.join();
  // Last: a path under Held() must not come to name whatever reuses the
  // descriptor while anything of the store may still open one.
  ::close(held_fd_);
}

std::string Store::Shown(std::string_view path) const {
  // When held_ equals dir_ there is no link to read; a path outside held_ is returned untouched.
  if (held_ == dir_ || !path.starts_with(held_)) return std::string(path);
  const std::string_view rest = path.substr(held_.size());
  // Rejects a mere prefix match, such as "/proc/self/fd/70" against held_ "/proc/self/fd/7"; the
  // remainder must be empty or begin with '/'.
  if (!rest.empty() && rest.front() != '/') return std::string(path);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(held_.c_str(), buf, sizeof buf);
  // A failed read, or a target that fills the whole buffer and may be cut short, leaves the path
  // as given; otherwise "/proc/self/fd/7/sql/a.db" with the link reading "/data/moved" gives
  // "/data/moved/sql/a.db".
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::string(path);
  return std::string(buf, static_cast<std::size_t>(n)) + std::string(rest);
}

// call_once lets only the first caller start the shutdown; every caller, first or later, then
// waits on done_ with its own ctx.
Error Store::Close(const Context& ctx) {
  std::call_once(closing_, [&] {
    // 1. Refuse new work, on the caller's thread: once Close has returned,
    // whatever its context, the store takes nothing new.
    std::vector<std::shared_ptr<Engine>> engines;
    std::vector<std::unique_ptr<Loop>> loops;
    {
      // Once closed is set, Claim, Attach and EnterRunning refuse, so the engines copied and the
      // loops taken here are all the shutdown will ever see.
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
      engines = shared_->engines;
      loops = std::move(loops_);
    }
    // ctx loses its cancellation but keeps its values, so a caller whose context ends does not cut
    // the shutdown short.
    shutdown_ = std::thread([this, c = WithoutCancel(ctx), e = std::move(engines), l = std::move(loops)]() mutable {
      Shutdown(c, std::move(e), std::move(l));
    });
  });
  // close_err_ is read only after done_ has fired; otherwise ctx's error is returned while the
  // shutdown goes on.
  const WaitResult r = WaitAny({&done_}, ctx);
  if (r.ready()) return close_err_;
  return ctx.Err();
}

void Store::Shutdown(Context ctx, std::vector<std::shared_ptr<Engine>> engines,
                     std::vector<std::unique_ptr<Loop>> loops) {
  // 2, 3. End every periodic loop at its next wait, and wait for the loops
  // and the running snapshots.
  stop_();
  // running_ counts loops and snapshots alike, so the loop threads are joined only after every
  // counted activity has left.
  running_.Wait();
  for (auto& loop : loops)
    if (loop->thread.joinable()) loop->thread.join();
  loops.clear();
  // 4. The last self-metrics flush.
  if (self_) {
    // final is true for this last flush; a failure here is only logged and never joins Close's
    // result.
    if (Error err = Flush(ctx, true))
      logger_.With(LogAttr("engine", "metrics"))
          .Warn("background work failed", LogAttr("work", "self-metrics"), LogAttr("error", err));
  }
  // 5. The engines, last attached first; one failing does not stop the rest.
  std::vector<Error> errs;
  // Each error is collected rather than returned, so every engine gets its Close, from the last
  // attached to the first.
  for (auto it = engines.rbegin(); it != engines.rend(); ++it) errs.push_back((*it)->Close(ctx));
  engines.clear();
  {
    // Dropping the store's references lets the engines go once callers drop theirs; the writer
    // pointer is cleared together with the shared_ptr that kept it alive.
    std::lock_guard lock(shared_->mu);
    shared_->engines.clear();
    shared_->writer = nullptr;
    shared_->writer_engine.reset();
  }
  // 6. The directory lock; the file LOCK stays.
  errs.push_back(lock_->Close());
  // An empty joined error selects the info record and a successful Close.
  Error joined = Join(errs);
  // 7, 8.
  if (joined)
    logger_.Warn("store closed with errors", LogAttr("dir", dir_), LogAttr("error", joined));
  else
    logger_.Info("store closed", LogAttr("dir", dir_));
  // close_err_ is written before done_ fires, so Close's waiters only ever read its final value.
  close_err_ = std::move(joined);
  done_.Fire();
}

Result<Claimed> Store::Claim(std::string_view name) {
  // The trailing '/' is noted before cleaning strips it: "blobs/" and "blobs" share one key, but
  // only the first makes the folder itself.
  const bool folder = name.ends_with('/');
  std::string clean = files::Clean(name);
  // An empty name cleans to "." and is refused with it; "./LOCK" cleans to the lock file's name;
  // "../x" and absolute paths are not local.
  if (clean == "." || clean == "LOCK" || !files::IsLocal(clean))
    return Fail(Errorf("%w: %q is not a name inside the store", ErrInvalidRequest, clean));
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return Fail(ErrStoreClosed);
  // The duplicate check runs on the cleaned key under mu, so two concurrent claims of one name
  // cannot both succeed.
  if (shared_->claimed.contains(clean)) return Fail(Errorf("%w: %s", ErrInUse, clean));
  std::string path = files::Join(held_, clean);
  // For a file, its parent folder; for "kv.db" that is held_ itself.
  std::string folderPath = folder ? path : files::Dir(path);
  // A folder inside the directory is made durable whoever made it; the
  // directory itself is since Open.
  const bool own = folderPath == files::Clean(held_);
  // own is true for the directory itself, made durable by Open already, so a plain MkdirAll is
  // enough there.
  if (Error err = own ? files::MkdirAll(folderPath, 0750) : files::MkdirAllDurable(folderPath, 0750))
    return Fail(Errorf("create %s: %w", Shown(folderPath), err));
  // The name is recorded only after the folder exists, so a failed creation leaves it free.
  shared_->claimed.insert(clean);
  // released makes release idempotent: a second call returns early and cannot erase a later
  // owner's claim of the same name.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // Captures shared_ rather than this, so release can run after the Store is destroyed.
  auto release = [shared = shared_, clean, released] {
    if (released->exchange(true)) return;
    std::lock_guard l(shared->mu);
    shared->claimed.erase(clean);
  };
  return Claimed{std::move(path), std::move(release)};
}

Error Store::Attach(std::shared_ptr<Engine> engine) {
  // Attach is checked under mu against closed, so any engine it accepts is in the list that Close
  // copies.
  if (!engine) return Errorf("%w: attach of no engine", ErrInvalidRequest);
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return ErrStoreClosed;
  if (self_) {
    // With self metrics on, a second SelfWriter is refused before it reaches engines.
    if (auto* writer = dynamic_cast<SelfWriter*>(engine.get())) {
      if (shared_->writer) return Errorf("%w: self-metrics writer", ErrInUse);
      shared_->writer = writer;
      shared_->writer_engine = engine;
    }
  }
  shared_->engines.push_back(std::move(engine));
  return {};
}

// Without a budget, any n (zero, negative or huge) gets an inert Reservation; neither path checks
// closed.
Result<Reservation> Store::Reserve(const Context& ctx, std::int64_t n) {
  if (!memory_) return Reservation();
  return memory_->Reserve(ctx, n);
}

Result<Reservation> Store::ReserveNow(std::int64_t n) {
  if (!memory_) return Reservation();
  return memory_->ReserveNow(n);
}

MemoryUsage Store::Memory() const {
  if (!memory_) return {};
  return memory_->Usage();
}

// running_ is added to under the same mu that Close takes to set closed, so Shutdown's wait covers
// every activity that got in.
bool Store::EnterRunning(std::vector<std::shared_ptr<Engine>>* engines) {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return false;
  running_.Add(1);
  if (engines) *engines = shared_->engines;
  return true;
}

}  // namespace quernhold
