// What every engine's power-cut test shares: the run of the driver and the
// report of its counts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "quernhold/base/context.h"
#include "quernhold/base/format.h"
#include "quernhold/internal/powerloss/driver.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/store.h"

namespace quernhold::internal::powerloss {

// A workload on one engine of a store: the store opened with options at the
// folder the driver gives, the engine through open(ctx, store), both closed
// again (after a cut their errors are expected and ignored).
template <class E>
class EngineWork : public Workload {
 public:
  void Close() override {
    Forget();
    if (store_) (void)store_->Close(ctx_);
    engine_.reset();
    store_.reset();
  }

 protected:
  template <class Open>
  Error OpenStore(const std::string& dir, ::quernhold::Options options, Open&& open) {
    dir_ = dir;
    auto s = ::quernhold::Open(ctx_, dir, std::move(options));
    if (!s) return s.error();
    store_ = std::move(*s);
    auto e = std::forward<Open>(open)(ctx_, *store_);
    if (!e) return e.error();
    engine_ = std::move(*e);
    return {};
  }
  // Drops what the workload holds of the engine, before it closes.
  virtual void Forget() {}
  // A fault unless the SQLite file at dir_/name passes its integrity check.
  void CheckIntegrity(const std::string& name, Tally& t) const {
    if (const std::string ok = IntegrityOf(dir_ + "/" + name); ok != "ok") t.Fault(name + ": " + ok);
  }

  std::string dir_;
  Context ctx_;
  std::unique_ptr<::quernhold::Store> store_;
  std::shared_ptr<E> engine_;
};

// Drives make()'s work through `ci` cuts (QH_POWERLOSS_CUTS when set),
// prints the engine's counts and expects nothing lost, torn or wrong.
template <class Make>
Tally DriveAndReport(const std::string& engine, Make&& make, int ci) {
  testutil::TempDir tmp;
  Tally t = Drive(tmp.path(), make, CutBudget(ci));
  std::string phases;
  for (const auto& [phase, n] : t.phases) phases += Sprintf("%s%s %d", phases.empty() ? "" : ", ", phase, n);
  std::printf("powerloss %s: cuts %lld and %lld again in recovery, acknowledged operations checked %lld, lost %lld, "
              "torn %lld, runs with a fault %lld (the first: run %lld) (files torn by the layer %lld, unsynced pages dropped %lld, unsynced folder "
              "changes kept %lld); cuts by phase: %s\n",
              engine.c_str(), static_cast<long long>(t.cuts), static_cast<long long>(t.recuts),
              static_cast<long long>(t.checked), static_cast<long long>(t.lost), static_cast<long long>(t.torn),
              static_cast<long long>(t.failed), static_cast<long long>(t.first_failed), static_cast<long long>(t.files_torn), static_cast<long long>(t.pages_dropped),
              static_cast<long long>(t.names_kept), phases.c_str());
  EXPECT_GT(t.cuts, 0);
  EXPECT_GT(t.checked, 0);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.torn, 0);
  for (const std::string& f : t.faults) ADD_FAILURE() << engine << ": " << f;
  return t;
}

}  // namespace quernhold::internal::powerloss
