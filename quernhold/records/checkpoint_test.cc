#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "quernhold/records/engine_test_util.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using detail::Checkpoints;
using testing::RecordsFixture;

class RecordsCheckpoint : public RecordsFixture {
 protected:
  // One record whose body (about 240 KB of random letters) takes well over
  // a hundred log pages however it is compressed.
  void AppendLarge(std::mt19937_64& rng) {
    std::string body(240000, 'a');
    for (char& c : body) c = static_cast<char>('a' + rng() % 26);
    Record& r = Add("big", "large");
    r.Body = recs_.Text(std::move(body));
    ASSERT_FALSE(AppendBatch());
  }
  std::uintmax_t LogBytes() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(StoreDir() + "/records.db-wal", ec);
    return ec ? 0 : n;
  }
};

// No commit copies the log back by itself below the forced bound: appends
// and the publish leave it to the maintenance pass, which checkpoints after
// publishing, outside the append lock.
TEST_F(RecordsCheckpoint, ThePassCheckpointsWhatCommitsLeft) {
  Reopen({.SealAge = 1min});
  Checkpoints& c = *state().checkpoints;
  std::mt19937_64 rng(6);
  for (int i = 0; i < 8 && !HasFatalFailure(); ++i) AppendLarge(rng);
  EXPECT_GE(c.frames(), Checkpoints::kWantedFrames);
  clock_.Advance(1min);
  Maintained m;
  ASSERT_FALSE(engine_->Maintain(ctx_, m));
  EXPECT_EQ(m.SealedRecords, 8);
  EXPECT_EQ(c.frames(), 0);
  EXPECT_EQ(c.forced(), 0u);
  EXPECT_EQ(Count("select count(*) from heads"), 0);
}

// Without background work or a pass, the log is copied back inside the
// commit that takes it past the forced bound, and restarts: it stays
// bounded however much is appended.
TEST_F(RecordsCheckpoint, ALogNobodyCheckpointsStaysBounded) {
  Checkpoints& c = *state().checkpoints;
  std::mt19937_64 rng(7);
  int most = 0;
  for (int i = 0; i < 60 && !HasFatalFailure(); ++i) {
    AppendLarge(rng);
    most = std::max(most, c.frames());
  }
  EXPECT_GE(c.forced(), 1u);
  // One append of this size adds a few hundred pages past the bound.
  EXPECT_LT(most, Checkpoints::kForcedFrames + 400);
  EXPECT_LT(LogBytes(), std::uintmax_t{Checkpoints::kForcedFrames + 400} * (1024 + 24) + 32);
  EXPECT_EQ(Count("select count(*) from heads"), 60);
}

// With background work, the commit that passes the wanted bound asks the
// checkpoint job to run soon; the log then restarts from its beginning.
TEST_F(RecordsCheckpoint, BackgroundWorkCheckpointsWithoutAPass) {
  OpenAll({.Clock = clock_.AsClock()}, [](auto& ctx, auto& s) { return Open(ctx, s, {.SealAge = 1h}); });
  Checkpoints& c = *state().checkpoints;
  std::mt19937_64 rng(8);
  for (int i = 0; i < 12 && !HasFatalFailure(); ++i) AppendLarge(rng);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (c.frames() >= Checkpoints::kWantedFrames && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_LT(c.frames(), Checkpoints::kWantedFrames);
  EXPECT_EQ(c.forced(), 0u);
  EXPECT_EQ(Count("select count(*) from heads"), 12);
}

}  // namespace
}  // namespace quernhold::records
