// OpenSSL started without its exit handler: a thread that used OpenSSL and
// ends while the process exits (a server's connection thread still closing)
// leaves nothing behind. Shown under LeakSanitizer, in a fresh process.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "quernhold/internal/digest/digest.h"

namespace quernhold::internal::digest {
namespace {

std::atomic<bool> g_let_go{false};
std::thread* g_late = nullptr;

// Registered before OpenSSL starts, so run after OpenSSL's own exit handler
// when it has one: the thread ends only then.
void EndTheLateThread() {
  g_let_go = true;
  g_late->join();
}

TEST(OpenSSLAtExit, AThreadEndingDuringExitLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, OpenSSL not yet started
  EXPECT_EXIT(
      {
        std::atexit(EndTheLateThread);
        ASSERT_TRUE(HMAC("key", "message"));  // the library starts OpenSSL
        std::atomic<bool> started{false};
        g_late = new std::thread([&started] {
          ERR_clear_error();  // as every TLS call does: this thread's error state
          started = true;
          while (!g_let_go) std::this_thread::yield();
        });
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quernhold::internal::digest
