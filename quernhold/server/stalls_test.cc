// Clients that stop reading, through real sockets (TCP, TLS, the local
// socket): the session's reader never waits on them, so it goes on reading
// their frames; and one that reads nothing for the silence period is ended,
// its thread, descriptors and slot given back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quernhold/server/internal/client/test_tls.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/session.h"
#include "quernhold/server/test_handlers.h"
#include "quernhold/server/test_peer.h"
#include "quernhold/server/tls.h"
#include "quernhold/server/tokens.h"
#include "quernhold/server/wire/kv_messages.h"

namespace quernhold::server::testing {
namespace {

namespace client = ::quernhold::server::internal::client;
namespace m = ::quernhold::server::detail::method;

// A client over a raw socket, plain or through TLS, that writes frames and
// reads only when asked to. Reads give up after 10 s.
class RawClient {
 public:
  RawClient(Peer peer, const std::string* ca) {
    timeval tv{10, 0};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!ca) {
      plain_.emplace(std::move(peer));
      return;
    }
    tls_ = std::make_unique<TLSPeer>(std::move(peer), *ca);
    EXPECT_TRUE(tls_->ok()) << "the TLS handshake";
  }

  template <class M>
  void Send(const wire::Header& h, const M& m) {
    std::string body;
    m.Append(body);
    if (plain_) return plain_->Send(h, body);
    (void)tls_->Send(h, body);  // a refused write: the next read says so
  }
  void Ping() { Send({.Kind = wire::Kind::Ping}, Raw{"12345678"}); }
  template <class M>
  void Request(wire::Method method, std::uint32_t stream, const M& m) {
    Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = method, .Stream = stream}, m);
  }

  // Writes bytes as they are, on a plain connection; false once the server
  // has ended it, or has taken nothing for a second.
  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd p{plain_->fd(), POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
      const ssize_t n = ::send(plain_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes waiting in this end's socket, unread.
  int Unread() {
    int n = 0;
    ::ioctl(plain_ ? plain_->fd() : tls_->fd(), FIONREAD, &n);
    return n;
  }

  std::optional<Frame> Read() { return plain_ ? plain_->Read() : tls_->Read(); }

  // The frame that ends a stream's answer, whichever streams' ended
  // before it.
  std::optional<Frame> Answer(std::uint32_t stream) {
    return ends_.Next(stream, [&] { return Read(); });
  }

 private:
  std::optional<Peer> plain_;
  std::unique_ptr<TLSPeer> tls_;
  ByStream ends_{[](const Frame& f) { return IsAnswer(f) && (f.h.Flags & wire::kEnd) != 0; }};
};

// The process's threads.
int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

// The process's socket descriptors (the engines' files come and go with
// their pools of SQLite connections).
int Sockets() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:"))
        n++;
    }
    ::closedir(d);
  }
  return n;
}

class Stalls : public ServerFixture {
 protected:
  void StartAll() {
    cert_ = client::testing::MakeCert(dir_.path());
    auto config = TLSConfig::Load(cert_.cert_file, cert_.key_file);
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    options_.Tokens = *ParseTokens("data " + NewToken(1));
    Start();
    auto tls = Listen(Context(), "tls:127.0.0.1:0", *config);
    ASSERT_TRUE(tls.has_value()) << tls.error().Text();
    tls_addr_ = (*tls)->Addr();
    serving_.emplace_back([this, l = *tls] { (void)server_->Serve(ctx_, l); });  // ends with the server's Close
  }

  struct Transport {
    const char* name;
    bool tls, local;
  };
  static constexpr Transport kTransports[] = {{"tcp", false, false}, {"tls", true, false}, {"unix", false, true}};

  // A client past its handshake over the transport.
  std::unique_ptr<RawClient> Connect(const Transport& t, wire::Hello hello = {}) {
    auto c = std::make_unique<RawClient>(t.local ? Local() : Peer::TCP(t.tls ? tls_addr_ : remote_addr_),
                                         t.tls ? &cert_.cert_file : nullptr);
    hello.Protocol = 1;
    hello.Client = "stalling";
    if (!t.local) hello.Token = NewToken(1);
    c->Send({.Kind = wire::Kind::Hello}, hello);
    auto w = c->Read();
    EXPECT_TRUE(w.has_value() && w->h.Kind == wire::Kind::Welcome);
    return c;
  }

