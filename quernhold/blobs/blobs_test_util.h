// A store directory with the blob engine open, a settable clock, and bare
// SQLite access to blobs.db for looking under the engine.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "quernhold/blobs/blobs.h"
#include "quernhold/blobs/state.h"
#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/store.h"

namespace quernhold::blobs::testing {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error,
// so tests compare against its absence.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class BlobsFixture : public internal::testutil::EngineFixture<Store> {
 protected:
  // The path given to the engine fixture is the index relative to the store directory, which the
  // fixture opens for bare SQLite access under the engine.
  BlobsFixture() : EngineFixture("blobs/blobs.db") {}
  void SetUp() override { Reopen(); }

  // KeepFree defaults to -1 here, so CheckFree skips the disk-free test and uploads in tests never
  // fail on a nearly full disk; the settable clock is passed as the store's clock.
  void Reopen(std::int64_t memory = 0, Options options = {.KeepFree = -1}) {
    OpenAll({.Clock = clock_.AsClock(), .Memory = memory},
            [&](const Context& ctx, ::quernhold::Store& s) { return blobs::Open(ctx, s, options); });
  }
  std::string Dir() const { return StoreDir(); }
  std::string BlobsDir() const { return Dir() + "/blobs"; }
  detail::State& S() { return *blobs_->state(); }

  // A failed OpenBucket records a test failure and returns a default Bucket so the test body can
  // go on.
  Bucket Open_(std::string_view name, std::initializer_list<BucketOption> opts = {}) {
    auto b = OpenBucket(ctx_, *blobs_, name, opts);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : Bucket();
  }
  // Writes in chunks of 65536 bytes, so a larger content goes through several Write calls. On the
  // first failure it returns at once, and destroying the still-live upload aborts it.
  Result<Object> Put(const Bucket& b, std::string_view key, std::string_view bytes,
                     std::initializer_list<ObjectOption> opts = {}) {
    auto up = b.Create(ctx_, key, opts);
    if (!up) return Fail(up.error());
    for (std::size_t at = 0; at < bytes.size(); at += 65536)
      if (auto n = up->Write(bytes.substr(at, 65536)); !n) return Fail(n.error());
    return up->Commit(ctx_);
  }

  // Uses lstat, so a symbolic link counts as existing even when its target does not; rel is taken
  // relative to the "blobs" folder.
  bool Exists(const std::string& rel) {
    struct stat st {};
    return ::lstat((BlobsDir() + "/" + rel).c_str(), &st) == 0;
  }
  void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }

  // A reference to the fixture's engine pointer, so it shows the engine that Reopen opened last.
  std::shared_ptr<Store>& blobs_ = engine_;
};

}  // namespace quernhold::blobs::testing
