#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "quernhold/kv/kv_store.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/test_handlers.h"
#include "quernhold/server/test_peer.h"

namespace quernhold::server::testing {
namespace {

class ServerCore : public GatedFixture {
 protected:
  void StartWithHandlers() {
    for (auto [m, h] : {std::pair{kEcho, &Echo}, {kBlock, &Block}, {kWaitEnd, &WaitEnd}, {kOpenKV, &OpenKV}})
      Handle(m, h);
    Start();
  }
  // What a refused peer is told after its first frame.
  static wire::Error RefusedWith(Peer& p) {
    p.Send({.Kind = wire::Kind::Hello}, "\x80");
    auto f = p.Read();
    EXPECT_TRUE(f.has_value());
    if (!f) return {};
    EXPECT_EQ(f->h.Kind, wire::Kind::GoAway);
    return f->AsError();
  }};

TEST_F(ServerCore, LocalSessionsAreBoundedApartFromRemoteOnes) {
  options_.Tokens = *ParseTokens("data " + NewToken(1));
  StartWithHandlers();
  std::vector<Peer> held;
  for (int i = 0; i < 64; i++) held.push_back(Admin());
  Peer extra = Local();
  const wire::Error e = RefusedWith(extra);
  EXPECT_EQ(e.Code, "limit");
  EXPECT_EQ(e.Message, "too many connections: 64 connections of its kind already");
  EXPECT_TRUE(extra.Closed());
  Peer remote = Remote();
  EXPECT_TRUE(remote.Hello({.Token = NewToken(1)}).has_value()) << "a remote connection counts apart";
}

// Remote peers handshake in slots of their own: peers that show no token
// cannot take the slots of those that did, nor keep out one that shows its
// token: at the bound of handshakes the oldest silent one gives way.
TEST_F(ServerCore, HandshakingPeersCannotCrowdOutAuthenticatedOnes) {
  limits_.remoteSessions = 2;
  limits_.remoteHandshakes = 2;
  options_.Tokens = *ParseTokens("data " + NewToken(1));
  StartWithHandlers();
  Peer first = Remote();
  ASSERT_TRUE(first.Hello({.Token = NewToken(1)}).has_value());
  Peer silent1 = Remote();
  for (int i = 0; i < 500 && server_->state().Sessions().size() < 2; i++) std::this_thread::sleep_for(5ms);
  Peer silent2 = Remote();
  for (int i = 0; i < 500 && server_->state().Sessions().size() < 3; i++) std::this_thread::sleep_for(5ms);
  // A third handshake at once takes the place of the oldest, which is
  // closed without a word long before the handshake's time.
  Peer second = Remote();
  bool timed_out = false;
  EXPECT_FALSE(silent1.Read(1s, &timed_out).has_value());
  EXPECT_FALSE(timed_out) << "the oldest silent peer still holds its place";
  ASSERT_TRUE(second.Hello({.Token = NewToken(1)}).has_value());
  // Both authenticated slots are taken: a peer that shows its token is told so.
  Peer over = Remote();
  auto w = over.Hello({.Token = NewToken(1)});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(As<wire::Error>(w.error())->Code, "limit");
  EXPECT_EQ(As<wire::Error>(w.error())->Message, "too many connections: 2 connections of its kind already");
  // The authenticated sessions were never disturbed.
  first.Request(kEcho, 1, Raw{"first"});
  EXPECT_EQ(first.ReadStream(1)->body, "first");
}

// Handshakes stand in the order their connections arrived, not in the order
// their threads reach the server: a connection that arrived first and joins
// last is the oldest, and gives way itself, so a burst of late threads
// cannot push out a newer connection before its HELLO arrives.
TEST_F(ServerCore, HandshakesStandInTheOrderTheirConnectionsArrived) {
  limits_.remoteHandshakes = 2;
  limits_.handshake = 30s;
  StartWithHandlers();
  detail::ServerState& state = server_->state();
  struct Ends {
    int peer = -1;
    std::unique_ptr<Conn> conn;
  };
  auto ends = [] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return Ends{fds[0], SocketConn(fds[1])};
  };
  // Whether the server closed its end within d.
  auto closed = [](int peer, std::chrono::milliseconds d) {
    pollfd p{peer, POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(d.count())) == 1 && ::read(peer, &c, 1) == 0;
  };
  auto joined = [&](std::size_t n) {
    for (int i = 0; i < 500 && state.Sessions().size() < n; i++) std::this_thread::sleep_for(5ms);
    return state.Sessions().size() == n;
  };
  const std::uint64_t first = state.NextArrival();
  Ends a = ends(), b = ends(), c = ends(), d = ends();
  std::jthread serving_a([&, n = state.NextArrival()] { (void)state.ServeConn(Context(), std::move(a.conn), true, n); });
  ASSERT_TRUE(joined(1));
  std::jthread serving_b([&, n = state.NextArrival()] { (void)state.ServeConn(Context(), std::move(b.conn), true, n); });
  ASSERT_TRUE(joined(2));
  // The first to arrive joins last: the oldest, it goes, and the others stay.
  const Error err = state.ServeConn(Context(), std::move(c.conn), true, first);
  EXPECT_TRUE(Is(err, detail::errDisplaced)) << err.Text();
  EXPECT_TRUE(closed(c.peer, 1000ms));
  EXPECT_EQ(state.Sessions().size(), 2u);
  // A newer one takes the place of the oldest that stays.
  std::jthread serving_d([&, n = state.NextArrival()] { (void)state.ServeConn(Context(), std::move(d.conn), true, n); });
  EXPECT_TRUE(closed(a.peer, 5000ms));
  EXPECT_FALSE(closed(b.peer, 200ms));
  for (int fd : {a.peer, b.peer, c.peer, d.peer}) ::close(fd);  // the rest end with their peers
}

TEST_F(ServerCore, RefusalsAreBoundedAndASilentOneIsClosedWithoutAWord) {
  limits_.localSessions = 1;
  limits_.refusals = 2;
  limits_.handshake = 2s;
  StartWithHandlers();
  Peer held = Admin();
  Peer refused1 = Local(), refused2 = Local();
  std::this_thread::sleep_for(100ms);
  // Past the bound of refusals at once: closed at once, with nothing said.
  Peer dropped = Local();
  const auto start = std::chrono::steady_clock::now();
  bool timed_out = false;
  EXPECT_FALSE(dropped.Read(5s, &timed_out).has_value());
  EXPECT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The ones being refused that say nothing are closed after the
  // handshake's time, with nothing written.
  EXPECT_FALSE(refused1.Read(5s, &timed_out).has_value());
  EXPECT_FALSE(timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(refused2.Read(5s, &timed_out).has_value());
}

TEST_F(ServerCore, ClosingTellsEverySessionAndRefusesNewWork) {
  StartWithHandlers();
  Peer p = Admin();
  p.Request(kBlock, 1, wire::Empty{});
  AwaitEntered(1);
  std::jthread closing([&] {
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    EXPECT_FALSE(server_->Close(ctx));
  });
  auto f = p.ReadKind(wire::Kind::GoAway);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->AsError().Code, "unavailable");
  EXPECT_EQ(f->AsError().Message, "the server is closing");
  // A new request on the session still open is refused and credited back.
  p.Request(kEcho, 2, Raw{"late"});
  f = p.ReadStream(2);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->h.Flags, wire::kEnd | wire::kError);
  EXPECT_EQ(f->AsError().Code, "unavailable");
  EXPECT_EQ(f->AsError().Message, "the server is closing");
  // The running stream finishes, then the connection closes.
  gate_.open.Fire();
  f = p.ReadStream(1);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->h.Flags, wire::kEnd);
  EXPECT_TRUE(p.Closed());
  closing.join();

  // After Close: Serve refuses at once, and a connection handed in is told.
  auto l = Listen(Context(), "tcp:127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(server_->Serve(Context(), *l).SameAs(detail::errClosing));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Peer late(fds[0]);
  std::jthread serving([&] { EXPECT_TRUE(Is(server_->ServeConn(Context(), SocketConn(fds[1]), false), detail::errClosing)); });
  const wire::Error e = RefusedWith(late);
  EXPECT_EQ(e.Code, "unavailable");
  EXPECT_EQ(e.Message, "the server is closing");
}