  std::shared_ptr<detail::Session> OnlySession() {
    auto all = server_->state().Sessions();
    return all.size() == 1 ? all[0] : nullptr;
  }
  // Waits until no session is left: how long that took, or none past the
  // bound.
  std::optional<std::chrono::milliseconds> AwaitNoSession(std::chrono::milliseconds bound) {
    const auto begun = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begun < bound) {
      if (server_->state().Sessions().empty())
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  client::testing::TestCert cert_;
  std::string tls_addr_;
};

// A client pipelines reads of a large value, then reads nothing while it
// goes on sending PINGs: it is ended once it has read nothing for the
// silence period, and every thread and descriptor its session held comes
// back.
TEST_F(Stalls, AClientThatStopsReadingIsEndedAndItsThreadsAndDescriptorsComeBack) {
  limits_.silence = 1s;
  StartAll();
  const std::string value(512 * 1024, 'v');
  // Once through every transport first: what the process starts once (its
  // timer thread, the kv engine with its files and threads) is there before
  // the counts.
  auto begin = [&](RawClient& c) {
    c.Request(m::kKVOpen, 1, wire::KVBucket{.Name = "big"});
    ASSERT_TRUE(c.Answer(1).has_value());
    c.Request(m::kKVSet, 2,
              wire::KVCall{.Handle = 1, .Key = "v", .Value = {.Kind = wire::KVKind::Bytes, .Bytes = value}});
    ASSERT_TRUE(c.Answer(2).has_value());
    // 64 reads of it at once: 32 MiB of answers, far past what the sockets
    // hold.
    for (std::uint32_t id = 10; id < 74; id++) c.Request(m::kKVGet, id, wire::KVCall{.Handle = 1, .Key = "v"});
  };
  for (const Transport& t : kTransports) {
    auto c = Connect(t);
    begin(*c);
    for (std::uint32_t id = 10; id < 74; id++) ASSERT_TRUE(c->Answer(id).has_value());
  }
  ASSERT_TRUE(AwaitNoSession(20s).has_value());
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    const int threads = Threads(), sockets = Sockets();
    {
      auto c = Connect(t);
      begin(*c);  // then only PINGs, and nothing read
      const auto stopped = std::chrono::steady_clock::now();
      std::optional<std::chrono::milliseconds> gone;
      while (!gone && std::chrono::steady_clock::now() - stopped < 20s) {
        c->Ping();
        gone = AwaitNoSession(200ms);
      }
      ASSERT_TRUE(gone.has_value()) << "the session is still there 20 s after its client stopped reading";
      const auto took = std::chrono::steady_clock::now() - stopped;
      // The silence period plus a margin for a loaded machine.
      EXPECT_LT(took, 10s);
      std::cout << t.name << ": ended " << took / 1ms << " ms after its client stopped reading\n";
    }
    // Its workers, leaders and socket are gone.
    for (int i = 0; i < 1000 && (Threads() > threads || Sockets() > sockets); i++) std::this_thread::sleep_for(10ms);
    EXPECT_LE(Threads(), threads);
    EXPECT_LE(Sockets(), sockets);
  }
  // The server goes on.
  auto c = Connect(kTransports[0]);
  c->Request(m::kKVOpen, 1, wire::KVBucket{.Name = "big"});
  auto f = c->Answer(1);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->h.Flags, wire::kEnd);
}

