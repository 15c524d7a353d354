/*
 * Checks that ScopeExit runs its function on both return paths of a lambda, and not at all once it
 * is released.
 */
#include "quernhold/base/scope_guard.h"

#include <gtest/gtest.h>

namespace quernhold {
namespace {

TEST(ScopeExit, RunsOnEveryWayOutUnlessReleased) {
  int runs = 0;
  auto leave_early = [&](bool early) {
    ScopeExit guard([&] { runs++; });
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leave_early(true), 1);
  EXPECT_EQ(leave_early(false), 2);
  // One run per call, whether it returned early or not: 1 + 1.
  EXPECT_EQ(runs, 2);
  {
    ScopeExit guard([&] { runs++; });
    guard.Release();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quernhold
