// The store runtime: one directory, locked against every other store, on
// which the engines hang. Open locks the directory; engines claim names in
// it (Claim), attach themselves for closing (Attach) and register periodic
// work (EveryEngine); Close stops the work, closes the engines in the reverse
// order of attachment and releases the lock. The store also keeps the shared
// memory budget and the self metrics.
//
// The calling order of an engine: Claim its name, open its files, Attach,
// then EveryEngine. When anything after Claim fails, the engine calls the
// claim's release function and closes what it opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quernhold/budget.h"
#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/engine.h"
#include "quernhold/self_metrics.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/log.h"
#include "quernhold/store_errors.h"
#include "quernhold/base/sync.h"

namespace quernhold {

namespace internal::dirlock {
class Lock;
}

// How Open builds a store; a zero field means the default.
struct Options {
  // Where the store and its engines log; the default discards every record.
  ::quernhold::Logger Logger;
  // Run no background work: EveryEngine starts no loop.
  bool Manual = false;
  // The store's notion of now; the default is the system clock.
  ::quernhold::Clock Clock;
  // Capacity of the memory budget in bytes; 0: no budget; negative: refused.
  std::int64_t Memory = 0;
  // Measure the store and hand the measures to the attached SelfWriter.
  bool SelfMetrics = false;
};

// A claimed name: the path to use, and the function that gives the name
// back. An engine calls release only when its own opening fails; calling it
// again does nothing. It stays safe to call after the store has gone.
struct Claimed {
  std::string path;
  std::function<void()> release;
};

// A snapshot written by Store::Snapshot: its folder and its files, in order.
struct SnapshotFolder {
  std::string dir;
  std::vector<SnapshotFile> files;
  // Marks the folder in use while any copy of this holds it (an advisory
  // lock on the folder): a store opening the directory removes the snapshot
  // folders an earlier run left behind, never one still held.
  std::shared_ptr<const void> in_use;
};

// A periodic job: runs with the store's background context.
using Job = std::function<Error(const Context&)>;

class Store;

// Opens the store directory dir: creates it (mode 0750) when missing, makes
// its name durable (made now or by an earlier process that may have died
// before it synced it) and takes its lock. Snapshot folders that a crash
// left behind (".snapshot-*", held by nobody) are then removed; one that
// cannot go is logged and left.
// ctx's values are kept by the store's background context, not its end.
Result<std::unique_ptr<Store>> Open(const Context& ctx, std::string dir, Options options = {});

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the store when nobody has, and waits for the shutdown to finish.
  ~Store();

  // Closes the store: from any thread, any number of times. Waits for the
  // shutdown and returns its joined error, or ctx's error when ctx ends
  // first (the shutdown goes on; a later Close collects its result).
  Error Close(const Context& ctx);

  // Reserves a relative path inside the directory for one user. The key is
  // the lexically cleaned name, so "blobs/" and "blobs" are one claim. A
  // name ending in "/" is a folder and is created; for a file the parent
  // folder is created. A folder inside the directory is made durable, also
  // when it was there already. The path returned is Held() joined with the
  // name, without a trailing "/".
  Result<Claimed> Claim(std::string_view name);

  // Adds an opened engine to those the shutdown closes. The store shares its
  // ownership until the shutdown has closed it. An engine that is also a
  // SelfWriter becomes the self-metrics writer when self metrics are on.
  Error Attach(std::shared_ptr<Engine> engine);

  // The directory exactly as passed to Open.
  const std::string& Dir() const noexcept { return dir_; }
  // The path through which the store reaches its directory, and onto which
  // everything inside it is joined to be opened: /proc/self/fd/<n> of the
  // directory it opened and holds, so that what opens after the directory
  // was moved or renamed still opens inside it, never at its old path (gone,
  // or another directory by now). Where the system offers no such path, the
  // directory as given.
  const std::string& Held() const noexcept { return held_; }
  // A path under Held() by the directory's present path, as a person reads
  // it and as it stays valid after the store has gone. Any other path, or
  // when the present path cannot be told, as is.
  std::string Shown(std::string_view path) const;
  // The store's clock.
  Time Now() const { return clock_(); }
  // The clock itself, for work that may still read the time once the store
  // has gone (a log record offered after its engine closed).
  const ::quernhold::Clock& Clock() const noexcept { return clock_; }
  // The store's logger.
  const ::quernhold::Logger& Logger() const noexcept { return logger_; }

