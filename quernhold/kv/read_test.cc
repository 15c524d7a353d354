/*
 * Tests bucket reads against the engine through the shared kv fixture, whose clock only moves when
 * a test advances it. The scan test covers paging after a key, page limits and their errors, owner
 * scoping, hidden expired rows and a value that fails to decode. A second test shows the byte cap
 * cutting a page of five largest values down to four. Point reads of absent and expired keys come
 * next, then sliding renewals: the threshold, immediate writes near expiry, queueing inside a Tx,
 * flushing and the write at close. Last, the renewal queue is tested on its own: its bound,
 * replacement of a waiting renewal, and give-back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "quernhold/kv/kv_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

using namespace std::chrono_literals;
using ReadTest = testing::KvFixture;

// Collects a page's keys in order, so a whole page compares in one expectation.
std::vector<std::string> Keys(const Page<std::string>& p) {
  std::vector<std::string> out;
  for (const auto& e : p.Entries) out.push_back(e.Key);
  return out;
}

TEST_F(ReadTest, ScanPagesAndBounds) {
  auto b = Open_<std::string>("scan");
  // "k0" sorts between "k" and "l", so a scan after "k" must skip "k" itself yet return "k0".
  for (const char* k : {"j", "k", "k0", "l"}) ASSERT_FALSE(b.Set(ctx_, k, k));
  // Rows under owners are not seen by the unscoped scans below, and b.Of("u1") sees "own" but not
  // the row one owner deeper.
  ASSERT_FALSE(b.Of("u1").Set(ctx_, "own", "x"));
  ASSERT_FALSE(b.Of("u1", "u2").Set(ctx_, "deeper", "x"));

  auto after = b.Scan(ctx_, {"k", 0});
  ASSERT_TRUE(after);
  EXPECT_EQ(Keys(*after), (std::vector<std::string>{"k0", "l"}));
  EXPECT_FALSE(after->More);
  // The last page leaves Next as an empty Query, which tells the caller to stop.
  EXPECT_EQ(after->Next, Query{});
  EXPECT_EQ(Keys(*b.Of("u1").Scan(ctx_, {})), (std::vector<std::string>{"own"}));

  // A limit equal to the row count: Scan reads n+1 rows, finds no fifth, and leaves More false.
  auto exact = b.Scan(ctx_, {"", 4});
  EXPECT_EQ(exact->Entries.size(), 4u);
  EXPECT_FALSE(exact->More);
  // With limit 3 the fourth row read sets More, and Next resumes after the last key returned,
  // "k0", with the same limit.
  auto first = b.Scan(ctx_, {"", 3});
  EXPECT_TRUE(first->More);
  EXPECT_EQ(first->Next, (Query{"k0", 3}));
  EXPECT_EQ(Keys(*b.Scan(ctx_, first->Next)), (std::vector<std::string>{"l"}));

  // -1 and 1001 lie just outside 0..1000; 0 is valid and means the default page of 100.
  for (std::int64_t bad : {-1, 1001}) {
    auto p = b.Scan(ctx_, {"", bad});
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Text().find(Sprintf("a page of %d keys; at most 1000", bad)), std::string::npos);
  }
  clock_.Advance(1ms);
  ASSERT_FALSE(b.Set(ctx_, "gone", "x", {TTL(1ms)}));
  clock_.Advance(1ms);
  EXPECT_EQ(b.Scan(ctx_, {})->Entries.size(), 4u);  // expired rows are not seen

  std::vector<std::string> all;
  // The comma expression pushes the key, then returns true for each entry.
  ASSERT_FALSE(b.All(ctx_, [&](const Entry<std::string>& e) { return all.push_back(e.Key), true; }));
  EXPECT_EQ(all.size(), 4u);

  // A value that does not decode fails the whole scan, naming its key.
  Exec("update cells set value = 'text' where path = x'026c'");
  // The stored value no longer decodes as a string, so build fails for that row and Scan returns
  // at once.
  auto broken = b.Scan(ctx_, {});
  ASSERT_FALSE(broken);
  // The error names the key relative to the bucket, as KeyOf cuts it from the stored path.
  EXPECT_EQ(As<KeyError>(broken.error())->Path, "l");
}

// Five values of kMaxValue bytes each: kPageBytes is four times that, so the fifth would pass the
// cap and the page stops at four with More set, though limit 10 allows more.
TEST_F(ReadTest, PagesStopAtFourMebibytes) {
  auto b = Open_<std::string>("big");
  for (int i = 0; i < 5; i++) ASSERT_FALSE(b.Set(ctx_, "k" + std::to_string(i), std::string(kMaxValue, 'x')));
  auto page = b.Scan(ctx_, {"", 10});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Entries.size(), 4u);
  EXPECT_TRUE(page->More);
  auto rest = b.Scan(ctx_, page->Next);
  EXPECT_EQ(rest->Entries.size(), 1u);
  EXPECT_FALSE(rest->More);
}

// TTL 5 ms: the row is live after 4 ms and gone at exactly 5 ms, so a row whose expiry equals now
// counts as expired.
TEST_F(ReadTest, ReadsOfAbsentExpiredAndBudget) {
  auto b = Open_<std::string>("r");
  auto none = b.GetEntry(ctx_, "none");
  ASSERT_TRUE(none);
  // An absent key is no error; second reports found as false.
  EXPECT_FALSE(none->second);
  ASSERT_FALSE(b.Set(ctx_, "k", "v", {TTL(5ms)}));
  clock_.Advance(4ms);
  EXPECT_TRUE(b.Get(ctx_, "k")->second);
  clock_.Advance(1ms);
  EXPECT_FALSE(b.Get(ctx_, "k")->second);
  EXPECT_FALSE(*b.Has(ctx_, "k"));
}

// Sliding(1h) gives a threshold of 60 min minus 2 min (a thirtieth): a read renews only when under
// 58 minutes are left.
TEST_F(ReadTest, SlidingRenewals) {
  auto b = Open_<std::string>("slide", {Sliding(1h)});
  auto e = b.SetEntry(ctx_, "k", "v");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ExpiresAt.UnixMilli(), NowMs() + 3'600'000);  // new rows live the span

  // 59 minutes left is not below 58, so Renew returns early.
  clock_.Advance(1min);  // 59 minutes left: nothing
  ASSERT_TRUE(b.Get(ctx_, "k")->second);
  EXPECT_EQ(kv_->queued_renewals(), 0u);
  // 57 minutes left is below the threshold but above the 60 s limit, so the renewal is queued, not
  // written.
  clock_.Advance(2min);  // 57 minutes left: queued
  ASSERT_TRUE(*b.Has(ctx_, "k"));
  EXPECT_EQ(kv_->queued_renewals(), 1u);
  EXPECT_EQ(b.GetEntry(ctx_, "k")->first.ExpiresAt, e->ExpiresAt);  // not written yet
  auto renewed = kv_->FlushRenewals(ctx_);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, 1);
  EXPECT_EQ(b.GetEntry(ctx_, "k")->first.ExpiresAt.UnixMilli(), NowMs() + 3'600'000);

  // A row rewritten before the flush keeps its new state.
  clock_.Advance(3min);
  // This read queues a renewal guarded by the version and expiry it saw; the rewrite changes both,
  // so the flush matches no row and changes 0.
  ASSERT_TRUE(b.Get(ctx_, "k")->second);
  auto rewritten = b.SetEntry(ctx_, "k", "w", {TTL(2h)});
  EXPECT_EQ(*kv_->FlushRenewals(ctx_), 0);
  EXPECT_EQ(b.GetEntry(ctx_, "k")->first.ExpiresAt, rewritten->ExpiresAt);

  // 30 s left: written at once.
  ASSERT_FALSE(b.Set(ctx_, "soon", "v", {TTL(30s)}));
  // 30 s left is under 60,000 ms and no Tx holds the writer, so Renew writes at once and queues
  // nothing.
  ASSERT_TRUE(b.Get(ctx_, "soon")->second);
  EXPECT_EQ(kv_->queued_renewals(), 0u);
  EXPECT_EQ(b.GetEntry(ctx_, "soon")->first.ExpiresAt.UnixMilli(), NowMs() + 3'600'000);

  // Inside a Tx it is queued instead; Scan asks for nothing.
  ASSERT_FALSE(b.Set(ctx_, "tx", "v", {TTL(30s)}));
  // Under 60 s left, yet the read queues, since writing would wait for the writer this Tx holds.
  ASSERT_FALSE(kv_->Tx(ctx_, [&](Tx& tx) -> Error {
    auto got = b.WithTx(tx).Get(ctx_, "tx");
    return got ? Error() : got.error();
  }));
  EXPECT_EQ(kv_->queued_renewals(), 1u);
  ASSERT_FALSE(b.Set(ctx_, "scan", "v", {TTL(30s)}));
  // Scan never calls Renew, so the count stays at one although "scan" has only 30 s left.
  ASSERT_TRUE(b.Scan(ctx_, {}));
  EXPECT_EQ(kv_->queued_renewals(), 1u);
  // Close writes what waits.
  CloseAll();
  // The clock has not moved since the Tx read, so the expiry Close wrote equals now plus one hour.
  EXPECT_EQ(Count("select expires from cells where path = x'027478'"), NowMs() + 3'600'000);
}

// The renewal queue holds at most 100,000 rows: a new row beyond is dropped,
// a waiting row takes its newer renewal, and a failed flush puts back only
// what was not queued again meanwhile.
TEST(RenewalQueue, BoundAndGiveBack) {
  // Fills the queue to its bound with distinct rows.
  detail::Renewals q;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(detail::Renewals::kMaxWaiting); i++)
    q.Ask({1, std::to_string(i)}, {i, 10, 20});
  EXPECT_EQ(q.size(), detail::Renewals::kMaxWaiting);
  // At the bound a new row is dropped without error.
  q.Ask({1, "another"}, {1, 10, 20});
  EXPECT_EQ(q.size(), detail::Renewals::kMaxWaiting);
  // A waiting row still takes its newer renewal at the bound.
  q.Ask({1, "7"}, {7, 10, 99});
  auto taken = q.Take();
  EXPECT_EQ(q.size(), 0u);
  ASSERT_EQ(taken.size(), detail::Renewals::kMaxWaiting);
  bool seen_another = false;
  for (const auto& a : taken) {
    seen_another |= a.row.path == "another";
    if (a.row.path == "7") {
      EXPECT_EQ(a.renewal.until, 99);
    }
  }
  EXPECT_FALSE(seen_another);

  // Queued after Take, so GiveBack must keep until 500 for "0" while restoring "1" with 20.
  q.Ask({1, "0"}, {0, 10, 500});  // queued again while the flush ran
  q.GiveBack({{{1, "0"}, {0, 10, 20}}, {{1, "1"}, {1, 10, 20}}});
  auto back = q.Take();
  ASSERT_EQ(back.size(), 2u);
  for (const auto& a : back) EXPECT_EQ(a.renewal.until, a.row.path == "0" ? 500 : 20);
}

}  // namespace
}  // namespace quernhold::kv