// A data client pipelines reads, two a millisecond, and reads nothing: an
// answer that waits for the client holds its worker, so the connection never
// runs more than its 256 workers however many requests it sends (it is ended
// once its streams in flight pass the bound), and its threads come back.
TEST_F(Stalls, APipeliningClientThatReadsNothingHoldsAtMostItsWorkers) {
  StartAll();
  const Transport tcp = kTransports[0];
  auto c = Connect(tcp);
  c->Request(m::kKVOpen, 1, wire::KVBucket{.Name = "big"});
  ASSERT_TRUE(c->Answer(1).has_value());
  // Small answers: the calls keep ending while the writer waits for the
  // client, so few streams are open at any time.
  const std::string value(4096, 'v');
  c->Request(m::kKVSet, 2, wire::KVCall{.Handle = 1, .Key = "v", .Value = {.Kind = wire::KVKind::Bytes, .Bytes = value}});
  ASSERT_TRUE(c->Answer(2).has_value());
  std::shared_ptr<detail::Session> session = OnlySession();
  ASSERT_TRUE(session);
  const int threads = Threads();

  std::atomic<bool> sending{true};
  std::atomic<int> most{0};
  std::atomic<std::int64_t> most_workers{0};
  std::jthread watching([&] {
    while (sending.load()) {
      most = std::max(most.load(), Threads());
      most_workers = std::max(most_workers.load(), session->WorkersStarted());
      std::this_thread::sleep_for(5ms);
    }
  });
  // Every stream id once, for 4 s or until the server ends the connection
  // (a send then fails).
  const auto begun = std::chrono::steady_clock::now();
  std::uint32_t sent = 0;
  std::string batch;
  for (std::uint32_t id = 10; std::chrono::steady_clock::now() - begun < 4s; id++) {
    std::string body;
    wire::KVCall{.Handle = 1, .Key = "v"}.Append(body);
    wire::AppendFrame(batch, {.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = m::kKVGet, .Stream = id},
                      body);
    if (id % 2 != 0) continue;
    if (!c->SendAll(batch)) break;
    batch.clear();
    std::this_thread::sleep_for(1ms);
    sent = id;
  }
  sending = false;
  watching.join();
  std::cout << "sent " << sent << " requests; at most " << most.load() - threads << " threads and "
            << most_workers.load() << " workers above the baseline\n";
  EXPECT_LE(most_workers.load(), 256);
  // The workers, and a few more: the writer's leader, the timers.
  EXPECT_LE(most.load() - threads, 256 + 16);
  c.reset();
  session.reset();
  ASSERT_TRUE(AwaitNoSession(20s).has_value());
  for (int i = 0; i < 1000 && Threads() > threads; i++) std::this_thread::sleep_for(10ms);
  EXPECT_LE(Threads(), threads);
}

// While a download's write waits for a client that reads nothing for a
// while, the session's reader still reads every frame the client sends.
TEST_F(Stalls, TheReaderReadsOnWhileAWriteWaitsForTheClient) {
  Handle(kDownload, &Download);
  StartAll();
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    // A window far past what the sockets hold: the download's writes wait
    // for the client, not for credit.
    auto c = Connect(t, {.Window = 32 << 20});
    c->Request(kDownload, 1, Raw{"512 65536"});
    std::shared_ptr<detail::Session> session;
    for (int i = 0; i < 500 && !(session = OnlySession()); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(session);
    // The sockets fill: what waits unread here stops growing, and the
    // server's send buffer, which grows more slowly, fills too.
    for (int unread = -1, i = 0; i < 100; i++) {
      std::this_thread::sleep_for(200ms);
      const int now = c->Unread();
      if (now > 0 && now == unread) break;
      unread = now;
    }
    std::this_thread::sleep_for(2s);
    // PINGs one after another: each is read (the reader's PONGs only queue
    // up behind the download).
    const std::uint64_t heard = session->FramesHeard();
    for (std::uint64_t i = 1; i <= 10; i++) {
      c->Ping();
      for (int k = 0; k < 500 && session->FramesHeard() < heard + i; k++) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(session->FramesHeard(), heard + i) << "the reader waits with the download's write";
    }
    c.reset();
    session.reset();
    ASSERT_TRUE(AwaitNoSession(20s).has_value());
  }
}

}  // namespace
}  // namespace quernhold::server::testing