  // The memory budget. Without one, both return an inert reservation and
  // never fail. Reserve waits in strict arrival order; ReserveNow never waits.
  Result<Reservation> Reserve(const Context& ctx, std::int64_t n);
  Result<Reservation> ReserveNow(std::int64_t n);
  // The budget's capacity in bytes, 0 without a budget.
  std::int64_t MemoryCapacity() const noexcept { return memory_ ? memory_->capacity() : 0; }
  // The budget's used, peak and capacity (all 0 without a budget).
  MemoryUsage Memory() const;

  // Runs job every interval on a thread of its own until the store closes;
  // runs of one job never overlap. Returns the early-run function: it asks
  // for one run soon (requests made while one is pending are merged) and may
  // be called from any thread, at any time, also after the store has gone.
  // A manual store, an interval not above 0 and a closing store get a
  // function that does nothing.
  std::function<void()> EveryEngine(std::string_view engine, std::string_view work, Duration interval,
                                    Job job);

  // One self-metrics flush now: the store's gauges and every Reporter's
  // measures, checked, handed to the SelfWriter. Nothing (and no error)
  // when self metrics are off or no writer has attached.
  Error FlushSelfMetrics(const Context& ctx);

  // Writes a consistent copy of every Snapshotter engine's files, in the
  // order of attachment, into a new folder ".snapshot-" + a random suffix
  // (mode 0700) directly inside the directory (made inside the directory the
  // store holds, named by its present path). The folder then belongs to
  // the caller, who removes it when done; it stays marked in use while the
  // caller keeps the returned SnapshotFolder (or a copy). Close waits for a running
  // snapshot; a closing or closed store refuses with ErrStoreClosed. When an
  // engine fails, the folder is removed and that engine's error returned
  // (joined with the removal's).
  Result<SnapshotFolder> Snapshot(const Context& ctx);

 private:
  friend Result<std::unique_ptr<Store>> Open(const Context& ctx, std::string dir, Options options);
  struct Shared;
  struct SelfMetrics;
  struct Loop;

  Store(std::string dir, int held_fd, std::string held, Options& options,
        std::unique_ptr<internal::dirlock::Lock> lock, const Context& opener);

  void Shutdown(Context ctx, std::vector<std::shared_ptr<Engine>> engines,
                std::vector<std::unique_ptr<Loop>> loops);
  Error Flush(const Context& ctx, bool final);
  void RunLoop(Loop& loop);

  // Counts a background activity (a periodic loop, a snapshot) in running_
  // while the store is open; false once it is closing. When engines is
  // given, it receives the attached engines under the same lock.
  bool EnterRunning(std::vector<std::shared_ptr<Engine>>* engines = nullptr);
  void LeaveRunning() noexcept { running_.Done(); }

  const std::string dir_;
  const int held_fd_;       // the directory, open for as long as the store lives
  const std::string held_;  // see Held()
  const ::quernhold::Logger logger_;
  const ::quernhold::Clock clock_;
  const bool manual_;
  std::unique_ptr<internal::dirlock::Lock> lock_;
  std::shared_ptr<MemoryBudget> memory_;  // none: no budget
  std::unique_ptr<SelfMetrics> self_;     // none: self metrics off
  Context background_;                     // the opener's values, no end of its own but stop_
  Canceler stop_;
  WaitGroup running_;

  // mu, closed, claimed, engines and the self-metrics writer; shared with
  // the release functions of claims, which may outlive the store.
  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Loop>> loops_;  // guarded by shared_->mu

  std::once_flag closing_;
  std::thread shutdown_;
  Signal done_;
  Error close_err_;  // written before done_ fires, read after
};

}  // namespace quernhold
