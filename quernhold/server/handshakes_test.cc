// Connections that never prove themselves, through real sockets: a crowd of
// silent connections, renewed all the time, on a TCP port, a TLS port and
// the local socket, and a crowd that stops in its TLS handshake, while a
// client that says HELLO promptly dials again and again. The client is
// served every time; a stalled TLS handshake gives way before peers that
// have spoken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/base/scope_guard.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/internal/client/test_tls.h"
#include "quernhold/server/test_handlers.h"
#include "quernhold/server/test_peer.h"
#include "quernhold/server/tls.h"
#include "quernhold/server/tokens.h"

namespace quernhold::server::testing {
namespace {

namespace client = ::quernhold::server::internal::client;

// A connected socket to a TCP port on 127.0.0.1 or to a Unix socket path,
// or -1; it sends nothing.
int Connect(const std::string& tcp_port, const std::string& unix_path) {
  if (!unix_path.empty()) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, unix_path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    ::close(fd);
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(tcp_port)));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  ::close(fd);
  return -1;
}

// Lets this process hold as many descriptors as its hard limit allows; the
// count it may then use.
rlim_t RaiseDescriptors() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  ::getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// The first flight of a TLS client: its ClientHello, the same bytes for
// every connection that sends it.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants the server's answer
  std::string hello(BIO_ctrl_pending(out), '\0');
  hello.resize(static_cast<std::size_t>(std::max(0, BIO_read(out, hello.data(), static_cast<int>(hello.size())))));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

// Whether the server has closed its end of fd within d (what it sent
// before is read and dropped).
bool ClosedWithin(int fd, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
}

class Handshakes : public ServerFixture {};

