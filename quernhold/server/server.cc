/*
 * Creates a server by drawing a 16-byte instance and a 32-byte secret from OpenSSL's random
 * generator and handing them, with the store and options, to a shared state. Every other method
 * forwards to that state. Destroying a server closes the state first.
 */
#include "quernhold/server/server.h"

#include <openssl/rand.h>

#include "quernhold/base/format.h"
#include "quernhold/internal/digest/openssl.h"
#include "quernhold/server/server_state.h"

namespace quernhold::server {

namespace {

Result<std::string> RandomBytes(std::size_t n) {
  std::string s(n, '\0');
  ::quernhold::internal::digest::InitOpenSSL();
  // RAND_bytes returns 1 only on success. Any other result becomes an error, and the buffer is not
  // returned.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1)
    return Fail(Error::New("the system's random source failed"));
  return s;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(Store& store, Options options) {
  Result<std::string> instance = RandomBytes(16);
  // Each failure is wrapped with the name of the value that could not be drawn.
  if (!instance) return Fail(Errorf("server: an instance: %w", instance.error()));
  Result<std::string> secret = RandomBytes(32);
  if (!secret) return Fail(Errorf("server: a secret: %w", secret.error()));
  auto state = std::make_shared<detail::ServerState>(store, std::move(options), std::move(*instance),
                                                     std::move(*secret));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

// A server dropped while it still serves is closed first: its sessions use
// the store, which goes after it.
Server::~Server() { (void)state_->Close(Context::Background()); }

Error Server::Serve(const Context& ctx, std::shared_ptr<Listener> listener) {
  return state_->Serve(ctx, std::move(listener));
}

Error Server::ServeConn(const Context& ctx, std::unique_ptr<Conn> conn, bool remote) {
  return state_->ServeConn(ctx, std::move(conn), remote);
}

Error Server::WaitIdle(const Context& ctx, Duration quiet) { return state_->WaitIdle(ctx, quiet); }

Error Server::Close(const Context& ctx) { return state_->Close(ctx); }

// The reference lives in the state, so it stays valid while the server exists.
const std::string& Server::Instance() const { return state_->instance(); }

}  // namespace quernhold::server
