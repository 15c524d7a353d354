// The lazy engine openers: each engine opens on the first request that needs
// it, under one lock, so it opens once however many requests need it at
// once. A failed opening keeps nothing; the next request tries again.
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
  if (Error err = RoomForDescriptors(kOpeningDescriptors, false)) return Fail(err);
  Result<std::shared_ptr<kv::Store>> r = kv::Open(ctx, *store_);
  if (!r) return Fail(PassIt(r.error(), "KV"));
  kv_ = *r;
  return kv_;
}

Result<std::shared_ptr<jobs::Store>> ServerState::JobsStore(const Context& ctx) {
  std::lock_guard g(opening_);
  if (jobs_) return jobs_;
  if (Error err = RoomForDescriptors(kOpeningDescriptors, false)) return Fail(err);
  Result<std::shared_ptr<jobs::Store>> r = jobs::Open(ctx, *store_, options_.JobsOptions);
  if (!r) return Fail(PassIt(r.error(), "Jobs"));
  jobs_ = *r;
  return jobs_;
}

Result<std::shared_ptr<blobs::Store>> ServerState::BlobsStore(const Context& ctx) {
  std::lock_guard g(opening_);
  if (blobs_) return blobs_;
  if (Error err = RoomForDescriptors(kOpeningDescriptors, false)) return Fail(err);
  Result<std::shared_ptr<blobs::Store>> r = blobs::Open(ctx, *store_, options_.BlobsOptions);
  if (!r) return Fail(PassIt(r.error(), "Blobs"));
  blobs_ = *r;
  return blobs_;
}

Result<std::shared_ptr<records::Store>> ServerState::RecordsStore(const Context& ctx) {
  std::lock_guard g(opening_);
  if (records_) return records_;
  if (Error err = RoomForDescriptors(kOpeningDescriptors, false)) return Fail(err);
  Result<std::shared_ptr<records::Store>> r = records::Open(ctx, *store_, options_.RecordsOptions);
  if (!r) return Fail(PassIt(r.error(), "Records"));
  records_ = *r;
  return records_;
}

Result<std::shared_ptr<metrics::Store>> ServerState::MetricsStore(const Context& ctx) {
  std::lock_guard g(opening_);
  if (metrics_) return metrics_;
  if (Error err = RoomForDescriptors(kOpeningDescriptors, false)) return Fail(err);
  // The engine may normalise the options it is given: a copy each time.
  metrics::Options options = options_.MetricsOptions;
  Result<std::shared_ptr<metrics::Store>> r = metrics::Open(ctx, *store_, options);
  if (!r) return Fail(PassIt(r.error(), "Metrics"));
  metrics_ = *r;
  return metrics_;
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
