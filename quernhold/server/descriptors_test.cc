// The process's descriptors under a low limit, through real sockets: data
// connections that hold blob downloads open, never granting them credit,
// are answered "limit" past the reserve, and the engines and a local client
// go on as if nothing happened.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>
#include <vector>

#include "quernhold/base/scope_guard.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/methods_test_util.h"
#include "quernhold/server/wire/blobs_messages.h"
#include "quernhold/server/wire/kv_messages.h"
#include "quernhold/server/wire/sql_messages.h"

namespace quernhold::server::testing {
namespace {

namespace m = ::quernhold::server::detail::method;

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n - 1;
}

class Descriptors : public MethodsFixture {};

TEST_F(Descriptors, PastTheReserveRequestsThatOpenOneAreALimitAndTheEnginesServeOn) {
  Start();
  client::Conn admin = Dial();
  const std::uint64_t bucket = OpenHandle(admin, m::kBlobsOpen, wire::BlobsBucket{.Name = "b"});
  {
    auto st = admin.Open(Context(), m::kBlobsPut, wire::BlobsCall{.Handle = bucket, .Key = "big"}, false);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_FALSE(st->Send(Context(), std::string(1 << 20, 'b'), true));
    ASSERT_TRUE(st->Response(Context()).has_value());
  }
  // The process may hold 700 more descriptors than now; the reserve is 512.
  rlimit was{};
  ::getrlimit(RLIMIT_NOFILE, &was);
  rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 700);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ScopeExit restore([&] { ::setrlimit(RLIMIT_NOFILE, &was); });

  // Three data connections, each asking for 256 downloads at once with a
  // window of 64 KiB that is never granted again: each download that
  // begins holds its content's file open.
  std::vector<Peer> peers;
  for (int p = 0; p < 3; p++) {
    Peer& peer = peers.emplace_back(Remote());
    auto w = peer.Hello({.Token = NewToken(1), .Window = 64 << 10});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    peer.Request(m::kBlobsOpen, 1, wire::BlobsBucket{.Name = "b"});
    ASSERT_TRUE(peer.ReadStream(1).has_value());
  }
  int began = 0;
  std::map<std::string, int> refused;
  for (Peer& peer : peers) {
    for (std::uint32_t id = 2; id < 258; id++) peer.Request(m::kBlobsGet, id, wire::BlobsCall{.Handle = 1, .Key = "big"});
    std::map<std::uint32_t, bool> settled;
    while (settled.size() < 256) {
      auto f = peer.Read();
      ASSERT_TRUE(f.has_value()) << "the connection ended with " << settled.size() << " downloads settled";
      if (f->h.Kind != wire::Kind::Response && f->h.Kind != wire::Kind::Data) continue;
      if (settled.contains(f->h.Stream)) continue;
      settled[f->h.Stream] = true;
      if (f->h.Flags & wire::kError) {
        const wire::Error e = f->AsError();
        refused[e.Code + ": " + e.Message.substr(0, e.Message.find(": ", 17))]++;
      } else {
        began++;
      }
    }
  }
  std::cout << began << " downloads began\n";
  EXPECT_GT(began, 0);
  EXPECT_LT(began, 3 * 256);
  ASSERT_EQ(refused.size(), 1u) << refused.begin()->first;
  EXPECT_EQ(refused.begin()->first, "limit: resource limit: descriptors open in the server's process");

  // The reserve is the engines' and the local clients': a local client
  // opens the kv engine and a new database, and uploads, as ever.
  const std::uint64_t kv = OpenHandle(admin, m::kKVOpen, wire::KVBucket{.Name = "after"});
  ASSERT_NE(kv, 0u);
  auto set = admin.Call(Context(), m::kKVSet,
                        wire::KVCall{.Handle = kv, .Key = "k", .Value = {.Kind = wire::KVKind::Bytes, .Bytes = "v"}});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  auto got = Ask<wire::KVEntry>(admin, m::kKVGet, wire::KVCall{.Handle = kv, .Key = "k"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->Found);
  const std::uint64_t db = OpenHandle(
      admin, m::kSQLOpen, wire::SQLDatabase{.Name = "shop", .Migrations = {{"0001.sql", "create table t (a integer);"}}});
  ASSERT_NE(db, 0u);
  auto put = admin.Open(Context(), m::kBlobsPut, wire::BlobsCall{.Handle = bucket, .Key = "small"}, false);
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  ASSERT_FALSE(put->Send(Context(), "small", true));
  auto put_done = put->Response(Context());
  ASSERT_TRUE(put_done.has_value()) << put_done.error().Text();

  // A new remote connection is refused as it says HELLO.
  Peer late = Remote();
  auto refused_hello = late.Hello({.Token = NewToken(1)});
  ASSERT_FALSE(refused_hello.has_value());
  EXPECT_EQ(As<wire::Error>(refused_hello.error())->Code, "limit");

  // Once the downloads' connections end, their descriptors come back.
  peers.clear();
  for (int i = 0; i < 500 && server_->state().Sessions().size() > 1; i++) std::this_thread::sleep_for(10ms);
  client::Conn data = DialData();
  auto h = Ask<wire::Handle>(data, m::kBlobsOpen, wire::BlobsBucket{.Name = "b"});
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  Streamed s = Stream(data, m::kBlobsGet, wire::BlobsCall{.Handle = h->Handle, .Key = "big"});
  EXPECT_FALSE(s.err) << s.err.Text();
}

}  // namespace
}  // namespace quernhold::server::testing
