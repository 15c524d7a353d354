// A scripted server for the client's tests: the far end of a real socket,
// speaking frames through the wire package, so that a test can play any
// server, a well-behaved one or a hostile one.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/server/internal/client/byte_stream.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/frame_reader.h"
#include "quernhold/server/wire/handshake.h"

namespace quernhold::server::internal::client::testing {

// What a test server welcomes with unless told otherwise.
inline wire::Welcome TestWelcome() {
  return wire::Welcome{.Protocol = 1,
                       .Server = "test-server",
                       .Instance = std::string(16, 'i'),
                       .Capability = "admin",
                       .MaxBody = 1 << 20,
                       .InFlight = 256,
                       .ConnectionCredit = 8 << 20,
                       .StreamCredit = 2 << 20,
                       .Engines = {"kv"},
                       .Now = 1700000000000,
                       .Proof = std::nullopt};
}

// One frame as the peer read it.
struct Frame {
  wire::Header header;
  std::string body;
};

class Peer {
 public:
  // Speaks over stream (a socket's far end, or a TLS session).
  explicit Peer(std::unique_ptr<ByteStream> stream)
      : stream_(std::move(stream)), reader_(*stream_, 128 << 20) {}

  // Reads the next frame; a header the reader refuses, or the end of the
  // stream, fails the test and gives a frame of kind 0.
  Frame Read() {
    Frame f;
    Result<wire::Header> h = reader_.Header();
    if (!h) {
      ADD_FAILURE() << "peer: " << h.error().Text();
      return f;
    }
    f.header = *h;
    Result<std::string_view> b = reader_.Body(f.body);
    if (!b) ADD_FAILURE() << "peer: " << b.error().Text();
    return f;
  }

  // Reads the next frame; none once the stream ends or fails.
  std::optional<Frame> ReadOrEnd() {
    Result<wire::Header> h = reader_.Header();
    if (!h) return std::nullopt;
    Frame f{.header = *h, .body = {}};
    if (Result<std::string_view> b = reader_.Body(f.body); !b) return std::nullopt;
    return f;
  }

  // Reads until the end, keeping the frames in `skipped`; the error that
  // ended reading: ErrEOF once the client closed its side.
  Error ReadEnd() {
    for (;;) {
      Result<wire::Header> h = reader_.Header();
      if (!h) return h.error();
      Frame f{.header = *h, .body = {}};
      if (Result<std::string_view> b = reader_.Body(f.body); !b) return b.error();
      skipped.push_back(std::move(f));
    }
  }
  std::vector<Frame> skipped;

  void Write(wire::Kind kind, wire::Flags flags, std::uint32_t stream, std::string_view body) {
    std::string frame;
    wire::AppendFrame(frame, {.Kind = kind, .Flags = flags, .Stream = stream}, body);
    WriteRaw(frame);
  }
  template <class M>
  void WriteMessage(wire::Kind kind, wire::Flags flags, std::uint32_t stream, const M& m) {
    std::string body;
    m.Append(body);
    Write(kind, flags, stream, body);
  }
  void WriteRaw(std::string_view bytes) {
    if (Error err = stream_->Write(bytes)) ADD_FAILURE() << "peer: " << err.Text();
  }

  // Reads the HELLO and answers with the WELCOME; returns the HELLO.
  wire::Hello Handshake(const wire::Welcome& w = TestWelcome()) {
    Frame f = Read();
    EXPECT_EQ(f.header.Kind, wire::Kind::Hello);
    wire::Hello hello;
    EXPECT_TRUE(hello.Decode(f.body).ok());
    WriteMessage(wire::Kind::Welcome, 0, 0, w);
    return hello;
  }

  // Answers stream with one RESPONSE carrying END.
  void Answer(std::uint32_t stream, std::string_view body) { Write(wire::Kind::Response, wire::kEnd, stream, body); }
  void Fail(std::uint32_t stream, const wire::Error& e) {
    WriteMessage(wire::Kind::Response, wire::kEnd | wire::kError, stream, e);
  }

  void Close() { (void)stream_->Close(); }
  ByteStream& stream() { return *stream_; }

 private:
  std::unique_ptr<ByteStream> stream_;
  wire::Reader reader_;
};

// A connected pair of Unix sockets: the client's end and the peer's.
inline std::pair<int, int> SocketPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

// Runs a scripted server on a thread of its own, on the far end of a socket
// pair whose near end the test connects through.
class Script {
 public:
  explicit Script(std::function<void(Peer&)> fn) {
    auto [client, server] = SocketPair();
    client_fd_ = client;
    thread_ = std::thread([server, fn = std::move(fn)] {
      Peer p(SocketStream(server));
      fn(p);
    });
  }
  ~Script() { thread_.join(); }

  // The client's end, handed over once.
  std::unique_ptr<ByteStream> ClientEnd() { return SocketStream(std::exchange(client_fd_, -1)); }

  Conn Connect(wire::Hello hello = {}) {
    Result<Conn> c = New(Context(), ClientEnd(), std::move(hello));
    if (!c) ADD_FAILURE() << c.error().Text();
    return c ? std::move(*c) : Conn();
  }

 private:
  int client_fd_ = -1;
  std::thread thread_;
};

// Waits for a future the peer fulfils, bounded so that a fault fails the
// test instead of hanging it.
template <class T>
T Await(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return f.get();
}

}  // namespace quernhold::server::internal::client::testing
