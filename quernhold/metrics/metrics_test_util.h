// The metrics engine on a store in a temporary folder, with a settable
// clock and bare SQLite access to metrics.db, for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/metrics/metrics_store.h"

namespace quernhold::metrics {

class MetricsFixture : public internal::testutil::EngineFixture<Store> {
 protected:
  MetricsFixture() : EngineFixture("metrics.db") {}
  void SetUp() override { Reopen(); }
  void Reopen(Options opts = {}, ::quernhold::Options store = {}) {
    opts_ = opts;
    store.Clock = clock_.AsClock();
    store.Manual = true;
    OpenAll(std::move(store), [&](auto& ctx, auto& s) { return Open(ctx, s, opts_); });
  }

  Options opts_;
};

}  // namespace quernhold::metrics
