// Reaching a server: endpoints over Unix sockets, TCP and TLS, and the
// shared server found through a store directory's SERVE file with its proof.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <future>
#include <thread>

#include "quernhold/base/format.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/internal/client/test_peer.h"
#include "quernhold/server/internal/client/test_tls.h"
#include "quernhold/server/internal/pipe/pipe.h"
#include "quernhold/server/reach/reach.h"
#include "quernhold/server/wire/published.h"

namespace quernhold::server::internal::client {
namespace {

using quernhold::internal::testutil::TempDir;
using testing::Frame;
using testing::Peer;
using testing::TestWelcome;

// A listening socket whose one connection a scripted server takes on its own
// thread.
class Listening {
 public:
  // A Unix socket at path, or TCP on 127.0.0.1 with a port of the system's.
  static Listening Unix(const std::string& path) {
    Listening l;
    l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(l.fd_, 4), 0);
    return l;
  }
  static Listening Tcp() {
    Listening l;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(l.fd_, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    l.port_ = ntohs(sa.sin_port);
    return l;
  }
  Listening(Listening&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  ~Listening() {
    // A connection that never came ends the wait for it: the test failed.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  int port() const { return port_; }
  std::string TcpAddress() const { return Sprintf("127.0.0.1:%d", port_); }

  // Accepts one connection and runs fn over the accepted socket.
  void Serve(std::function<void(int)> fn) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(c, 0);
      fn(c);
    });
  }
  // The same with a scripted server over the plain socket.
  void Script(std::function<void(Peer&)> fn) {
    Serve([fn = std::move(fn)](int c) {
      Peer p(SocketStream(c));
      fn(p);
    });
  }

