// The server's inner state: its options and limits, the method table, the
// sessions and listeners it tracks, and the engines it opens on demand.
// Handlers reach the engines only through the openers here.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/log.h"
#include "quernhold/base/sync.h"
#include "quernhold/server/descriptors.h"
#include "quernhold/server/limits.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server.h"

namespace quernhold::server::detail {

class Session;

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  ServerState(Store& store, Options options, std::string instance, std::string secret);

  Store& store() const noexcept { return *store_; }
  const Options& options() const noexcept { return options_; }
  const Logger& log() const noexcept { return log_; }
  const std::string& instance() const noexcept { return instance_; }
  const std::string& secret() const noexcept { return secret_; }
  const Limits& limits() const noexcept { return limits_; }
  // Tests shorten the times; only before the first connection.
  void SetLimits(const Limits& limits) { limits_ = limits; }
  const MethodTable& methods() const noexcept { return methods_; }
  // Tests put handlers of their own in place; only before the first
  // connection.
  MethodTable& MutableMethods() noexcept { return methods_; }
  // "this server", or "this server, <Version>," when the server has a name.
  std::string Named() const;

  // Descriptors of the process: room for n more for a request of a remote
  // or local connection, or n held for it until the hold goes; past the
  // reserve, the limit error that answers it. An engine's opening counts
  // as a local one's.
  Error RoomForDescriptors(std::int64_t n, bool remote);
  Result<Descriptors::Hold> HoldDescriptors(std::int64_t n, bool remote);

  // The engines, opened on first use under one lock. A failed opening keeps
  // nothing, so the next request tries again.
  Result<std::shared_ptr<kv::Store>> KVStore(const Context& ctx);
  Result<std::shared_ptr<jobs::Store>> JobsStore(const Context& ctx);
  Result<std::shared_ptr<blobs::Store>> BlobsStore(const Context& ctx);
  Result<std::shared_ptr<records::Store>> RecordsStore(const Context& ctx);
  Result<std::shared_ptr<metrics::Store>> MetricsStore(const Context& ctx);
  // The job store inside an SQL database's file; the plain one for "".
  Result<std::shared_ptr<jobs::Store>> JobsStoreIn(const Context& ctx, const std::string& database);

  // The SQL databases open on this server, under their lock.
  std::mutex& sqlOpening() noexcept { return sql_opening_; }
  std::map<std::string, std::shared_ptr<sqldb::DB>>& databases() noexcept { return databases_; }

  // Sessions. Join admits a connection or fails with errClosing or
  // errTooManyConnections; a session joins as handshaking, in the order its
  // connection arrived, and at the bound of its kind the oldest handshake
  // gives way (errDisplaced when that is the session joining); Promote gives
  // it a session's slot once its HELLO has proven it (errDisplaced when it
  // gave way meanwhile, errTooManyConnections when its kind is full); Leave
  // takes it out.
  Error Join(const std::shared_ptr<Session>& session);
  Error Promote(Session& session);
  void Leave(Session& session);
  // Refuses a connection that could not join: reads its first frame, then
  // answers one GOAWAY. Past the bound of refusals at once it is closed at
  // once.
  Error Refuse(Conn& conn, const Error& why);

  // Listeners.
  bool Track(const std::shared_ptr<Listener>& l);
  void Untrack(const std::shared_ptr<Listener>& l);
  bool IsClosing();

  // The sessions now (tests).
  std::vector<std::shared_ptr<Session>> Sessions();

  Error Serve(const Context& ctx, std::shared_ptr<Listener> listener);
  Error ServeConn(const Context& ctx, std::unique_ptr<Conn> conn, bool remote);
  // The same for a connection numbered by NextArrival as it was accepted.
  Error ServeConn(const Context& ctx, std::unique_ptr<Conn> conn, bool remote, std::uint64_t arrival);
  // The number of the next connection to arrive: connections are judged
  // by it, oldest first, whatever order their threads run in.
  std::uint64_t NextArrival() noexcept { return arrivals_.fetch_add(1, std::memory_order_relaxed); }
  Error WaitIdle(const Context& ctx, Duration quiet);
  Error Close(const Context& ctx);

 private:
  Store* store_;
  Options options_;
  Logger log_;
  std::string instance_, secret_;
  Limits limits_ = kLimits;
  MethodTable methods_;

  std::mutex opening_;
  std::shared_ptr<kv::Store> kv_;
  std::shared_ptr<jobs::Store> jobs_;
  std::shared_ptr<blobs::Store> blobs_;
  std::shared_ptr<records::Store> records_;
  std::shared_ptr<metrics::Store> metrics_;
  std::map<std::string, std::shared_ptr<jobs::Store>> jobs_in_;  // guarded by opening_

  std::mutex sql_opening_;
  std::map<std::string, std::shared_ptr<sqldb::DB>> databases_;

  std::mutex mu_;
  std::set<std::shared_ptr<Session>> sessions_;
  std::set<std::shared_ptr<Listener>> listeners_;
  bool closing_ = false;
  std::int64_t local_ = 0, remote_ = 0;  // proven sessions by kind
  std::list<Session*> handshakes_[2];   // by kind (remote at 1), by arrival, oldest first
  std::atomic<std::uint64_t> arrivals_{0};
  SteadyTime quiet_since_;
  WaitGroup running_;
  Trigger comings_;
  std::atomic<std::int64_t> refusing_{0};
  Descriptors descriptors_;
};

// The descriptors an opening (an engine, a database, a backup's snapshot)
// may take at once.
inline constexpr std::int64_t kOpeningDescriptors = 8;

}  // namespace quernhold::server::detail
