// Fuzzes the client's intake while callers take turns at reading it: the
// input is what a server sends on one connection, in the form
// client_intake_fuzz reads, but it arrives over a Unix socket pair, so that
// the callers waiting for their answers read the frames themselves (one
// with a read that waits, the others polling under a context that can end)
// and the receive thread reads once they stop. Whatever the bytes, every
// call returns, the connection ends cleanly, and nothing leaks.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/wire/frame.h"

namespace {

namespace client = quernhold::server::internal::client;
namespace wire = quernhold::server::wire;
using quernhold::Context;
using quernhold::Result;

void WriteAll(int fd, std::string_view bytes) {
  // Odd-sized pieces, so that frames straddle the client's reads.
  for (std::size_t piece = 7; !bytes.empty(); piece = piece * 3 % 1000 + 1) {
    const ssize_t n = ::send(fd, bytes.data(), std::min(piece, bytes.size()), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t first = in.size();
  if (in.size() >= wire::kHeaderSize) first = std::min(wire::kHeaderSize + wire::ParseHeader(in).Length, in.size());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int server = fds[1];
  // The server's end: drops what the client writes, sends the answer to the
  // HELLO, then the rest once the streams are open, then its end.
  std::thread drain([server] {
    char buf[4096];
    while (::read(server, buf, sizeof buf) > 0) {
    }
  });
  std::promise<void> opened;
  std::thread feed([&, server] {
    WriteAll(server, in.substr(0, first));
    // Without a whole first frame the handshake waits for the end.
    if (first < in.size()) {
      opened.get_future().wait();
      WriteAll(server, in.substr(first));
    }
    ::shutdown(server, SHUT_WR);
  });
  {
    Result<client::Conn> conn = client::New(Context(), client::SocketStream(fds[0]), {});
    std::vector<client::Stream> streams;
    if (conn) {
      for (int i = 0; i < 3; i++) {
        // Empty bodies: a take of no credit never waits.
        Result<client::Stream> s = conn->OpenBody(Context(), 0x0001, "", i < 2);
        if (s) streams.push_back(std::move(*s));
      }
    }
    opened.set_value();
    auto [polling, cancel] = quernhold::WithCancel(Context());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < streams.size(); i++) {
      callers.emplace_back([&s = streams[i], ctx = i == 0 ? Context() : polling, i] {
        if (i == 2) (void)s.Send(ctx, "", true);  // may wait on credit: the input's end frees it
        if (!s.Response(ctx)) return;
        for (int n = 0; n < 1000; n++) {
          Result<client::Chunk> c = s.Next(ctx);
          if (!c || c->last) break;
        }
      });
    }
    for (std::thread& t : callers) t.join();
    if (conn) {
      conn->Done().Wait();
      (void)conn->Close();
    }
    cancel({});
  }
  feed.join();
  ::shutdown(server, SHUT_RDWR);
  drain.join();
  ::close(server);
  return 0;
}
