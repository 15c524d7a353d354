/*
 * Tests Clear on bucket branches and the maintenance pass that finishes it, with expiry and held
 * counters included. A Clear of a branch with at most 10,000 rows deletes them at once. A larger
 * one leaves a row in `branches` that hides the branch's older rows until Maintain deletes them.
 * Inside a Tx, a larger Clear fails instead. Each test reads the tables directly through Count to
 * see what the store did beneath the bucket API.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/kv/kv_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

using namespace std::chrono_literals;

class ClearTest : public testing::KvFixture {
 protected:
  // n keys under the branch, written in one transaction.
  void Fill(const Bucket<std::string>& b, int n, const std::string& stem = "k") {
    // All n keys go through one Tx, so the branch is filled by a single write rather than n
    // separate commits.
    ASSERT_FALSE(kv_->Tx(ctx_, [&](Tx& tx) -> Error {
      auto in = b.WithTx(tx);
      for (int i = 0; i < n; i++)
        if (Error err = in.Set(ctx_, stem + std::to_string(i), "v")) return err;
      return {};
    }));
  }
  std::int64_t Rows() { return Count("select count(*) from cells"); }
  std::int64_t Marks() { return Count("select count(*) from branches"); }
};

TEST_F(ClearTest, SmallBranchAtOnceLargeByMark) {
  auto b = Open_<std::string>("b");
  // Exactly 10,000 keys is at the bound, so Clear deletes them at once; the 10,001 of "large" are
  // one over and take the mark path.
  Fill(b.Of("small"), 10'000);
  Fill(b.Of("large"), 10'001);
  ASSERT_FALSE(b.Set(ctx_, "root", "r"));
  ASSERT_FALSE(b.Of("small").Clear(ctx_));
  EXPECT_EQ(Marks(), 0);
  // 10,001 rows of "large" plus the root key "r"; the small branch's rows are already gone.
  EXPECT_EQ(Rows(), 10'002);

  ASSERT_FALSE(b.Of("large").Clear(ctx_));
  EXPECT_EQ(Marks(), 1);
  EXPECT_EQ(Rows(), 10'002);  // still there, hidden
  EXPECT_FALSE(*b.Of("large").Has(ctx_, "k0"));
  EXPECT_FALSE(*b.Of("large").Has(ctx_, "k10000"));
  EXPECT_EQ(b.Of("large").Scan(ctx_, {})->Entries.size(), 0u);
  EXPECT_TRUE(*b.Has(ctx_, "root"));
  // A key written after the mark is visible.
  ASSERT_FALSE(b.Of("large").Set(ctx_, "k5", "new"));
  EXPECT_EQ(b.Of("large").Get(ctx_, "k5")->first, "new");

  Maintained m;
  ASSERT_FALSE(kv_->Maintain(ctx_, m));
  // Of the 10,001 marked rows, k5 was rewritten after the mark and survives, so Maintain deletes
  // 10,000, leaving k5 and "root".
  EXPECT_EQ(m.cleared, 10'000);  // k5 was rewritten after the mark
  EXPECT_EQ(Marks(), 0);
  EXPECT_EQ(Rows(), 2);
  EXPECT_FALSE(kv_->MaintenanceBacklog());
}

TEST_F(ClearTest, MarkHidesOnlyItsBranchAndMovesForward) {
  auto b = Open_<std::string>("b");
  Fill(b.Of("u1"), 10'001);
  // The "deep" branch under u1 makes the u1 branch 10,004 rows, and its keys are hidden by u1's
  // mark too.
  Fill(b.Of("u1", "deep"), 3);
  Fill(b.Of("u2"), 2);
  ASSERT_FALSE(b.Of("u1").Clear(ctx_));
  EXPECT_EQ(b.Of("u2").Scan(ctx_, {})->Entries.size(), 2u);
  EXPECT_FALSE(*b.Of("u1", "deep").Has(ctx_, "k0"));
  const std::int64_t first = Count("select cleared from branches");
  // A second mark on the same branch updates the existing row rather than adding one, so Marks
  // stays 1 while `cleared` grows.
  ASSERT_FALSE(b.Of("u1").Clear(ctx_));  // still more than 10,000 rows: the mark moves
  EXPECT_GT(Count("select cleared from branches"), first);
  EXPECT_EQ(Marks(), 1);

  // The root's mark hides every branch.
  ASSERT_FALSE(kv_->Maintain(ctx_));
  // u2's 2 rows plus these 10,001 put the whole bucket over the bound, so the root Clear marks
  // rather than deletes.
  Fill(b.Of("u3"), 10'001);
  ASSERT_FALSE(b.Clear(ctx_));
  EXPECT_EQ(Count("select length(prefix) from branches"), 0);
  EXPECT_FALSE(*b.Of("u2").Has(ctx_, "k0"));
}

TEST_F(ClearTest, MaintenanceWorksInBatches) {
  auto b = Open_<std::string>("b");
  // 25,000 is more than twice kClearBound, yet one Maintain call deletes all of them and removes
  // the mark.
  Fill(b, 25'000);
  ASSERT_FALSE(b.Clear(ctx_));
  Maintained m;
  ASSERT_FALSE(kv_->Maintain(ctx_, m));
  EXPECT_EQ(m.cleared, 25'000);
  EXPECT_EQ(Marks(), 0);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(ClearTest, InsideTxRefusesMoreThanBound) {
  auto b = Open_<std::string>("b");
  Fill(b, 10'001);
  Error inner;
  ASSERT_FALSE(kv_->Tx(ctx_, [&](Tx& tx) -> Error {
    inner = b.WithTx(tx).Clear(ctx_);
    // Returning no error lets the Tx commit despite the refused Clear, so the unchanged row count
    // shows the Clear itself wrote nothing.
    return {};  // the Tx goes on
  }));
  ASSERT_TRUE(Is(inner, ErrResourceLimit));
  EXPECT_NE(inner.Text().find("a Clear of more than 10000 keys inside a transaction"), std::string::npos)
      << inner.Text();
  EXPECT_EQ(Rows(), 10'001);
  EXPECT_EQ(Marks(), 0);
}

TEST_F(ClearTest, ExpiryDeletesAtNowAndLeavesLater) {
  auto b = Open_<std::string>("b");
  ASSERT_FALSE(b.Set(ctx_, "now", "v", {TTL(1000ms)}));
  ASSERT_FALSE(b.Set(ctx_, "later", "v", {TTL(1001ms)}));
  ASSERT_FALSE(b.Set(ctx_, "big", std::string(2000, 'x'), {TTL(1ms)}));  // spilled
  ASSERT_FALSE(b.Set(ctx_, "never", "v"));
  // After 1000ms, "now" expires exactly at the clock, "big" is past its TTL, and "later" is 1ms
  // short.
  clock_.Advance(1000ms);
  Maintained m;
  ASSERT_FALSE(kv_->Maintain(ctx_, m));
  EXPECT_EQ(m.expired, 2);
  EXPECT_EQ(Rows(), 2);
  // The expired spilled value takes its `spilled` row with it, not only its cell.
  EXPECT_EQ(Count("select count(*) from spilled"), 0);
}

TEST_F(ClearTest, HeldCountersDropWithTheirBranch) {
  auto c = OpenCounters(ctx_, *kv_, "c", {LoseAtMost(1h)});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Of("a").Add(ctx_, "x", 1));
  ASSERT_FALSE(kv_->Maintain(ctx_));
  // After the Maintain above, this add stays held in memory as dirty instead of being written.
  ASSERT_TRUE(c->Of("a").Add(ctx_, "x", 1));  // dirty, held
  ASSERT_TRUE(c->Of("a", "b").Add(ctx_, "y", 1));
  ASSERT_TRUE(c->Of("ab").Add(ctx_, "x", 5));
  ASSERT_TRUE(c->Add(ctx_, "a", 7));
  // Clearing "a" must drop the held counts of "a" and its child "a","b", but not the sibling "ab"
  // or the root key "a", which only share bytes with it.
  ASSERT_FALSE(c->Of("a").Clear(ctx_));
  EXPECT_EQ(c->Held(), 2);
  EXPECT_EQ(*c->Of("a").Get(ctx_, "x"), 0);
  EXPECT_EQ(*c->Of("a", "b").Get(ctx_, "y"), 0);
  EXPECT_EQ(*c->Of("ab").Get(ctx_, "x"), 5);
  EXPECT_EQ(*c->Get(ctx_, "a"), 7);
  ASSERT_FALSE(kv_->Maintain(ctx_));
  // Only the "ab" and root counters reach the table.
  EXPECT_EQ(Rows(), 2);
}

}  // namespace
}  // namespace quernhold::kv
