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

// The workloads of the engines' power-cut tests.
std::unique_ptr<Workload> MakeKvWork();
std::unique_ptr<Workload> MakeJobsWork();
std::unique_ptr<Workload> MakeBlobsWork();
std::unique_ptr<Workload> MakeSqlWork();
std::unique_ptr<Workload> MakeRecordsWork();
std::unique_ptr<Workload> MakeMetricsWork();
std::unique_ptr<Workload> MakeBackupWork();

// A workload on one engine of a store: the store opened with options as the
// folder "store" inside the one the driver gives, the engine through
// open(ctx, store), both closed again (after a cut their errors are
// expected and ignored).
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
    dir_ = dir + "/store";
    auto s = ::quernhold::Open(ctx_, dir_, std::move(options));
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
  const std::string line = Sprintf(
      "powerloss %s: cuts %d and %d again in recovery, %d after a killed run (which left %d unsynced files and "
      "folder changes), %d syncs failed with the power on (%d places in the code, each at its first and last call, "
      "what it should have made durable dropped and kept); acknowledged operations checked %d, lost %d, torn %d, runs "
      "with a fault %d (the first: run %d) (files torn by the layer %d, unsynced pages dropped %d, unsynced folder "
      "changes kept %d); cuts by phase: %s\n",
      engine, t.cuts, t.recuts, t.killed, t.left, t.failed_syncs, t.places, t.checked, t.lost, t.torn, t.failed,
      t.first_failed, t.files_torn, t.pages_dropped, t.names_kept, phases);
  std::fputs(line.c_str(), stdout);
  EXPECT_GT(t.cuts, 0);
  EXPECT_GT(t.checked, 0);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.torn, 0);
  for (const std::string& f : t.faults) ADD_FAILURE() << engine << ": " << f;
  return t;
}

}  // namespace quernhold::internal::powerloss
