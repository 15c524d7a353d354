// What every engine's power-cut test shares: the run of the driver and the
// report of its counts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quernhold/internal/powerloss/driver.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::powerloss {

// Drives make()'s work through `ci` cuts (QH_POWERLOSS_CUTS when set),
// prints the engine's counts and expects nothing lost, torn or wrong.
template <class Make>
Tally DriveAndReport(const std::string& engine, Make&& make, int ci) {
  testutil::TempDir tmp;
  Tally t = Drive(tmp.path(), make, CutBudget(ci));
  std::printf("powerloss %s: cuts %lld, acknowledged operations checked %lld, lost %lld, torn %lld "
              "(files torn by the layer %lld, unsynced pages dropped %lld)\n",
              engine.c_str(), static_cast<long long>(t.cuts), static_cast<long long>(t.checked),
              static_cast<long long>(t.lost), static_cast<long long>(t.torn), static_cast<long long>(t.files_torn),
              static_cast<long long>(t.pages_dropped));
  EXPECT_GT(t.cuts, 0);
  EXPECT_GT(t.checked, 0);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.torn, 0);
  for (const std::string& f : t.faults) ADD_FAILURE() << engine << ": " << f;
  return t;
}

}  // namespace quernhold::internal::powerloss
