// A store directory with the blob engine open, a settable clock, and bare
// SQLite access to blobs.db for looking under the engine.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "quernhold/blobs/blobs.h"
#include "quernhold/blobs/state.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/store.h"

namespace quernhold::blobs::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class BlobsFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override { CloseAll(); }

  void CloseAll() {
    if (store_) {
      EXPECT_FALSE(store_->Close(ctx_));
    }
    blobs_.reset();
    store_.reset();
  }
  void Reopen(std::int64_t memory = 0, Options options = {.KeepFree = -1}) {
    CloseAll();
    auto s = ::quernhold::Open(ctx_, Dir(), {.Clock = clock_.AsClock(), .Memory = memory});
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    auto b = blobs::Open(ctx_, *store_, options);
    ASSERT_TRUE(b) << b.error().Text();
    blobs_ = std::move(*b);
  }
  std::string Dir() const { return dir_.Join("store"); }
  std::string BlobsDir() const { return Dir() + "/blobs"; }
  detail::State& S() { return *blobs_->state(); }

  Bucket Open_(std::string_view name, std::initializer_list<BucketOption> opts = {}) {
    auto b = OpenBucket(ctx_, *blobs_, name, opts);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : Bucket();
  }
  Result<Object> Put(const Bucket& b, std::string_view key, std::string_view bytes,
                     std::initializer_list<ObjectOption> opts = {}) {
    auto up = b.Create(ctx_, key, opts);
    if (!up) return Fail(up.error());
    for (std::size_t at = 0; at < bytes.size(); at += 65536)
      if (auto n = up->Write(bytes.substr(at, 65536)); !n) return Fail(n.error());
    return up->Commit(ctx_);
  }

  // One integer from blobs.db through a connection of its own.
  std::int64_t Count(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((BlobsDir() + "/blobs.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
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
    ASSERT_EQ(sqlite3_open_v2((BlobsDir() + "/blobs.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }
  bool Exists(const std::string& rel) {
    struct stat st {};
    return ::lstat((BlobsDir() + "/" + rel).c_str(), &st) == 0;
  }
  void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }
  Context ctx_;
  internal::testutil::TempDir dir_;
  SettableClock clock_;
  std::unique_ptr<::quernhold::Store> store_;
  std::shared_ptr<Store> blobs_;
};

}  // namespace quernhold::blobs::testing