 private:
  Listening() = default;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void Answering(Peer& p) {
  p.Handshake();
  Frame f = p.Read();
  p.Answer(f.header.Stream, "pong");
  (void)p.ReadEnd();
}

Error CallOnce(Result<Conn> c) {
  if (!c) return c.error();
  Result<std::string> r = c->CallBody(Context(), 1, "");
  if (!r) return r.error();
  if (*r != "pong") return Errorf("answer %q", *r);
  return c->Close();
}

// The spellings of an endpoint that reach the same server, and a socket
// whose folder was moved so deep since the bind that its path is past what
// a socket address holds.
TEST(Dial, EndpointsOverUnixAndTcp) {
  TempDir dir;
  const std::string path = dir.Join("s.sock");
  const std::string near = dir.Join("near"), far = dir.Join(std::string(120, 'f'));
  ASSERT_EQ(::mkdir(near.c_str(), 0700), 0);
  const struct {
    std::string bound, endpoint;  // the socket's folder is moved from near to far between the two
  } cases[] = {
      {path, "unix:" + path},
      {path, "unix://" + path},
      {near + "/s.sock", "unix://" + far + "/s.sock"},
  };
  for (const auto& [bound, endpoint] : cases) {
    SCOPED_TRACE(endpoint);
    Listening l = Listening::Unix(bound);
    if (bound.starts_with(near + "/")) {
      ASSERT_EQ(::rename(near.c_str(), far.c_str()), 0);
    }
    l.Script(Answering);
    const Error called = CallOnce(Dial(Context(), endpoint, {}));
    EXPECT_FALSE(called) << called.Text();
    ::unlink(path.c_str());
  }
  for (const char* form : {"tcp://%s", "tcp:%s"}) {
    Listening l = Listening::Tcp();
    const std::string endpoint = Sprintf(form, l.TcpAddress());
    SCOPED_TRACE(endpoint);
    l.Script(Answering);
    EXPECT_TRUE(CallOnce(Dial(Context(), endpoint, {})).ok());
  }
}

TEST(Dial, Refusals) {
  TempDir dir;
  struct Case {
    std::string endpoint;
    std::string want;
  };
  const Case cases[] = {
      {"tls://127.0.0.1:1", "client: no transport \"tls\""},  // no TLS options given
      {"TCP:127.0.0.1:1", "client: no transport \"TCP\""},
      {"localhost", "client: no transport \"localhost\""},
      {"pipe:\\\\.\\pipe\\q", "named pipes are Windows'"},
      {"unix:" + dir.Join("none.sock"), "dial unix " + dir.Join("none.sock") + ": connect: no such file or directory"},
      // Past what a socket address holds, and reached through a folder that is not there.
      {"unix:" + dir.Join(std::string(120, 'm')) + "/s.sock",
       "dial unix " + dir.Join(std::string(120, 'm')) + "/s.sock: open " + dir.Join(std::string(120, 'm')) +
           ": no such file or directory"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    Result<Conn> c = Dial(Context(), tc.endpoint, {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.want);
  }
  Result<Conn> piped = Dial(Context(), "pipe:x", {});
  EXPECT_TRUE(Is(piped.error(), pipe::ErrNamedPipes));
}

TEST(Dial, AnEndedContextEndsTheDial) {
  TempDir dir;
  Listening l = Listening::Unix(dir.Join("s.sock"));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  Result<Conn> c = Dial(ctx, "unix:" + dir.Join("s.sock"), {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

// Every descriptor the client opens is closed in children that a program
// starts: a connection's socket, and the events its waits use.
TEST(Dial, EveryDescriptorIsCloseOnExec) {
  // Only descriptors opened here: the test's own parent may hand some down.
  auto open_now = [] {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
  };
  const std::set<int> before = open_now();
  TempDir dir;
  Listening unix_l = Listening::Unix(dir.Join("s.sock"));
  Listening tcp_l = Listening::Tcp();
  std::promise<void> checked;
  std::shared_future<void> done = checked.get_future().share();
  auto hold = [done](Peer& p) {
    p.Handshake();
    done.wait();
  };
  unix_l.Script(hold);
  tcp_l.Script(hold);
  Result<Conn> a = Dial(Context(), "unix:" + dir.Join("s.sock"), {});
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
  Result<Conn> b = Dial(ctx, "tcp:" + tcp_l.TcpAddress(), {});
  ASSERT_TRUE(a && b);
  for (int fd : open_now()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, closed by now
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  checked.set_value();
}

// TLS with a certificate the test makes: the client checks the server's
// certificate against the one it trusts, and then speaks frames through it.
TEST(Dial, Tls) {
  TempDir dir;
  const testing::TestCert cert = testing::MakeCert(dir.path());
  Listening l = Listening::Tcp();
  l.Serve([&](int fd) {
    testing::TlsServerEnd tls(fd, cert);
    ASSERT_TRUE(tls.ok());
    // Peer takes a stream it owns; lend it this one.
    struct Lent final : ByteStream {
      explicit Lent(ByteStream& s) : s(s) {}
      Result<std::size_t> Read(std::span<char> b) override { return s.Read(b); }
      Error Write(std::string_view d) override { return s.Write(d); }
      Error Close() override { return s.Close(); }
      bool ClosesOneWay() const noexcept override { return false; }
      Error CloseWrite() override { return s.CloseWrite(); }
      ByteStream& s;
    };
    Peer p(std::make_unique<Lent>(tls));
    Answering(p);
  });
  const TlsOptions trust{.ca_file = cert.cert_file, .server_name = {}};
  EXPECT_TRUE(CallOnce(Dial(Context(), "tls://" + l.TcpAddress(), {}, &trust)).ok());
}

TEST(Dial, TlsRefusesACertificateItDoesNotTrust) {
  TempDir dir;
  const testing::TestCert cert = testing::MakeCert(dir.path());
  const testing::TestCert other = testing::MakeCert(dir.path(), "other");
  Listening l = Listening::Tcp();
  l.Serve([&](int fd) { testing::TlsServerEnd tls(fd, cert); });
  const TlsOptions trust{.ca_file = other.cert_file, .server_name = {}};
  Result<Conn> c = Dial(Context(), "tls://" + l.TcpAddress(), {}, &trust);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("certificate"), std::string::npos) << c.error().Text();
}

// ---- Found

class FoundTest : public ::testing::Test {
 protected:
  FoundTest() { ::mkdir(dir_.Join("server").c_str(), 0700); }

  void WriteServe(const std::string& text) { std::ofstream(dir_.Join("server/SERVE")) << text; }

  // A SERVE naming a Unix socket of the test, with this secret.
  wire::Published Record(const std::string& secret) {
    wire::Published p;
    p.Protocol = 1;
    p.Server = "test";
    p.PID = 1;
    p.Secret = quernhold::internal::encoding::Base64URLEncode(secret);
    p.Endpoints = {"unix:" + dir_.Join("s.sock")};
    return p;
  }

  // Serves one connection that proves the challenge with `secret`.
  Listening Prover(const std::string& secret, std::promise<Error>* end = nullptr) {
    Listening l = Listening::Unix(dir_.Join("s.sock"));
    l.Script([secret, end](Peer& p) {
      Frame f = p.Read();
      wire::Hello hello;
      EXPECT_TRUE(hello.Decode(f.body).ok());
      EXPECT_EQ(hello.Challenge.value_or("").size(), wire::kChallengeSize);
      wire::Welcome w = TestWelcome();
      w.Proof = wire::Prove(secret, hello.Challenge.value_or(""));
      p.WriteMessage(wire::Kind::Welcome, 0, 0, w);
      const Error e = p.ReadEnd();
      if (end) end->set_value(e);
    });
    return l;
  }

  TempDir dir_;
};

TEST_F(FoundTest, TheServerProvesItReadServe) {
  const std::string secret(32, 's');
  WriteServe(Record(secret).JSON());
  Listening l = Prover(secret);
  Result<Conn> c = Found(Context(), dir_.path(), {});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->Close().ok());
}

// A directory named through a symbolic link and "..": the SERVE read is
// that of the directory the system names, not of the one a lexical clean
// of the name points at.
TEST_F(FoundTest, ReadsTheServeOfTheDirectoryTheSystemNames) {
  wire::Published none = Record(std::string(32, 's'));
  none.Endpoints.clear();  // read, it says so
  WriteServe(none.JSON());
  ASSERT_EQ(::mkdir(dir_.Join("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.Join("real/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir_.Join("real/sub").c_str(), dir_.Join("link").c_str()), 0);
  Result<Conn> c = Found(Context(), dir_.Join("link") + "/../..", {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "client: SERVE names no endpoint");
}

// A server that cannot prove the secret, or a SERVE whose secret is no
// 32-byte key, gives ErrUnproven, with the connection closed.
TEST_F(FoundTest, UnprovenServers) {
  struct Case {
    const char* name;
    std::string published_secret;  // raw bytes, before encoding
    std::string server_secret;
  };
  const Case cases[] = {
      {"another secret", std::string(32, 's'), std::string(32, 't')},
      {"secret too short", std::string(31, 's'), std::string(31, 's')},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteServe(Record(tc.published_secret).JSON());
    std::promise<Error> end;
    auto ended = end.get_future();
    {
      Listening l = Prover(tc.server_secret, &end);
      Result<Conn> c = Found(Context(), dir_.path(), {});
      ASSERT_FALSE(c);
      EXPECT_TRUE(Is(c.error(), ErrUnproven));
      EXPECT_TRUE(Is(c.error(), reach::ErrUnproven));
      EXPECT_EQ(c.error().Text(), "client: the endpoint SERVE names cannot prove it read SERVE");
      // Closed before Found returned: the server reads its end.
      EXPECT_TRUE(Is(ended.get(), ErrEOF));
    }
    ::unlink(dir_.Join("s.sock").c_str());
  }
}

TEST_F(FoundTest, ServeFaults) {
  Result<Conn> missing = Found(Context(), dir_.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), quernhold::internal::files::ErrNotExist)) << missing.error().Text();

  WriteServe("{not json");
  Result<Conn> garbled = Found(Context(), dir_.path(), {});
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Text().starts_with("client: SERVE: ")) << garbled.error().Text();

  wire::Published none = Record(std::string(32, 's'));
  none.Endpoints.clear();
  WriteServe(none.JSON());
  Result<Conn> nowhere = Found(Context(), dir_.path(), {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Text(), "client: SERVE names no endpoint");
}

}  // namespace
}  // namespace quernhold::server::internal::client
