// The server's frame intake on hostile bytes: every input is what one client
// sends on a fresh local connection (then it closes its side); the server
// reads it through a real socket pair, answers what it answers, and must end
// the session cleanly, whatever the bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "quernhold/server/server.h"
#include "quernhold/server/server_state.h"
#include "quernhold/store.h"

namespace {

using namespace quernhold;

struct Served {
  std::unique_ptr<Store> store;
  std::unique_ptr<server::Server> server;
};

Served& Serving() {
  static Served* s = [] {
    auto* sv = new Served;
    char dir[] = "/tmp/quernhold-intake-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    auto store = Open(Context(), dir);
    if (!store) std::abort();
    sv->store = std::move(*store);
    auto srv = server::Server::New(*sv->store, {.Version = "fuzz"});
    if (!srv) std::abort();
    sv->server = std::move(*srv);
    server::detail::Limits limits = server::detail::kLimits;
    limits.handshake = std::chrono::seconds(1);
    limits.linger = std::chrono::milliseconds(10);
    sv->server->state().SetLimits(limits);
    return sv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Served& s = Serving();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread serving([&] { (void)s.server->ServeConn(Context(), server::SocketConn(fds[1]), false); });
  std::thread writing([&] {
    const char* p = reinterpret_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
      const ssize_t n = ::send(fds[0], p, left, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server ended the connection
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
  });
  char buf[65536];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  writing.join();
  serving.join();
  ::close(fds[0]);
  return 0;
}
