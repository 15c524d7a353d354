/*
 * Spawns a small thread that reads its own stack size, then checks that the size is at least the
 * request but below the 8 MiB default.
 */
#include "quernhold/base/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "quernhold/base/sync.h"

namespace quernhold {
namespace {

TEST(Threads, ASmallThreadRunsWithTheStackItAskedFor) {
  Signal done;
  std::size_t stack = 0;
  ASSERT_FALSE(SpawnDetached(
      [&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          (void)pthread_attr_getstacksize(&attr, &stack);
          pthread_attr_destroy(&attr);
        }
        done.Fire();
      },
      kSmallStack));
  // Fire comes after the write to stack, so stack is set by the time Wait returns.
  done.Wait();
  EXPECT_GE(stack, kSmallStack);
  EXPECT_LT(stack, std::size_t{8} << 20) << "the default stack, not a small one";
}

}  // namespace
}  // namespace quernhold
