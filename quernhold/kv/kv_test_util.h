// A store directory with the kv engine open, a settable clock, and bare
// SQLite access to kv.db for looking under the engine.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/kv/kv.h"
#include "quernhold/store.h"

namespace quernhold::kv::testing {

inline constexpr std::int64_t kStart = 1'700'000'000'000;

class KvFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override { CloseAll(); }

  void CloseAll() {
    if (store_) {
      EXPECT_FALSE(store_->Close(ctx_));
    }
    kv_.reset();
    store_.reset();
  }
  void Reopen(std::int64_t memory = 0) {
    CloseAll();
    auto s = ::quernhold::Open(ctx_, dir_.Join("store"), {.Clock = clock_.AsClock(), .Memory = memory});
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    auto k = kv::Open(ctx_, *store_);
    ASSERT_TRUE(k) << k.error().Text();
    kv_ = std::move(*k);
  }
  template <class T>
  Bucket<T> Open_(std::string_view name, std::initializer_list<OpenOption> opts = {}) {
    auto b = OpenBucket<T>(ctx_, *kv_, name, opts);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : Bucket<T>();
  }
  std::int64_t NowMs() const { return clock_.Now().UnixMilli(); }

  // One integer from kv.db through a connection of its own.
  std::int64_t Count(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir_.Join("store") + "/kv.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_.Join("store") + "/kv.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  internal::testutil::TempDir dir_;
  Context ctx_;
  SettableClock clock_{Time::UnixMilli(kStart)};
  std::unique_ptr<::quernhold::Store> store_;
  std::shared_ptr<kv::Store> kv_;
};

}  // namespace quernhold::kv::testing
