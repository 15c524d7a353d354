// The server: serves one open store to other processes over the framed
// protocol, on standard input and output, on the published local socket, or
// on TCP, plain or with TLS, for remote clients that present a token.
//
//   auto srv = server::Server::New(*store, {.Version = "1.2.0", .Stop = stop});
//   auto [listener, unpublish] = *srv->Publish(ctx);
//   std::jthread serving([&] { (void)srv->Serve(ctx, listener); });
//   ... wait for a signal, srv->WaitIdle(ctx, 30s), or the stop method ...
//   (void)unpublish();
//   srv->Close(ctx_with_10s);
//   store->Close(ctx);
//
// The server never owns the engines: one it opens attaches itself to the
// store and closes with it. Each engine opens on the first request that
// needs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/log.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/records/records.h"
#include "quernhold/server/clock.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/tokens.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"

namespace quernhold::server {

namespace detail {
class ServerState;
}

// What a program fills to build a server; every field may stay at its zero.
struct Options {
  // The server's name for itself, in WELCOME and in "unimplemented"
  // answers; "" and "(devel)" name nothing.
  std::string Version;
  // Where the server logs; none: the store's logger with engine=server.
  quernhold::Logger Logger;
  // The tokens remote connections may present; none admits no remote one.
  server::Tokens Tokens;
  // An engine the program opened itself on this store, used instead of
  // opening one; else the options the server opens it with.
  std::shared_ptr<kv::Store> KV;
  std::shared_ptr<jobs::Store> Jobs;
  jobs::Options JobsOptions;
  std::shared_ptr<blobs::Store> Blobs;
  blobs::Options BlobsOptions;
  std::shared_ptr<records::Store> Records;
  records::Options RecordsOptions;
  std::shared_ptr<metrics::Store> Metrics;
  metrics::Options MetricsOptions;
  // What the stop method calls to end the serving program; none: refused.
  // It must only ask and return at once.
  std::function<void()> Stop;
  // Written into SERVE as "sidecar".
  bool Sidecar = false;
  // The clock the clock method moves; none: refused.
  std::shared_ptr<server::Clock> Clock;
  // SQL databases the program opened on this store, open from the start.
  std::map<std::string, std::shared_ptr<sqldb::DB>> SQL;
  // Job stores the program opened inside those databases' files.
  std::map<std::string, std::shared_ptr<jobs::Store>> JobsIn;
};

// The function that takes a publication back: removes SERVE and the socket
// file and releases the server folder.
using Unpublish = std::function<Error()>;

class Server {
 public:
  // Builds the server: a random instance and secret, the method table. It
  // opens nothing and starts no thread.
  static Result<std::unique_ptr<Server>> New(Store& store, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts the listener's connections, each served on a thread of its own,
  // until the listener is closed, ctx ends or the server closes (then no
  // error), or accepting fails ("server: accept on ..."). On a closing
  // server: "the server is closing" at once. The listener is closed when
  // Serve returns.
  Error Serve(const Context& ctx, std::shared_ptr<Listener> listener);
  // Admits one connection and runs its session to the end, or refuses it.
  Error ServeConn(const Context& ctx, std::unique_ptr<Conn> conn, bool remote);
  // Returns once the server has had no session for `quiet`, or ctx's error.
  Error WaitIdle(const Context& ctx, Duration quiet);
  // Closes the listeners and tells every session to go away, then waits for
  // them to drain until ctx ends; then stops them and waits for them to go,
  // returning ctx's error. Neither the engines nor the store are closed.
  Error Close(const Context& ctx);
  // The 16 random bytes that name this run of the server.
  const std::string& Instance() const;
  // Publishes a shared server in the store directory: claims "server/",
  // makes it private, listens on its local socket and writes SERVE, which
  // names the socket and the directory's identity on disk. The caller serves
  // the listener and calls the unpublish function once, at shutdown, before
  // it closes the server; it removes SERVE and the socket, and the private
  // folder a socket too long for the server folder lives in.
  Result<std::pair<std::shared_ptr<Listener>, Unpublish>> Publish(const Context& ctx);

  // The server's inner state (package use).
  detail::ServerState& state() noexcept { return *state_; }

 private:
  explicit Server(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace quernhold::server
