// Callers take turns at reading the connection with the receive thread: each
// answer reaches its own caller whoever reads it, a caller's context still
// ends its wait while it reads, and frames nobody waits for are still read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/internal/client/test_peer.h"

namespace quernhold::server::internal::client {
namespace {

using testing::Await;
using testing::Frame;
using testing::Peer;
using testing::Script;
using namespace std::chrono_literals;

constexpr wire::Method kEcho = 0x0001;
// Larger than the reader's buffer: such a frame is read by the receive
// thread, as its bytes come.
constexpr std::size_t kLarge = 3 * wire::kReadBuffer / 2;

// Answers every REQUEST in the order it came: an echo of its body, and for
// a body starting with 'L' a RESPONSE and then one large DATA that ends it.
void Echo(Peer& p) {
  p.Handshake();
  while (std::optional<Frame> next = p.ReadOrEnd()) {
    const Frame& f = *next;
    if (f.header.Kind != wire::Kind::Request) continue;
    if (!f.body.empty() && f.body[0] == 'L') {
      p.Write(wire::Kind::Response, 0, f.header.Stream, f.body);
      p.Write(wire::Kind::Data, wire::kEnd, f.header.Stream, std::string(kLarge, f.body[1]));
    } else {
      p.Answer(f.header.Stream, f.body);
    }
  }
}

// Threads each open two streams and read the second's answer first, so
// that answers arrive for callers other than the one reading, small ones
// and large ones mixed: every caller gets its own. Half the threads wait
// under a context that can end, which polls, and leaves large frames to the
// receive thread; the others read with reads that wait.
TEST(Turns, EveryAnswerReachesItsOwnCaller) {
  Script server(Echo);
  Conn c = server.Connect();
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      auto [cancellable, cancel] = WithCancel(Context());
      const Context ctx = t % 2 ? cancellable : Context();
      for (int i = 0; i < kRounds; i++) {
        const bool large = (i + t) % 5 == 0;
        const char mark = static_cast<char>('a' + (i + t) % 26);
        std::string first = std::string(large ? "L" : "S") + mark + std::to_string(t * 1000 + i);
        std::string second = "S" + std::to_string(t * 1000 + i) + "b";
        Result<Stream> a = c.OpenBody(ctx, kEcho, first, true);
        Result<Stream> b = c.OpenBody(ctx, kEcho, second, true);
        if (!a || !b) {
          wrong++;
          continue;
        }
        Result<std::string> rb = b->Response(ctx);
        if (!rb || *rb != second) wrong++;
        Result<std::string> ra = a->Response(ctx);
        if (!ra || *ra != first) wrong++;
        if (large) {
          Result<Chunk> chunk = a->Next(ctx);
          if (!chunk || !chunk->last || chunk->body != std::string(kLarge, mark)) wrong++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(c.Close().ok());
}

// A caller reading for its answer still stops at its deadline or when its
// context is cancelled; the connection serves the next call.
TEST(Turns, AReadingCallerStopsWithItsContext) {
  std::promise<void> answered;
  auto done = answered.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    for (int seen = 0; seen < 3;) {
      Frame f = p.Read();
      if (f.header.Kind != wire::Kind::Request) continue;
      // The first two go unanswered.
      if (++seen == 3) p.Answer(f.header.Stream, "third");
    }
    answered.set_value();
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();

  auto [timed, stop_timed] = WithTimeout(Context(), 100ms);
  const auto t0 = std::chrono::steady_clock::now();
  Result<std::string> r = c.CallBody(timed, kEcho, "first");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  auto [cancelled, cancel] = WithCancel(Context());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel({});
  });
  r = c.CallBody(cancelled, kEcho, "second");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();

  r = c.CallBody(Context(), kEcho, "third");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "third");
  Await(done);
  EXPECT_TRUE(c.Close().ok());
}

// Once calls stop, the receive thread reads again: a PING is answered and
// the server's end fires Done.
TEST(Turns, FramesNobodyWaitsForAreReadAfterTheCalls) {
  std::promise<Frame> got;
  auto pong = got.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    for (int i = 0; i < 20; i++) {
      Frame f = p.Read();
      p.Answer(f.header.Stream, f.body);
    }
    p.Write(wire::Kind::Ping, 0, 0, "abcdefgh");
    got.set_value(p.Read());
    p.Close();
  });
  Conn c = server.Connect();
  for (int i = 0; i < 20; i++) {
    Result<std::string> r = c.CallBody(Context(), kEcho, std::to_string(i));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, std::to_string(i));
  }
  const Frame f = Await(pong);
  EXPECT_EQ(f.header.Kind, wire::Kind::Pong);
  EXPECT_EQ(f.body, "abcdefgh");
  EXPECT_TRUE(c.Done().Wait(Context()).ok());
  Result<std::string> r = c.CallBody(Context(), kEcho, "late");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace quernhold::server::internal::client
