// What the server's tests share: a raw peer that speaks frames over a real
// socket (the hostile client as well as the polite one), and a fixture that
// serves a store on a Unix socket and a TCP port.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/log.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/server/call.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/server.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/store.h"

namespace quernhold::server::testing {

using namespace std::chrono_literals;
using detail::Handler;
namespace testutil = ::quernhold::internal::testutil;
namespace encoding = ::quernhold::internal::encoding;

struct Frame {
  wire::Header h;
  std::string body;

  // The body as a wire Error (frames with ERROR, GOAWAY's code and message).
  wire::Error AsError() const {
    wire::Error e;
    if (h.Kind == wire::Kind::GoAway) {
      wire::GoAway g;
      EXPECT_FALSE(g.Decode(body));
      return g.AsError();
    }
    EXPECT_FALSE(e.Decode(body)) << "not an Error body";
    return e;
  }
};

// Whether a frame answers a stream (a RESPONSE or a DATA).
inline bool IsAnswer(const Frame& f) { return f.h.Kind == wire::Kind::Response || f.h.Kind == wire::Kind::Data; }

// Frames a reader takes by stream, whatever their order on the connection:
// the answers to pipelined requests come as they finish, not as they were
// sent, so a frame of another stream read on the way to the one asked for
// is kept for its own stream's reader.
class ByStream {
 public:
  // takes: whether a frame is one a stream's reader asks for (the others
  // are dropped).
  explicit ByStream(bool (*takes)(const Frame&)) : takes_(takes) {}

  // The next frame that stream's reader takes: one kept for it, or else
  // the first of its own from read(), those of other streams kept on the
  // way; none once read() gives none.
  template <class Read>
  std::optional<Frame> Next(std::uint32_t stream, Read&& read) {
    if (auto it = kept_.find(stream); it != kept_.end()) {
      Frame f = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) kept_.erase(it);
      return f;
    }
    for (;;) {
      std::optional<Frame> f = read();
      if (!f) return f;
      if (!takes_(*f)) continue;
      if (f->h.Stream == stream) return f;
      kept_[f->h.Stream].push_back(std::move(*f));
    }
  }

 private:
  bool (*takes_)(const Frame&);
  std::map<std::uint32_t, std::deque<Frame>> kept_;
};

// A peer over a connected socket that reads and writes whole frames. Every
// read gives up after `patience`, so a test that waits for a frame that never
// comes fails instead of hanging.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), answers_(std::move(o.answers_)) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }

  static Peer Unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    return Peer(fd);
  }

  // host:port of an IPv4 loopback listener ("tcp://127.0.0.1:NNN" works too).
  static Peer TCP(std::string addr) {
    if (auto at = addr.find("://"); at != std::string::npos) addr = addr.substr(at + 3);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, addr.substr(0, addr.rfind(':')).c_str(), &sa.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Peer(fd);
  }

  int fd() const { return fd_; }

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server has gone; the next read says so
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void Send(const wire::Header& h, std::string_view body = {}) {
    std::string f;
    wire::AppendFrame(f, h, body);
    SendRaw(f);
  }
  template <class M>
  void Request(wire::Method method, std::uint32_t stream, const M& m, bool end = true) {
    std::string body;
    m.Append(body);
    Send({.Kind = wire::Kind::Request, .Flags = end ? wire::kEnd : wire::Flags{0}, .Method = method, .Stream = stream},
         body);
  }
  void Data(std::uint32_t stream, std::string_view body, bool end) {
    Send({.Kind = wire::Kind::Data, .Flags = end ? wire::kEnd : wire::Flags{0}, .Stream = stream}, body);
  }
  void Credit(std::uint32_t stream, std::uint32_t n) {
    std::string f;
    wire::AppendCredit(f, stream, n);
    SendRaw(f);
  }
  void Cancel(std::uint32_t stream) { Send({.Kind = wire::Kind::Cancel, .Stream = stream}); }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next frame, or none when the connection ended (or patience ran out:
  // then *timed_out is set).
  std::optional<Frame> Read(std::chrono::milliseconds patience = 10s, bool* timed_out = nullptr) {
    if (timed_out) *timed_out = false;
    if (!Fill(wire::kHeaderSize, patience, timed_out)) return std::nullopt;
    Frame f;
    f.h = wire::ParseHeader(std::string_view(buf_).substr(0, wire::kHeaderSize));
    if (!Fill(wire::kHeaderSize + f.h.Length, patience, timed_out)) return std::nullopt;
    f.body = buf_.substr(wire::kHeaderSize, f.h.Length);
    buf_.erase(0, wire::kHeaderSize + f.h.Length);
    return f;
  }
  // Frames until one of this kind comes (skipping PINGs, CREDITs, ...).
  std::optional<Frame> ReadKind(wire::Kind kind, std::chrono::milliseconds patience = 10s) {
    for (;;) {
      auto f = Read(patience);
      if (!f || f->h.Kind == kind) return f;
    }
  }
  // The next answer frame of one stream, whatever came before it: frames
  // of other streams read on the way wait for their own ReadStream (not
  // for Read), frames of no stream are dropped.
  std::optional<Frame> ReadStream(std::uint32_t stream, std::chrono::milliseconds patience = 10s) {
    return answers_.Next(stream, [&] { return Read(patience); });
  }
  // Whether the server has closed the connection (reads to its end within
  // patience, dropping frames).
  bool Closed(std::chrono::milliseconds patience = 10s) {
    for (;;) {
      bool timed_out = false;
      if (!Read(patience, &timed_out)) return !timed_out;
    }
  }

  // Sends HELLO, returns WELCOME's body decoded, or the GOAWAY as an error.
  Result<wire::Welcome> Hello(wire::Hello hello = {}) {
    if (hello.Protocol == 0) hello.Protocol = 1;
    if (hello.Client.empty()) hello.Client = "test peer";
    std::string body;
    hello.Append(body);
    Send({.Kind = wire::Kind::Hello}, body);
    auto f = Read();
    if (!f) return Fail(Error::New("the connection ended before WELCOME"));
    if (f->h.Kind == wire::Kind::GoAway) return Fail(f->AsError().ToError());
    EXPECT_EQ(f->h.Kind, wire::Kind::Welcome);
    wire::Welcome w;
    EXPECT_FALSE(w.Decode(f->body));
    return w;
  }

 private:
  bool Fill(std::size_t n, std::chrono::milliseconds patience, bool* timed_out) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (buf_.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        if (timed_out) *timed_out = true;
        return false;
      }
      char tmp[64 * 1024];
      const ssize_t r = ::read(fd_, tmp, sizeof tmp);
      if (r <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(r));
    }
    return true;
  }

  int fd_;
  std::string buf_;
  ByStream answers_{&IsAnswer};
};

