// A store directory with the kv engine open, a settable clock, and bare
// SQLite access to kv.db for looking under the engine. The store runs no
// background work (Manual): a test calls Maintain and FlushRenewals itself,
// so that a timed pass cannot flush or expire in the middle of a slow test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/kv/kv.h"
#include "quernhold/store.h"

namespace quernhold::kv::testing {

using internal::testutil::kStart;

class KvFixture : public internal::testutil::EngineFixture<kv::Store> {
 protected:
  KvFixture() : EngineFixture("kv.db") {}
  void SetUp() override { Reopen(); }

  void Reopen(std::int64_t memory = 0) {
    OpenAll({.Manual = true, .Clock = clock_.AsClock(), .Memory = memory},
            [](const Context& ctx, ::quernhold::Store& s) { return kv::Open(ctx, s); });
  }
  template <class T>
  Bucket<T> Open_(std::string_view name, std::initializer_list<OpenOption> opts = {}) {
    auto b = OpenBucket<T>(ctx_, *kv_, name, opts);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : Bucket<T>();
  }

  std::shared_ptr<kv::Store>& kv_ = engine_;
};

}  // namespace quernhold::kv::testing
