// The server driven through the client library, as the command line drives
// it: a stop that ends the serving program, a client that half-closes, and a
// backup restored into a store that holds the same data.
#include <gtest/gtest.h>

#include "quernhold/backup/backup.h"
#include "quernhold/kv/bucket.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/test_handlers.h"
#include "quernhold/server/test_peer.h"

namespace quernhold::server::testing {
namespace {

namespace client = ::quernhold::server::internal::client;

class ThroughTheClient : public GatedFixture {
 protected:
  client::Conn Dial(wire::Hello hello = {}) {
    // Dials the server's Unix socket at local_path_ with the given Hello.
    auto c = client::Dial(Context(), "unix:" + local_path_, std::move(hello));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    // On failure the test gets an empty Conn, and the expectation above reports why.
    return c ? std::move(*c) : client::Conn();
  }};

// What the serve command does with a stop: the method answers, the program
// closes the server, and the client sees its connection end.
TEST_F(ThroughTheClient, AStopEndsTheServingProgram) {
  auto [program, stop] = WithCancel(Context());
  // The server's Stop option cancels program, as the serve command's stop does.
  options_.Stop = [&stop] { stop(); };
  Start();
  // This thread plays the serving program: it waits for the stop, then closes the server within
  // ten seconds and expects no error.
  std::jthread serving_program([&, program = program] {
    program.Wait();
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    EXPECT_FALSE(server_->Close(ctx));
  });
  client::Conn c = Dial({.Client = "quernhold-cli/(devel)"});
  auto answer = c.Call(Context(), detail::method::kStop, wire::Empty{});
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_TRUE(c.Done().WaitUntil(SteadyClock::now() + 10s)) << "the connection outlived the stop";
  // The stopping log entry names the client given in the Hello.
  EXPECT_EQ(log_->Find("stopping")->Text("asked by"), "quernhold-cli/(devel)");
}

TEST_F(ThroughTheClient, AClientThatClosesItsSideStillGetsItsAnswers) {
  Handle(kBlock, &Block);
  Handle(kEcho, &Echo);
  Start();
  client::Conn c = Dial();
  auto held = c.Open(Context(), kBlock, wire::Empty{}, true);
  auto echoed = c.Open(Context(), kEcho, Raw{"echo"}, true);
  ASSERT_TRUE(held.has_value() && echoed.has_value());
  // Waits until the blocking handler has entered, so the half-close lands while a call is running.
  AwaitEntered(1);
  // Closes only the client's writing side; answers can still be read.
  ASSERT_FALSE(c.CloseWrite());
  gate_.open.Fire();
  EXPECT_TRUE(held->Response(Context()).has_value());
  auto body = echoed->Response(Context());
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "echo");
  // With both answered and the client's side closed, the server ends the connection.
  EXPECT_TRUE(c.Done().WaitUntil(SteadyClock::now() + 10s)) << "the server kept the connection open";
}

TEST_F(ThroughTheClient, ABackupRestoresIntoAStoreWithTheSameData) {
  {
    auto kv = kv::Open(Context(), *store_);
    ASSERT_TRUE(kv.has_value());
    auto bucket = kv::OpenBucket<std::string>(Context(), **kv, "notes");
    ASSERT_TRUE(bucket.has_value());
    ASSERT_FALSE(bucket->Set(Context(), "greeting", "hello"));
    // The store gets its data before Start, and its kv is handed to the server.
    options_.KV = *kv;
  }
  Start();
  client::Conn c = Dial({.Window = 4096});
  auto st = c.Open(Context(), detail::method::kBackup, wire::Empty{}, true);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Response(Context()).has_value());
  std::string archive;
  // Pieces are appended until the one marked last.
  for (;;) {
    auto piece = st->Next(Context());
    ASSERT_TRUE(piece.has_value()) << piece.error().Text();
    archive += piece->body;
    if (piece->last) break;
  }
  const std::string restored = dir_.Join("restored");
  ViewReaderAt at(archive);
  // Restore reads the archive from memory into a new directory.
  ASSERT_FALSE(backup::Restore(Context(), restored, at, static_cast<std::int64_t>(archive.size())));
  auto other = ::quernhold::Open(Context(), restored);
  ASSERT_TRUE(other.has_value());
  {
    auto kv = kv::Open(Context(), **other);
    ASSERT_TRUE(kv.has_value());
    auto bucket = kv::OpenBucket<std::string>(Context(), **kv, "notes");
    ASSERT_TRUE(bucket.has_value());
    auto got = bucket->Get(Context(), "greeting");
    ASSERT_TRUE(got.has_value());
    // second must be true, and first must hold the value set before the backup.
    EXPECT_TRUE(got->second);
    EXPECT_EQ(got->first, "hello");
  }
  EXPECT_FALSE((*other)->Close(Context()));
}

}  // namespace
}  // namespace quernhold::server::testing
