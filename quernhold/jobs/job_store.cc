#include "quernhold/jobs/job_store.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/database.h"
#include "quernhold/jobs/maintenance.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {

// The embedded migrations of jobs.db (generated from jobs/migrations).
const internal::sqlite::Scripts& Migrations();

namespace {

namespace sq = internal::sqlite;
using detail::StoreState;

constexpr std::int64_t kAppID = 0x514A4F42;  // "QJOB"

// The files of SQL databases that hold a job store's tables in this
// process: one job store per file at a time. An entry stands from the start
// of a hosted open until that open fails or its store closes.
class HostedStores {
 public:
  // False when the file hosts a store already, or one is opening in it.
  bool Begin(sq::File* file) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = entries_.try_emplace(file);
    if (fresh) return true;
    // A store that went without closing leaves a stale entry behind.
    if (it->second.opening || !it->second.store.expired()) return false;
    it->second = Entry{};
    return true;
  }
  void Opened(sq::File* file, const std::shared_ptr<StoreState>& store) {
    std::lock_guard lock(mu_);
    entries_[file] = Entry{false, store};
  }
  void End(sq::File* file, const StoreState* store) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(file);
    if (it == entries_.end()) return;
    auto held = it->second.store.lock();
    if (store == nullptr ? it->second.opening : (held.get() == store || held == nullptr)) entries_.erase(it);
  }

 private:
  struct Entry {
    bool opening = true;
    std::weak_ptr<StoreState> store;
  };
  std::mutex mu_;
  std::unordered_map<sq::File*, Entry> entries_;
};

HostedStores& Hosted() {
  static HostedStores* stores = new HostedStores();  // process-wide, never destroyed
  return *stores;
}

// The leases of a process that died: each leased job's interrupted attempt
// counts as spent, and every job that ran waits again at its (past) next.
Error EndDeadLeases(const Context& ctx, sq::File& file) {
  Error err = file.UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
    auto spent = w.ExecContext(ctx,
                               "update _quernhold_jobs set attempt = l.attempt from _quernhold_jobs_leases as l "
                               "where _quernhold_jobs.queue = l.queue and _quernhold_jobs.next = l.next and "
                               "_quernhold_jobs.id = l.id");
    if (!spent) return spent.error();
    auto gone = w.ExecContext(ctx, "delete from _quernhold_jobs_leases");
    return gone ? Error() : gone.error();
  });
  if (err) return Errorf("jobs: give back a dead process's leases: %w", err);
  return {};
}

}  // namespace

Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime, Options options) {
  // Builds the engine over an opened and migrated file. On failure nothing
  // of the engine stays: the lifecycle has rolled back.
  auto build = [&](std::unique_ptr<internal::engine::Lifecycle> life, bool hosted) -> Result<std::shared_ptr<Store>> {
    auto state = std::make_shared<StoreState>();
    state->life = std::move(life);
    state->hosted = hosted;
    if (Error err = EndDeadLeases(ctx, state->file())) return Fail(state->life->Abandon(err));
    std::shared_ptr<Store> store(new Store(state));
    if (Error err = state->life->Attach(store)) return Fail(err);
    std::weak_ptr<StoreState> weak = state;
    // The early-run function is not needed: maintenance keeps its own pace.
    (void)runtime.EveryEngine("jobs", "jobs maintenance", std::chrono::seconds(60), [weak](const Context& c) -> Error {
      auto s = weak.lock();
      return s ? detail::MaintainInBackground(c, *s) : Error();
    });
    return store;
  };

  if (options.In == nullptr) {
    internal::engine::FileSpec spec;
    spec.engine = "jobs";
    spec.claim = "jobs.db";
    spec.config.Readers = 4;
    spec.config.PageSize = 4096;
    spec.app_id = kAppID;
    spec.migrations = &Migrations();
    auto life = internal::engine::Lifecycle::Open(ctx, runtime, std::move(spec));
    if (!life) return Fail(life.error());
    return build(std::move(*life), false);
  }

  sq::File* file = options.In->SQLiteFile();
  if (file == nullptr) return Fail(Errorf("%w: jobs: In a database that is closed", ErrInvalidRequest));
  if (!Hosted().Begin(file)) return Fail(Errorf("%w: jobs: the database holds another store's queues", ErrInUse));
  auto life = internal::engine::Lifecycle::OpenHosted(ctx, runtime, "jobs", *file, Migrations());
  Result<std::shared_ptr<Store>> store =
      life ? build(std::move(*life), true) : Result<std::shared_ptr<Store>>(Fail(life.error()));
  if (!store) {
    Hosted().End(file, nullptr);
    return Fail(Errorf("jobs: open in a database: %w", store.error()));
  }
  Hosted().Opened(file, (*store)->state());
  return store;
}

Store::~Store() = default;

Error Store::Close(const Context& ctx) {
  StoreState& s = *state_;
  s.closing.Fire();
  return s.life->Close(ctx, [&](const Context&) -> Error {
    if (s.hosted) Hosted().End(&s.file(), &s);
    return {};
  });
}

Result<std::vector<SnapshotFile>> Store::Snapshot(const Context& ctx, const std::string& dir) {
  return state_->life->Snapshot(ctx, dir);
}

Maintained Store::Maintain(const Context& ctx) { return detail::Maintain(ctx, *state_); }

}  // namespace quernhold::jobs
