// The fuzz targets' serving of one input: it reads every answer to the
// end, also when signals interrupt its reads (libFuzzer's alarm does), so
// that a run stops only on a server that hangs.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "quernhold/server/fuzz_serving.h"
#include "quernhold/server/test_peer.h"

namespace quernhold::server::testing {
namespace {

class FuzzServing : public ServerFixture {};

TEST_F(FuzzServing, EveryAnswerIsReadThoughSignalsInterruptTheReads) {
  Start();
  // HELLO, then PINGs: each answered by a PONG of the same 20 bytes.
  std::string hello_body;
  wire::Hello{.Protocol = 1, .Client = "fuzz"}.Append(hello_body);
  std::string input;
  wire::AppendFrame(input, {.Kind = wire::Kind::Hello}, hello_body);
  const std::size_t welcome = fuzz::ServeBytes(*server_, input);
  ASSERT_GT(welcome, wire::kHeaderSize);
  constexpr int kPings = 20'000;
  for (int i = 0; i < kPings; i++) wire::AppendFrame(input, {.Kind = wire::Kind::Ping}, "12345678");

  // A handler that does nothing, installed without SA_RESTART: a blocked
  // read returns EINTR.
  struct sigaction nothing{}, old{};
  nothing.sa_handler = [](int) {};
  ::sigemptyset(&nothing.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &nothing, &old), 0);
  const pthread_t reader = ::pthread_self();
  std::atomic<bool> serving{true};
  std::atomic<int> sent{0};
  std::thread interrupting([&] {
    while (serving.load()) {
      ::pthread_kill(reader, SIGUSR2);
      sent++;
      std::this_thread::sleep_for(50us);
    }
  });
  const std::size_t read = fuzz::ServeBytes(*server_, input);
  serving = false;
  interrupting.join();
  ::sigaction(SIGUSR2, &old, nullptr);
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(read, welcome + kPings * (wire::kHeaderSize + 8));
}

}  // namespace
}  // namespace quernhold::server::testing