// A peer speaking frames through TLS over a TCP peer, trusting the
// certificate in ca_file.
class TLSPeer {
 public:
  TLSPeer(Peer tcp, const std::string& ca_file) : tcp_(std::move(tcp)) {
    // OpenSSL writes through the socket with write(2), which raises SIGPIPE
    // once the server has closed its end: a test ends a peer that way.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tcp_.fd());
    ok_ = SSL_connect(ssl_) == 1;
  }
  TLSPeer(const TLSPeer&) = delete;
  TLSPeer& operator=(const TLSPeer&) = delete;
  ~TLSPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  bool ok() const { return ok_; }  // the handshake succeeded
  int fd() const { return tcp_.fd(); }

  // Whether every byte was written: a server that has ended the connection
  // refuses the write, and the next read says so.
  bool SendRaw(std::string_view bytes) {
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size())) return true;
    ERR_clear_error();
    return false;
  }
  bool Send(const wire::Header& h, std::string_view body = {}) {
    std::string f;
    wire::AppendFrame(f, h, body);
    return SendRaw(f);
  }
  // The next frame, or none once the connection ends (or the socket's own
  // receive timeout passes).
  std::optional<Frame> Read() {
    while (buf_.size() < wire::kHeaderSize || buf_.size() < wire::kHeaderSize + wire::ParseHeader(buf_).Length) {
      char tmp[16384];
      const int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    Frame f;
    f.h = wire::ParseHeader(buf_);
    f.body = buf_.substr(wire::kHeaderSize, f.h.Length);
    buf_.erase(0, wire::kHeaderSize + f.h.Length);
    return f;
  }

 private:
  Peer tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buf_;
};

// A store served on a Unix socket (local) and a loopback TCP port (remote).
// Times are short so that tests of timers run in milliseconds; a test changes
// limits_ or options_ before Start.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_.handshake = 2s;
    limits_.silence = 10s;
    limits_.linger = 200ms;
    auto s = ::quernhold::Open(Context(), dir_.Join("store"), {.Logger = Logger(log_)});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = std::move(*s);
  }

  void TearDown() override {
    Stop();
    if (store_) {
      EXPECT_FALSE(store_->Close(Context()));
    }
  }

  void Start() {
    auto srv = Server::New(*store_, options_);
    ASSERT_TRUE(srv.has_value());
    server_ = std::move(*srv);
    server_->state().SetLimits(limits_);
    for (auto [m, h] : handlers_) server_->state().MutableMethods().Set(m, h);
    local_path_ = dir_.Join("s.sock");
    ::unlink(local_path_.c_str());  // left by a server the test stopped
    auto local = Listen(Context(), "unix:" + local_path_);
    ASSERT_TRUE(local.has_value()) << local.error().Text();
    auto remote = Listen(Context(), "tcp:127.0.0.1:0");
    ASSERT_TRUE(remote.has_value()) << remote.error().Text();
    remote_addr_ = (*remote)->Addr();
    // A test over before a Serve began finds the server closing.
    for (auto l : {*local, *remote})
      serving_.emplace_back([this, l] {
        const Error err = server_->Serve(ctx_, l);
        EXPECT_TRUE(!err || err.SameAs(detail::errClosing)) << err.Text();
      });
  }

  void Stop() {
    if (server_) {
      auto [ctx, cancel] = WithTimeout(Context(), 5s);
      (void)server_->Close(ctx);  // a deadline passed is the test's own failing, told by its checks
    }
    serving_.clear();
    server_.reset();
  }

  // A method of the test's own: the handler in place of one of the table's,
  // from the next Start on.
  void Handle(wire::Method m, Handler h) { handlers_.emplace_back(m, h); }

  Peer Local() { return Peer::Unix(local_path_); }
  Peer Remote() { return Peer::TCP(remote_addr_); }
  // A local peer past its handshake.
  Peer Admin(wire::Hello hello = {}) {
    Peer p = Local();
    auto w = p.Hello(std::move(hello));
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return p;
  }

  testutil::TempDir dir_;
  std::shared_ptr<CaptureLogHandler> log_ = std::make_shared<CaptureLogHandler>();
  std::unique_ptr<Store> store_;
  Options options_;
  detail::Limits limits_;
  std::unique_ptr<Server> server_;
  Context ctx_;
  std::string local_path_, remote_addr_;
  std::vector<std::jthread> serving_;
  std::vector<std::pair<wire::Method, Handler>> handlers_;
};

// 32 random bytes in unpadded base64url: a token.
inline std::string NewToken(unsigned seed) {
  return encoding::Base64URLEncode(testutil::RandomBytes(32, seed));
}

}  // namespace quernhold::server::testing