// A Close whose time runs out stops the sessions: a handler sees its
// context end with "the server is closing", and Close returns only after
// every session has left.
TEST_F(ServerCore, AClosePastItsDeadlineStopsTheSessions) {
  StartWithHandlers();
  Peer p = Admin();
  p.Request(kWaitEnd, 1, wire::Empty{});
  AwaitEntered(1);
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  const Error err = server_->Close(ctx);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(gate_.ended.load(), 1);
  EXPECT_TRUE(gate_.last.SameAs(detail::errClosing)) << gate_.last.Text();
  EXPECT_TRUE(server_->state().Sessions().empty());
}

TEST_F(ServerCore, WaitIdleWaitsForAQuietSpell) {
  // A server that never had a session is idle once the time has passed
  // since it was made.
  const auto start = std::chrono::steady_clock::now();
  StartWithHandlers();
  EXPECT_FALSE(server_->WaitIdle(Context(), 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  std::chrono::steady_clock::time_point closing;
  {
    Peer p = Admin();
    auto [ctx, cancel] = WithTimeout(Context(), 300ms);
    EXPECT_TRUE(Is(server_->WaitIdle(ctx, 100ms), ErrDeadlineExceeded)) << "idle while a session is open";
    closing = std::chrono::steady_clock::now();  // the peer closes its end next
  }
  // The session leaves, no sooner than its peer closed: idle once the quiet
  // time has passed after that (counted from the close, as a loaded machine
  // may notice the leaving late).
  for (int i = 0; i < 100 && !server_->state().Sessions().empty(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(server_->WaitIdle(Context(), 150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - closing, 150ms);
}

TEST_F(ServerCore, AnEngineOpensOnceForEveryoneAndAFailedOpeningKeepsNothing) {
  StartWithHandlers();
  Peer a = Admin(), b = Admin();
  a.Request(kOpenKV, 1, wire::Empty{});
  b.Request(kOpenKV, 1, wire::Empty{});
  auto fa = a.ReadStream(1), fb = b.ReadStream(1);
  ASSERT_EQ(fa->h.Flags, wire::kEnd) << fa->AsError().Message;
  EXPECT_EQ(fa->body, fb->body) << "opened twice";

  // A program that opened the engine itself is told to pass it in; the
  // next request tries again.
  Stop();
  ASSERT_FALSE(store_->Close(Context()));
  store_ = std::move(*::quernhold::Open(Context(), dir_.Join("store")));
  auto own = kv::Open(Context(), *store_);
  ASSERT_TRUE(own.has_value());
  StartWithHandlers();
  Peer c = Admin();
  for (std::uint32_t id = 1; id <= 2; id++) {
    c.Request(kOpenKV, id, wire::Empty{});
    auto f = c.ReadStream(id);
    ASSERT_EQ(f->h.Flags, wire::kEnd | wire::kError);
    EXPECT_EQ(f->AsError().Code, "in_use");
    EXPECT_TRUE(f->AsError().Message.ends_with(
        "; a program serving its own store passes the engine it opened as server.Options.KV"))
        << f->AsError().Message;
  }
  auto in = server_->state().JobsStoreIn(Context(), "orders");
  ASSERT_FALSE(in.has_value());
  EXPECT_TRUE(Is(in.error(), ErrInvalidRequest));
  EXPECT_EQ(in.error().Text(),
            "invalid request: jobs: a queue in sql \"orders\", which no client has opened on this server; open it "
            "first");
}

// A local socket admits only the server's own user: its file is the user's
// alone, and a peer of another user is refused all the same.
TEST_F(ServerCore, ALocalSocketIsTheUsersOwn) {
  StartWithHandlers();
  struct stat st{};
  ASSERT_EQ(::stat(local_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs to connect as another user";
  ASSERT_EQ(::chmod(local_path_.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Another user connects and reports by its exit code what it was told (0
  // for GOAWAY "unauthenticated"). The child makes only system calls.
  std::string hello;
  wire::AppendFrame(hello, {.Kind = wire::Kind::Hello}, "\x80");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, local_path_.c_str(), sizeof sa.sun_path - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(11);
    if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) ::_exit(12);
    static char got[4096];
    std::size_t n = 0;
    for (ssize_t r; n < sizeof got && (r = ::read(fd, got + n, sizeof got - n)) > 0;) n += static_cast<std::size_t>(r);
    if (n < wire::kHeaderSize || got[4] != static_cast<char>(wire::Kind::GoAway)) ::_exit(13);
    if (!::memmem(got, n, "unauthenticated", 15)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ServerCore, PlainTCPThatOtherMachinesReachIsWarnedAbout) {
  StartWithHandlers();
  EXPECT_FALSE(log_->Find("plain tcp on an address other machines reach carries tokens and data in clear; use a "
                          "tls endpoint"))
      << "warned about loopback";
  auto l = Listen(Context(), "tcp::0");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  const std::string addr = (*l)->Addr();
  std::jthread serving([&, l = *l] { (void)server_->Serve(ctx_, l); });  // ends with the server's Close
  std::optional<CapturedLog> warned;
  for (int i = 0; i < 200 && !warned; i++) {
    warned = log_->Find(
        "plain tcp on an address other machines reach carries tokens and data in clear; use a tls endpoint");
    if (!warned) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, LogLevel::Warn);
  EXPECT_EQ(warned->Text("endpoint"), addr);
  Stop();
}

}  // namespace
}  // namespace quernhold::server::testing
