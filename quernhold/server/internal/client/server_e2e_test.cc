// The client against the real server, in this process, through real
// sockets: a Unix socket, the published local socket found through SERVE,
// TCP with tokens, and TLS with a certificate the test makes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "quernhold/base/format.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/server/clock.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/internal/client/test_tls.h"
#include "quernhold/server/server.h"
#include "quernhold/server/tls.h"
#include "quernhold/server/tokens.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store.h"

namespace quernhold::server::internal::client {
namespace {

using quernhold::internal::testutil::TempDir;
using namespace std::chrono_literals;

constexpr wire::Method kClock = 0x0002;
constexpr wire::Method kBackup = 0x0003;

// A store and a server over it, serving one listener on a thread of its own
// until the test ends.
class Served {
 public:
  // With blob_bytes, the store holds a blob of that many random bytes.
  explicit Served(server::Options options = {}, std::size_t blob_bytes = 0) {
    clock_ = std::make_shared<server::Clock>(Time::UnixNano(1'700'000'000'000'000'000));
    Result<std::unique_ptr<Store>> store = Open(Context(), dir_.Join("store"), {.Clock = clock_->AsClock()});
    if (!store) ADD_FAILURE() << store.error().Text();
    store_ = std::move(*store);
    options.Clock = clock_;
    if (blob_bytes > 0) options.Blobs = Blob(blob_bytes);
    Result<std::unique_ptr<Server>> srv = Server::New(*store_, std::move(options));
    if (!srv) ADD_FAILURE() << srv.error().Text();
    server_ = std::move(*srv);
  }
  ~Served() {
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    EXPECT_TRUE(server_->Close(ctx).ok());
    for (std::thread& t : serving_) t.join();
    if (unpublish_) {
      EXPECT_TRUE(unpublish_().ok());
    }
    EXPECT_TRUE(store_->Close(Context()).ok());
  }

  // Listens on the endpoint and serves it; returns the listener's address.
  std::string Listen(std::string_view endpoint, std::shared_ptr<const TLSConfig> tls = nullptr) {
    Result<std::shared_ptr<Listener>> l = server::Listen(Context(), endpoint, std::move(tls));
    if (!l) {
      ADD_FAILURE() << l.error().Text();
      return {};
    }
    Serve(*l);
    return (*l)->Addr();
  }
  void Publish() {
    auto published = server_->Publish(Context());
    ASSERT_TRUE(published) << published.error().Text();
    unpublish_ = published->second;
    Serve(published->first);
  }

  const TempDir& dir() const { return dir_; }
  std::string StoreDir() const { return dir_.Join("store"); }
  server::Clock& clock() { return *clock_; }
  Server& server() { return *server_; }

 private:
  std::shared_ptr<blobs::Store> Blob(std::size_t bytes) {
    Result<std::shared_ptr<blobs::Store>> b = blobs::Open(Context(), *store_);
    if (!b) {
      ADD_FAILURE() << b.error().Text();
      return nullptr;
    }
    Result<blobs::Bucket> bucket = blobs::OpenBucket(Context(), **b, "e2e");
    EXPECT_TRUE(bucket);
    Result<blobs::Upload> up = bucket->Create(Context(), "big");
    EXPECT_TRUE(up);
    const std::string data = quernhold::internal::testutil::RandomBytes(bytes, 7);
    EXPECT_TRUE(up->Write(data));
    EXPECT_TRUE(up->Commit(Context()));
    return *b;
  }

  void Serve(std::shared_ptr<Listener> l) {
    serving_.emplace_back([this, l] { (void)server_->Serve(Context(), l); });
  }

