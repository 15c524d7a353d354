// The lazy engine openers: each engine opens on the first request that needs
// it, under one lock, so it opens once however many requests need it at
// once. A failed opening keeps nothing; the next request tries again.
#include <sys/stat.h>

#include "quernhold/base/format.h"
#include "quernhold/server/server_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

namespace {

// The opening error to report: when the store has the engine's file claimed
// already, the program that serves its own store opened the engine itself
// and should pass it in.
Error PassIt(const Error& err, const std::string& field) {
  if (!Is(err, ErrInUse)) return err;
  return Errorf("%w; a program serving its own store passes the engine it opened as server.Options.%s", err, field);
}

}  // namespace

Result<std::shared_ptr<kv::Store>> ServerState::KVStore(const Context& ctx) {
  std::lock_guard g(opening_);
  if (kv_) return kv_;
  Result<std::shared_ptr<kv::Store>> r = kv::Open(ctx, *store_);
  if (!r) return Fail(PassIt(r.error(), "KV"));
  kv_ = *r;
  return kv_;
}

Result<std::shared_ptr<jobs::Store>> ServerState::JobsStore(const Context& ctx) {
  std::lock_guard g(opening_);
  if (jobs_) return jobs_;
  Result<std::shared_ptr<jobs::Store>> r = jobs::Open(ctx, *store_, options_.JobsOptions);
  if (!r) return Fail(PassIt(r.error(), "Jobs"));
  jobs_ = *r;
  return jobs_;
}

Result<std::shared_ptr<blobs::Store>> ServerState::BlobsStore(const Context& ctx) {
  std::lock_guard g(opening_);
  if (blobs_) return blobs_;
  Result<std::shared_ptr<blobs::Store>> r = blobs::Open(ctx, *store_, options_.BlobsOptions);
  if (!r) return Fail(PassIt(r.error(), "Blobs"));
  blobs_ = *r;
  return blobs_;
}

// The records and metrics engines open here, as the others do, once they are
// part of the build (with Records/RecordsOptions and Metrics/MetricsOptions
// in Options and PassIt's "Records" and "Metrics").
Error ServerState::RecordsStore(const Context&) {
  return Errorf("%w: server: the records engine is not part of this build", ErrInvalidRequest);
}

Error ServerState::MetricsStore(const Context&) {
  return Errorf("%w: server: the metrics engine is not part of this build", ErrInvalidRequest);
}

Result<std::shared_ptr<jobs::Store>> ServerState::JobsStoreIn(const Context& ctx, const std::string& database) {
  if (database.empty()) return JobsStore(ctx);
  std::shared_ptr<sqldb::DB> db;
  {
    std::lock_guard g(sql_opening_);
    if (auto it = databases_.find(database); it != databases_.end()) db = it->second;
  }
  // Never both locks at once: sqlOpening is let go before opening is taken.
  std::lock_guard g(opening_);
  if (auto it = jobs_in_.find(database); it != jobs_in_.end()) return it->second;
  if (!db)
    return Fail(Errorf("%w: jobs: a queue in sql %q, which no client has opened on this server; open it first",
                       ErrInvalidRequest, database));
  Result<std::shared_ptr<jobs::Store>> r = jobs::Open(ctx, *store_, jobs::Options{.In = db.get()});
  if (!r) return Fail(PassIt(r.error(), Sprintf("JobsIn[%q]", database)));
  jobs_in_.emplace(database, *r);
  return *r;
}

}  // namespace quernhold::server::detail
