// Test fixtures around a store: a store directory in a temporary folder, a
// settable clock, and (EngineFixture) one engine open on the store with bare
// SQLite access to the engine's file, for looking under the engine.
//
//   class KvFixture : public EngineFixture<kv::Store> {
//     KvFixture() : EngineFixture("kv.db") {}
//     void SetUp() override { Reopen(); }
//     void Reopen() { OpenAll({.Clock = clock_.AsClock()}, [](auto& ctx, auto& s) { return kv::Open(ctx, s); }); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/store.h"

namespace quernhold::internal::testutil {

// The settable clock's start, in Unix milliseconds.
inline constexpr std::int64_t kStart = 1'700'000'000'000;

// One integer from the SQLite file at path through a connection of its own;
// -1 when the query gives no row.
std::int64_t CountIn(const std::string& path, const std::string& sql);
// Runs sql on the SQLite file at path through a connection of its own.
void ExecIn(const std::string& path, const std::string& sql);

// The store at dir, or nullptr (and a failed test) when it does not open.
inline std::unique_ptr<Store> MustOpen(const std::string& dir, ::quernhold::Options opts = {}) {
  auto s = ::quernhold::Open(Context(), dir, std::move(opts));
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// A store in dir_/store. Closing it expects no error.
class StoreFixture : public ::testing::Test {
 protected:
  void TearDown() override { CloseAll(); }

  std::string StoreDir() const { return dir_.Join("store"); }
  std::int64_t NowMs() const { return clock_.Now().UnixMilli(); }

  // Closes the store, then lets go of what was opened on it and of the store.
  void CloseAll() {
    if (store_) {
      EXPECT_FALSE(store_->Close(ctx_));
    }
    DropEngines();
    store_.reset();
  }
  // Closes all, then opens the store with options.
  void OpenStoreWith(::quernhold::Options options) {
    CloseAll();
    auto s = ::quernhold::Open(ctx_, StoreDir(), std::move(options));
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }

  TempDir dir_;
  Context ctx_;
  SettableClock clock_{Time::UnixMilli(kStart)};
  std::unique_ptr<Store> store_;

 private:
  virtual void DropEngines() {}
};

// A store with the engine E open on it (engine_), and Count/Exec on the
// engine's file (file, relative to the store's directory).
template <class E>
class EngineFixture : public StoreFixture {
 protected:
  explicit EngineFixture(const std::string& file) : file_(StoreDir() + "/" + file) {}

  // Closes all, then opens the store with options and the engine through
  // open(ctx_, *store_), which gives a Result<std::shared_ptr<E>>.
  template <class OpenEngine>
  void OpenAll(::quernhold::Options options, OpenEngine&& open) {
    OpenStoreWith(std::move(options));
    if (!store_) return;
    auto e = std::forward<OpenEngine>(open)(ctx_, *store_);
    ASSERT_TRUE(e) << e.error().Text();
    engine_ = std::move(*e);
  }

  // One integer from the engine's file through a connection of its own.
  std::int64_t Count(const std::string& sql) { return CountIn(file_, sql); }
  void Exec(const std::string& sql) { ExecIn(file_, sql); }

  std::shared_ptr<E> engine_;

 private:
  void DropEngines() override { engine_.reset(); }

  std::string file_;
};

}  // namespace quernhold::internal::testutil
