// The records and metrics methods on hostile request bodies: the first byte
// of an input picks one of the eleven methods, the rest is its REQUEST body
// (for lines, the text uploaded after a fixed stream name). Each input is
// one local connection that says HELLO, sends the request, reads every
// answer and closes; the handlers must answer or refuse, never fall over.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quernhold/server/server.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/store.h"

namespace {

using namespace quernhold;
namespace wire = quernhold::server::wire;

constexpr wire::Method kMethods[] = {0x0501, 0x0502, 0x0503, 0x0504, 0x0505, 0x0506,
                                     0x0601, 0x0602, 0x0603, 0x0604, 0x0605};
constexpr wire::Method kLines = 0x0504;
constexpr std::int64_t kNow = 1'700'000'000'000;  // the store's clock, Unix milliseconds

struct Served {
  std::unique_ptr<Store> store;
  std::unique_ptr<server::Server> server;
};

Served& Serving() {
  static Served* s = [] {
    auto* sv = new Served;
    char dir[] = "/tmp/quernhold-rm-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    // A fixed clock, so that seeds with times near it stay in the engines'
    // windows.
    auto store = Open(Context(), dir, {.Manual = true, .Clock = [] { return Time::UnixMilli(kNow); }});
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

// What the client sends: HELLO, then the request (and for lines the upload).
std::string Frames(wire::Method m, std::string_view body) {
  std::string out, hello;
  wire::Hello{.Protocol = 1, .Client = "fuzz"}.Append(hello);
  wire::AppendFrame(out, {.Kind = wire::Kind::Hello}, hello);
  if (m == kLines) {
    std::string stream;
    wire::RecordsStream{.Stream = "fuzz"}.Append(stream);
    wire::AppendFrame(out, {.Kind = wire::Kind::Request, .Method = m, .Stream = 1}, stream);
    wire::AppendFrame(out, {.Kind = wire::Kind::Data, .Flags = wire::kEnd, .Stream = 1}, body);
  } else {
    wire::AppendFrame(out, {.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = m, .Stream = 1}, body);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Served& s = Serving();
  const wire::Method m = kMethods[data[0] % std::size(kMethods)];
  const std::string bytes = Frames(m, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread serving([&] { (void)s.server->ServeConn(Context(), server::SocketConn(fds[1]), false); });
  std::thread writing([&] {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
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