TEST_F(Handshakes, SilentConnectionsRenewedAllTheTimeNeverKeepAPromptClientOut) {
  // Each silent connection holds two descriptors in this process (its end
  // and the server's); the client and the server need some more.
  const rlim_t fds = RaiseDescriptors();
  const int silent = static_cast<int>(std::min<rlim_t>(2000, (fds - 500) / 2));
  ASSERT_GE(silent, 600) << "too few descriptors for a crowd: " << fds;

  options_.Tokens = *ParseTokens("data " + NewToken(1));
  // Long enough that the crowd stays connected until it is renewed.
  limits_.handshake = 30s;
  Handle(kEcho, &Echo);
  Start();
  const auto cert = client::testing::MakeCert(dir_.path());
  auto config = TLSConfig::Load(cert.cert_file, cert.key_file);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  auto tls = Listen(Context(), "tls:127.0.0.1:0", *config);
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  const std::string tls_addr = (*tls)->Addr();
  serving_.emplace_back([this, l = *tls] { (void)server_->Serve(ctx_, l); });  // ends with the server's Close
  const client::TlsOptions trust{.ca_file = cert.cert_file, .server_name = {}};
  auto port = [](const std::string& addr) { return addr.substr(addr.rfind(':') + 1); };

  struct Case {
    const char* name;
    std::string endpoint;  // what the client dials
    std::string tcp_port, unix_path;
    const client::TlsOptions* tls;
    std::string token;
    std::string first;  // what each of the crowd sends, then nothing more
    int crowd;
  };
  const Case cases[] = {
      {"tcp", remote_addr_, port(remote_addr_), "", nullptr, NewToken(1), "", silent},
      {"tls", tls_addr, port(tls_addr), "", &trust, NewToken(1), "", silent},
      {"unix", "unix:" + local_path_, "", local_path_, nullptr, "", "", silent},
      // Each makes the server work out its TLS answer, then stalls.
      {"tls, half-open", tls_addr, port(tls_addr), "", &trust, NewToken(1), ClientHello(), 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The crowd: made at some 400 connections a second, then each closed
    // and made anew, one after another without end, 100 a second (as many
    // as a sanitized server, slow on a loaded machine, surely takes in).
    // Once the places for handshakes are full, each new one takes the
    // place of a silent (or stalled) one.
    std::vector<int> crowd(static_cast<std::size_t>(c.crowd), -1);
    std::atomic<bool> stop{false}, full{false};
    std::atomic<std::int64_t> renewed{0};
    auto join = [&] {
      const int fd = Connect(c.tcp_port, c.unix_path);
      if (fd >= 0 && !c.first.empty()) (void)::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL);
      return fd;
    };
    std::jthread renewing([&] {
      for (std::size_t i = 0; i < crowd.size() && !stop.load(); i++) {
        crowd[i] = join();
        if (i % 40 == 39) std::this_thread::sleep_for(100ms);
      }
      full = true;
      for (std::size_t i = 0; !stop.load(); i = (i + 1) % crowd.size()) {
        if (crowd[i] >= 0) ::close(crowd[i]);
        crowd[i] = join();
        renewed++;
        if (i % 10 == 9) std::this_thread::sleep_for(100ms);
      }
    });
    ScopeExit stopping([&] { stop = true; });  // before the join, also when a check below fails
    while (!full.load()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);

    std::chrono::steady_clock::duration slowest{};
    for (int k = 0; k < 20; k++) {
      const auto begun = std::chrono::steady_clock::now();
      // A bound far past the second a prompt client needs: the fault this
      // catches is a client never served at all.
      auto [ctx, cancel] = WithTimeout(Context(), 10s);
      auto conn = client::Dial(ctx, c.endpoint, wire::Hello{.Client = "prompt", .Token = c.token}, c.tls);
      ASSERT_TRUE(conn.has_value()) << "dial " << k << ": " << conn.error().Text() << " after "
                                    << (std::chrono::steady_clock::now() - begun) / 1ms << " ms, "
                                    << renewed.load() << " connections of the crowd made, "
                                    << server_->state().Sessions().size() << " sessions";
      auto echo = conn->Call(ctx, kEcho, Raw{"served"});
      ASSERT_TRUE(echo.has_value()) << "call " << k << ": " << echo.error().Text();
      EXPECT_EQ(*echo, "served");
      slowest = std::max(slowest, std::chrono::steady_clock::now() - begun);
      (void)conn->Close();  // its end is the test's own
      std::this_thread::sleep_for(100ms);
    }
    stop = true;
    renewing.join();
    for (int fd : crowd)
      if (fd >= 0) ::close(fd);
    std::cout << c.name << ": " << renewed.load() << " connections of the crowd made; the slowest client was served in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  }
}

// At the bound, a connection stalled after its ClientHello gives way before
// older ones that have spoken: a TCP peer part way through its HELLO, and a
// TLS peer that completed its handshake. Both are then served.
TEST_F(Handshakes, AStalledTLSHandshakeGivesWayBeforePeersThatHaveSpoken) {
  options_.Tokens = *ParseTokens("data " + NewToken(1));
  limits_.handshake = 30s;
  limits_.remoteHandshakes = 3;
  Start();
  const auto cert = client::testing::MakeCert(dir_.path());
  auto config = TLSConfig::Load(cert.cert_file, cert.key_file);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  auto tls_listener = Listen(Context(), "tls:127.0.0.1:0", *config);
  ASSERT_TRUE(tls_listener.has_value()) << tls_listener.error().Text();
  const std::string tls_addr = (*tls_listener)->Addr();
  serving_.emplace_back([this, l = *tls_listener] { (void)server_->Serve(ctx_, l); });  // ends with the server's Close
  auto joined = [&](std::size_t n) {
    for (int i = 0; i < 1000 && server_->state().Sessions().size() < n; i++) std::this_thread::sleep_for(5ms);
    return server_->state().Sessions().size() == n;
  };
  // A ClientHello and nothing more, once the server has answered it.
  const std::string client_hello = ClientHello();
  auto stalled = [&] {
    const int fd = Connect(tls_addr.substr(tls_addr.rfind(':') + 1), "");
    EXPECT_GE(fd, 0);
    (void)::send(fd, client_hello.data(), client_hello.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "no answer to a ClientHello";
    return fd;
  };

  std::string hello_body;
  wire::Hello{.Protocol = 1, .Client = "slow", .Token = NewToken(1)}.Append(hello_body);
  std::string hello;
  wire::AppendFrame(hello, {.Kind = wire::Kind::Hello}, hello_body);
  Peer tcp = Remote();
  tcp.SendRaw(hello.substr(0, 5));
  ASSERT_TRUE(joined(1));
  TLSPeer tls(Peer::TCP(tls_addr), cert.cert_file);
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(joined(2));
  int last = stalled();
  ASSERT_TRUE(joined(3));
  // Each newer stalled one takes the place of the one before it.
  for (int i = 0; i < 3; i++) {
    const int next = stalled();
    EXPECT_TRUE(ClosedWithin(last, 5000ms)) << "round " << i << ": the stalled handshake still holds its place";
    ::close(last);
    last = next;
  }
  EXPECT_FALSE(ClosedWithin(tcp.fd(), 200ms)) << "a peer that spoke gave way";
  EXPECT_FALSE(ClosedWithin(tls.fd(), 200ms)) << "a peer past its TLS handshake gave way";
  tcp.SendRaw(hello.substr(5));
  auto welcome = tcp.Read();
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->h.Kind, wire::Kind::Welcome);
  ASSERT_TRUE(tls.Send({.Kind = wire::Kind::Hello}, hello_body));
  welcome = tls.Read();
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->h.Kind, wire::Kind::Welcome);
  ::close(last);
}

}  // namespace
}  // namespace quernhold::server::testing
