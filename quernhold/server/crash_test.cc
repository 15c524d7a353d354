// A server killed under load from clients loses nothing it acknowledged:
// every kv set, enqueue, blob put and SQL insert a client saw answered is in
// the store when it opens again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/blobs/blobs.h"
#include "quernhold/internal/sqlite/scripts.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/kv/bucket.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server.h"
#include "quernhold/server/wire/blobs_messages.h"
#include "quernhold/server/wire/jobs_messages.h"
#include "quernhold/server/wire/kv_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/server/wire/sql_messages.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"

namespace quernhold::server {
namespace {

using namespace std::chrono_literals;
namespace m = ::quernhold::server::detail::method;
namespace client = ::quernhold::server::internal::client;
namespace sqlite = ::quernhold::internal::sqlite;

constexpr std::string_view kMigration = "create table items(k text primary key);";

// The child: a server over the store, serving until it is killed.
TEST(ServerCrash, Child) {
  const char* dir = std::getenv("QH_SERVER_CRASH_DIR");
  const char* fd = std::getenv("QH_SERVER_CRASH_FD");
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "the crash test's child runs only as its child";
  // Each failing step exits with its own code, from 2 to 5, so the parent's report of a child that
  // ended by itself tells which step failed.
  auto store = ::quernhold::Open(Context(), dir);
  if (!store) _exit(2);
  auto srv = Server::New(**store);
  if (!srv) _exit(3);
  auto l = Listen(Context(), "unix:" + std::string(dir) + "/crash.sock");
  if (!l) _exit(4);
  // Serve runs on a detached thread because the child never returns; the store, server and
  // listener it uses by reference stay alive because the loop below never leaves this scope.
  std::thread([&] { (void)(*srv)->Serve(Context(), *l); }).detach();  // killed, never ends
  // These six bytes on the descriptor named by QH_SERVER_CRASH_FD are the child's only word to its
  // parent; a short write ends the child with 5.
  if (write(std::atoi(fd), "ready\n", 6) != 6) _exit(5);
  for (;;) std::this_thread::sleep_for(1h);
}

// Four client threads add to these sets under the one mutex; the test reads them only after the
// clients are joined.
struct Acked {
  std::mutex mu;
  std::set<std::string> kv, jobs, blobs, rows;
  void Add(std::set<std::string>& s, const std::string& k) {
    std::lock_guard g(mu);
    s.insert(k);
  }
};

// True only when the call was answered and its body decoded into A; out, when given, receives the
// answer, and A comes first so callers name only the answer type.
template <class A, class M>
bool Ok(client::Conn& c, wire::Method method, const M& req, A* out = nullptr) {
  auto body = c.Call(Context(), method, req);
  if (!body) return false;
  A a;
  if (a.Decode(*body)) return false;
  if (out) *out = a;
  return true;
}

// One client: dials until the server is there, then sets, enqueues, puts
// and inserts, recording each call only once its answer came.
void Load(const std::string& sock, int id, Acked& acked, std::atomic<bool>& stop) {
  std::optional<client::Conn> c;
  // Clients start before the child listens, so dialing retries every 5 ms; stop ends the loop when
  // no server ever came up.
  while (!stop && !c) {
    if (auto d = client::Dial(Context(), "unix:" + sock, {})) c.emplace(std::move(*d));
    else std::this_thread::sleep_for(5ms);
  }
  if (!c) return;
  wire::Handle kvh, jh, bh, sh;
  if (!Ok<wire::Handle>(*c, m::kKVOpen, wire::KVBucket{.Name = "c"}, &kvh)) return;
  if (!Ok<wire::Handle>(*c, m::kJobsOpen, wire::JobsQueue{.Name = "q"}, &jh)) return;
  if (!Ok<wire::Handle>(*c, m::kBlobsOpen, wire::BlobsBucket{.Name = "b"}, &bh)) return;
  if (!Ok<wire::Handle>(*c, m::kSQLOpen,
                        wire::SQLDatabase{.Name = "shop", .Migrations = {{"0001.sql", std::string(kMigration)}}}, &sh))
    return;
  // Keys are unique per client and iteration (client 2's fourth round gives "2-3"); the first
  // failed call, as at the kill, ends the client, so a call in flight then is never recorded or
  // checked.
  for (int i = 0; !stop; i++) {
    const std::string key = std::to_string(id) + "-" + std::to_string(i);
    if (!Ok<wire::KVEntry>(*c, m::kKVSet,
                           wire::KVCall{.Handle = kvh.Handle, .Key = key, .Value = {.Kind = wire::KVKind::Int, .Int = i}}))
      return;
    acked.Add(acked.kv, key);
    if (!Ok<wire::Empty>(*c, m::kJobsEnqueue, wire::JobsBatch{.Handle = jh.Handle, .Jobs = {{.Value = "1", .Key = key}}}))
      return;
    acked.Add(acked.jobs, key);
    // A blob put is a stream: the content is sent with the end marked, and only the response that
    // follows counts as the acknowledgement.
    auto st = c->Open(Context(), m::kBlobsPut, wire::BlobsCall{.Handle = bh.Handle, .Key = key}, false);
    if (!st || st->Send(Context(), "content " + key, true) || !st->Response(Context())) return;
    acked.Add(acked.blobs, key);
    if (!Ok<wire::SQLDone>(*c, m::kSQLExec,
                           wire::SQLStatement{.Handle = sh.Handle, .SQL = "insert into items(k) values (?)", .Args = {key}}))
      return;
    acked.Add(acked.rows, key);
  }
}

TEST(ServerCrash, KilledUnderLoadKeepsEveryAcknowledgedCall) {
  ::quernhold::internal::testutil::TempDir tmp;
  const std::string dir = tmp.Join("store");
  Acked acked;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> clients;
  for (int id = 0; id < 4; id++)
    clients.emplace_back([&, id] { Load(dir + "/crash.sock", id, acked, stop); });
  // The clients are already dialing while the child starts; it is killed while they are still
  // calling.
  const auto child = ::quernhold::internal::testutil::RunSelfUntilKilled("ServerCrash.Child", {"QH_SERVER_CRASH_DIR=" + dir},
                                                            "QH_SERVER_CRASH_FD", 1, 1500ms);
  stop = true;
  // Destroying the jthreads joins them, so the sets are read below without the lock.
  clients.clear();
  EXPECT_TRUE(child.signaled) << "the server ended by itself: " << child.exit_code;
  // A kv set is the first call of each round, so an empty kv set means nothing at all was
  // acknowledged.
  ASSERT_FALSE(acked.kv.empty()) << "no call was answered before the kill";

  Context ctx;
  auto store = ::quernhold::Open(ctx, dir);
  ASSERT_TRUE(store) << store.error().Text();
  {
    auto kvs = kv::Open(ctx, **store);
    ASSERT_TRUE(kvs) << kvs.error().Text();
    auto b = kv::OpenBucket<kv::Raw>(ctx, **kvs, "c");
    ASSERT_TRUE(b);
    // A failed Has counts as a missing key.
    for (const auto& k : acked.kv) EXPECT_TRUE(b->Has(ctx, k).value_or(false)) << "kv " << k;
  }
  {
    auto js = jobs::Open(ctx, **store);
    ASSERT_TRUE(js) << js.error().Text();
    auto q = jobs::OpenQueue<jobs::JSONText>(ctx, **js, "q");
    ASSERT_TRUE(q);
    for (const auto& k : acked.jobs) {
      // An error fails the test outright; an answer without a value means the acknowledged job is
      // gone.
      auto e = q->Get(ctx, k);
      ASSERT_TRUE(e) << e.error().Text();
      EXPECT_TRUE(e->has_value()) << "job " << k;
    }
  }
  {
    auto bs = blobs::Open(ctx, **store);
    ASSERT_TRUE(bs) << bs.error().Text();
    auto b = blobs::OpenBucket(ctx, **bs, "b");
    ASSERT_TRUE(b);
    for (const auto& k : acked.blobs) {
      auto o = b->Stat(ctx, k);
      ASSERT_TRUE(o) << o.error().Text();
      EXPECT_TRUE(o->has_value()) << "blob " << k;
    }
  }
  {
    // The same migration under the same name the clients opened the database with.
    sqlite::MemoryScripts scripts{{"0001.sql", kMigration}};
    auto db = sqldb::Open(ctx, **store, "shop", &scripts);
    ASSERT_TRUE(db) << db.error().Text();
    auto rows = sqldb::Query(ctx, **db, "select k from items");
    ASSERT_TRUE(rows) << rows.error().Text();
    std::set<std::string> have;
    // The first column of each row is the key.
    for (const auto& r : rows->Values) have.insert(r[0].bytes);
    for (const auto& k : acked.rows) EXPECT_TRUE(have.contains(k)) << "row " << k;
  }
  EXPECT_FALSE((*store)->Close(ctx));
}

}  // namespace
}  // namespace quernhold::server
