// The job queue engine's Store: every named queue of one store directory,
// kept in jobs.db, or, opened with Options::In, in the SQLite file of one of
// the store's SQL databases, whose tables it then shares.
//
//   auto jobs = jobs::Open(ctx, store);                     // jobs.db
//   auto mail = jobs::OpenQueue<Mail>(ctx, **jobs, "mail");
//
// Job ids are unique in the file and never reused: they are reserved from
// the file 1000 at a time, so a store that opens again skips what its last
// block did not hand out. Open gives back the leases of a process that died:
// the jobs that ran then wait again, their interrupted attempt spent.
// Maintenance runs every minute on the store's periodic work ("jobs
// maintenance"), or on a caller's thread through Maintain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/engine.h"
#include "quernhold/jobs/tx.h"
#include "quernhold/internal/sqlite/group.h"
#include "quernhold/store.h"

namespace quernhold::internal::sqlite {
class Change;
class Database;
}  // namespace quernhold::internal::sqlite

namespace quernhold::jobs {

namespace detail {
struct StoreState;
}  // namespace detail

// A write whose group commit failed after it ran: its job may or may not be
// stored. The access layer's sentinel itself.
inline const Error& ErrCommitOutcomeUnknown = internal::sqlite::ErrCommitOutcomeUnknown;

// What can keep the job tables in its SQLite file: an SQL database
// (sqldb::DB) is one.
using Host = ::quernhold::internal::sqlite::Database;
// An enqueue applied in a write transaction of the Host (Queue::Enqueued,
// handed to sqldb::Tx::Add).
using Change = ::quernhold::internal::sqlite::Change;

struct Options {
  // The SQL database whose file keeps the job tables; none: jobs.db.
  Host* In = nullptr;
};

// What a maintenance pass removed, and the joined failures of its steps
// (the counts are those of the batches that committed).
struct Maintained {
  std::int64_t FailedJobs = 0;  // failed jobs past their queue's KeepFailed
  std::int64_t DoneKeys = 0;    // remembered keys of acknowledged jobs past their time
  std::int64_t OrphanKeys = 0;  // key rows that named no job any more
  Error Err;
};

class Store;

// Opens the job store of an open store directory, once per directory (or
// once per SQL database's file, with In).
Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime, Options options = {});

class Store final : public Engine, public Snapshotter {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Refuses new calls, waits for the admitted ones (or ctx: its error, and a
  // later Close waits again), then closes jobs.db once (a hosted store
  // leaves its host's file open). Later calls return the same outcome. The
  // name "jobs.db" stays claimed until the store closes: the job store does
  // not open again in this store (a hosted one claims nothing).
  Error Close(const Context& ctx) override;

  // A compact copy of jobs.db written to dir/jobs.db; nothing for a hosted
  // store, whose tables its SQL database snapshots.
  Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir) override;

  // One maintenance pass: failed jobs past KeepFailed and key rows that name
  // no job (of the queues opened since the store opened), and remembered
  // done keys past their time (of every queue), each in batches of at most
  // 10,000 rows, 10 batches per kind and queue. One pass at a time; a call
  // waits for the running one or for ctx.
  Maintained Maintain(const Context& ctx);

  // Runs fn inside one write transaction of the store (holding one write
  // slot and the writer throughout): fn's error, or a failure to begin or
  // commit, rolls back everything its bound handles wrote, and none of their
  // signals runs; after a commit they run in the order of the calls.
  Error Tx(const Context& ctx, FunctionRef<Error(jobs::Tx&)> fn);

  // The engine's shared state (package use).
  const std::shared_ptr<detail::StoreState>& state() const noexcept { return state_; }

 private:
  friend Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime, Options options);
  explicit Store(std::shared_ptr<detail::StoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StoreState> state_;
};

}  // namespace quernhold::jobs