  TempDir dir_;
  std::shared_ptr<server::Clock> clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  Unpublish unpublish_;
  std::vector<std::thread> serving_;
};

// The clock method, read only: the round trip every test makes.
Result<std::int64_t> ReadClock(Conn& c) {
  Result<std::string> body = c.Call(Context(), kClock, wire::Clock{});
  if (!body) return Fail(body.error());
  wire::Clock answer;
  if (Error err = answer.Decode(*body)) return Fail(err);
  return answer.At;
}

// Reads the clock `each` times from each of `threads` threads at once on one
// connection; the count of calls that succeeded.
int CallsFromThreads(Conn& c, int threads, int each) {
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < threads; t++)
    callers.emplace_back([&] {
      for (int i = 0; i < each; i++)
        if (ReadClock(c)) good++;
    });
  for (std::thread& t : callers) t.join();
  return good.load();
}

TEST(Served, UnixSocketCallsAndErrors) {
  Served s;
  const std::string endpoint = s.Listen("unix:" + s.dir().Join("s.sock"));
  Result<Conn> c = Dial(Context(), endpoint, {.Client = "e2e"});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Welcome().Capability, "admin");
  EXPECT_EQ(c->Welcome().InFlight, 256u);
  Result<std::int64_t> at = ReadClock(*c);
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(*at, 1'700'000'000'000);
  // Moving it backwards is refused with the server's error, and the
  // connection goes on.
  Result<std::string> back = c->Call(Context(), kClock, wire::Clock{.At = 1, .Advance = {}});
  ASSERT_FALSE(back);
  ASSERT_NE(As<wire::Error>(back.error()), nullptr);
  EXPECT_EQ(As<wire::Error>(back.error())->Code, "invalid");
  Result<std::string> unknown = c->Call(Context(), 0x00ff, wire::Empty{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(As<wire::Error>(unknown.error())->Code, "unimplemented");
  EXPECT_TRUE(ReadClock(*c));
  EXPECT_TRUE(c->Close().ok());
}

// Many callers share one connection; every answer reaches its own caller.
TEST(Served, ConcurrentCallsOnOneConnection) {
  Served s;
  const std::string endpoint = s.Listen("unix:" + s.dir().Join("s.sock"));
  Result<Conn> c = Dial(Context(), endpoint, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(CallsFromThreads(*c, 8, 200), 8 * 200);
}

TEST(Served, FoundThroughServe) {
  Served s;
  s.Publish();
  Result<Conn> c = Found(Context(), s.StoreDir(), {});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(ReadClock(*c));
}

// Remote connections present a token; the capability is the token's.
TEST(Served, TcpWithTokens) {
  const std::string admin = quernhold::internal::encoding::Base64URLEncode(std::string(32, 'a'));
  const std::string data = quernhold::internal::encoding::Base64URLEncode(std::string(32, 'd'));
  Result<Tokens> tokens = ParseTokens("admin " + admin + "\ndata " + data + "\n");
  ASSERT_TRUE(tokens) << tokens.error().Text();
  Served s({.Tokens = *tokens});
  const std::string endpoint = s.Listen("tcp:127.0.0.1:0");

  Result<Conn> as_data = Dial(Context(), endpoint, {.Token = data});
  ASSERT_TRUE(as_data) << as_data.error().Text();
  EXPECT_EQ(as_data->Welcome().Capability, "data");
  Result<std::int64_t> refused = ReadClock(*as_data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(As<wire::Error>(refused.error())->Code, "permission");

  Result<Conn> as_admin = Dial(Context(), endpoint, {.Token = admin});
  ASSERT_TRUE(as_admin);
  EXPECT_TRUE(ReadClock(*as_admin));

  Result<Conn> stranger = Dial(Context(), endpoint, {.Token = "nope"});
  ASSERT_FALSE(stranger);
  ASSERT_NE(As<wire::Error>(stranger.error()), nullptr);
  EXPECT_EQ(As<wire::Error>(stranger.error())->Code, "unauthenticated");
}

TEST(Served, TlsWithAThrowAwayCertificate) {
  const std::string admin = quernhold::internal::encoding::Base64URLEncode(std::string(32, 'a'));
  Result<Tokens> tokens = ParseTokens("admin " + admin + "\n");
  ASSERT_TRUE(tokens);
  Served s({.Tokens = *tokens});
  const testing::TestCert cert = testing::MakeCert(s.dir().path());
  Result<std::shared_ptr<const TLSConfig>> tls = TLSConfig::Load(cert.cert_file, cert.key_file);
  ASSERT_TRUE(tls) << tls.error().Text();
  const std::string endpoint = s.Listen("tls:127.0.0.1:0", *tls);
  ASSERT_TRUE(endpoint.starts_with("tls://")) << endpoint;

  const TlsOptions trust{.ca_file = cert.cert_file, .server_name = {}};
  Result<Conn> c = Dial(Context(), endpoint, {.Token = admin}, &trust);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(ReadClock(*c));
  // Many calls at once: the receive thread reads while callers write
  // through the one TLS session.
  EXPECT_EQ(CallsFromThreads(*c, 4, 100), 4 * 100);
}

// A backup many times the stream window arrives whole: the client's CREDIT
// frames keep the download going.
TEST(Served, BackupDownloadPastTheWindow) {
  Served s({}, 3 << 20);
  const std::string endpoint = s.Listen("unix:" + s.dir().Join("s.sock"));
  Result<Conn> c = Dial(Context(), endpoint, {.Window = 64 * 1024});
  ASSERT_TRUE(c);
  Result<Stream> st = c->Open(Context(), kBackup, wire::Empty{}, true);
  ASSERT_TRUE(st);
  Result<std::string> head = st->Response(Context());
  ASSERT_TRUE(head) << head.error().Text();
  std::string archive;
  for (;;) {
    Result<Chunk> piece = st->Next(Context());
    ASSERT_TRUE(piece) << piece.error().Text();
    archive += piece->body;
    if (piece->last) break;
  }
  EXPECT_TRUE(archive.starts_with("PK")) << archive.size();
  EXPECT_GT(archive.size(), 3u << 20);
}

// Closing the server ends the connection; the client sees it end.
TEST(Served, ServerCloseEndsTheConnection) {
  auto s = std::make_unique<Served>();
  const std::string endpoint = s->Listen("unix:" + s->dir().Join("s.sock"));
  Result<Conn> c = Dial(Context(), endpoint, {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(ReadClock(*c));
  s.reset();
  EXPECT_TRUE(c->Done().Wait(Context()).ok());
  Result<std::int64_t> after = ReadClock(*c);
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace quernhold::server::internal::client
