// What the server's fuzz targets share: one store and server for the whole
// run (made on first use, with short handshake, silence and linger limits),
// and one local connection per input that sends the input's bytes, shuts its
// write half, reads and drops every answer, and ends when the server has
// ended the session. Reads and writes interrupted by a signal (libFuzzer's
// alarm) go on.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quernhold/server/server.h"
#include "quernhold/server/server_state.h"
#include "quernhold/store.h"

namespace quernhold::server::fuzz {

struct Served {
  std::unique_ptr<Store> store;
  std::unique_ptr<Server> server;
};

// A server over a fresh store in a temporary folder named after `name`.
inline Served* NewServed(const char* name, quernhold::Options options = {}) {
  auto* sv = new Served;
  std::string dir = std::string("/tmp/quernhold-") + name + "-fuzz-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  auto store = quernhold::Open(Context(), dir, std::move(options));
  if (!store) std::abort();
  sv->store = std::move(*store);
  auto srv = Server::New(*sv->store, {.Version = "fuzz"});
  if (!srv) std::abort();
  sv->server = std::move(*srv);
  detail::Limits limits = detail::kLimits;
  limits.handshake = std::chrono::seconds(1);
  limits.linger = std::chrono::milliseconds(10);
  // A session whose answers wait for a reader longer than this is ended:
  // the harness reads all the time, so only a hanging server outlives it.
  limits.silence = std::chrono::seconds(1);
  sv->server->state().SetLimits(limits);
  return sv;
}

// Serves one connection whose client sends bytes and then closes its side;
// the count of bytes the server answered.
inline std::size_t ServeBytes(Server& server, std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread serving([&] { (void)server.ServeConn(Context(), SocketConn(fds[1]), false); });
  std::thread writing([&] {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::send(fds[0], p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;  // a signal (libFuzzer's alarm) came
      if (n <= 0) break;                       // the server ended the connection
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
  });
  char buf[65536];
  std::size_t answered = 0;
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answered += static_cast<std::size_t>(n);
  }
  writing.join();
  serving.join();
  ::close(fds[0]);
  return answered;
}

}  // namespace quernhold::server::fuzz
