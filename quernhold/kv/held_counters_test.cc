#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/kv/kv_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

using namespace std::chrono_literals;

class HeldCountersTest : public testing::KvFixture {
 protected:
  void SetUp() override {
    KvFixture::SetUp();
    auto c = OpenCounters(ctx_, *kv_, "h", {LoseAtMost(1h)});
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
  }
  std::int64_t Rows() { return Count("select count(*) from cells"); }
  Counters c_;
};

TEST_F(HeldCountersTest, ChangesStayInMemoryUntilFlushed) {
  const std::int64_t rev = kv_->revision();
  ASSERT_EQ(*c_.Add(ctx_, "a", 2), 2);
  ASSERT_EQ(*c_.Max(ctx_, "a", 9), 9);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(kv_->revision(), rev);  // no write at all
  ASSERT_FALSE(c_.Delete(ctx_, "a"));
  EXPECT_EQ(*c_.Get(ctx_, "a"), 0);
  EXPECT_EQ(*c_.Add(ctx_, "b", 1), 1);
  Maintained m;
  ASSERT_FALSE(kv_->Maintain(ctx_, m));
  EXPECT_EQ(m.flushed, 2);
  EXPECT_EQ(Rows(), 1);  // a was deleted
  EXPECT_EQ(c_.Held(), 0);
  // Get of a key not held reads the file and holds nothing.
  EXPECT_EQ(*c_.Get(ctx_, "b"), 1);
  EXPECT_EQ(c_.Held(), 0);
  // A flush with nothing dirty takes no revision.
  const std::int64_t after = kv_->revision();
  ASSERT_FALSE(kv_->Maintain(ctx_, m));
  EXPECT_EQ(m.flushed, 0);
  EXPECT_EQ(kv_->revision(), after);
}

TEST_F(HeldCountersTest, ReachingTheBoundFlushesEvictsAndAdds) {
  for (int i = 0; i < 100'000; i++) ASSERT_TRUE(c_.Add(ctx_, "k" + std::to_string(i), 1));
  EXPECT_EQ(c_.Held(), 100'000);
  EXPECT_EQ(Rows(), 0);
  ASSERT_TRUE(c_.Add(ctx_, "new", 1));
  EXPECT_EQ(c_.Held(), 1);
  EXPECT_EQ(Rows(), 100'000);
  // Batches of 10,000 share a version; ten batches, ten versions.
  EXPECT_EQ(Count("select count(distinct version) from cells"), 10);
  EXPECT_EQ(Count("select max(n) from (select count(*) as n from cells group by version)"), 10'000);
}

TEST_F(HeldCountersTest, FailedFlushDirtiesAgain) {
  ASSERT_TRUE(c_.Add(ctx_, "a", 1));
  ASSERT_TRUE(c_.Add(ctx_, "b", 1));
  Exec("create trigger refuse before insert on cells begin select raise(abort, 'injected fault'); end");
  Maintained m;
  Error err = kv_->Maintain(ctx_, m);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("kv: flush counters: counter bucket \"h\": "), std::string::npos) << err.Text();
  EXPECT_EQ(m.flushed, 0);
  EXPECT_EQ(c_.Held(), 2);
  ASSERT_TRUE(c_.Add(ctx_, "a", 5));  // changed meanwhile: the latest value goes out
  Exec("drop trigger refuse");
  ASSERT_FALSE(kv_->Maintain(ctx_, m));
  EXPECT_EQ(m.flushed, 2);
  EXPECT_EQ(Count("select value from cells where path = x'0261'"), 6);
  EXPECT_EQ(Count("select value from cells where path = x'0262'"), 1);
}

// A flush that fails part way counts what it wrote: the batches before the
// failure of one bucket, and every other bucket's counters.
TEST_F(HeldCountersTest, AFailedFlushCountsWhatItWrote) {
  auto g = OpenCounters(ctx_, *kv_, "g", {LoseAtMost(1h)});
  ASSERT_TRUE(g) << g.error().Text();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(g->Add(ctx_, "k" + std::to_string(i), 1));
  for (int i = 0; i < 10'001; i++) ASSERT_TRUE(c_.Add(ctx_, "k" + std::to_string(i), 1));
  // h's first batch of 10,000 goes in; its second fails.
  Exec("create table tally (n integer not null); insert into tally values (0); "
       "create trigger tally after insert on cells when new.bucket = (select id from buckets where name = 'h') "
       "begin update tally set n = n + 1; end; "
       "create trigger refuse before insert on cells when new.bucket = (select id from buckets where name = 'h') "
       "and (select n from tally) >= 10000 begin select raise(abort, 'injected fault'); end");
  Maintained m;
  Error err = kv_->Maintain(ctx_, m);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("kv: flush counters: counter bucket \"h\": "), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("\"g\""), std::string::npos) << err.Text();
  EXPECT_EQ(m.flushed, 10'003);
  EXPECT_EQ(Rows(), 10'003);
  Exec("drop trigger refuse");
  ASSERT_FALSE(kv_->Maintain(ctx_, m));
  EXPECT_EQ(m.flushed, 1);
  EXPECT_EQ(Rows(), 10'004);
}

TEST_F(HeldCountersTest, CloseFlushes) {
  ASSERT_TRUE(c_.Add(ctx_, "a", 41));
  ASSERT_TRUE(c_.Add(ctx_, "a", 1));
  Reopen();
  auto c = OpenCounters(ctx_, *kv_, "h", {LoseAtMost(1h)});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Get(ctx_, "a"), 42);
}

TEST_F(HeldCountersTest, ConcurrentAddsAndFlushesLoseNothing) {
  constexpr int kThreads = 8, kAdds = 2'000;
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop.load()) {
      Error err = kv_->Maintain(ctx_);
      EXPECT_FALSE(err) << err.Text();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kAdds; i++) {
        auto v = c_.Add(ctx_, "k" + std::to_string(i % 16), 1);
        EXPECT_TRUE(v);
        if (i % 500 == 0) {
          EXPECT_TRUE(c_.Get(ctx_, "k" + std::to_string(t)));
        }
      }
    });
  for (auto& w : workers) w.join();
  stop = true;
  flusher.join();
  ASSERT_FALSE(kv_->Maintain(ctx_));
  EXPECT_EQ(Count("select sum(value) from cells"), kThreads * kAdds);
}

// A held change inside the store's own Tx is refused at once: a Clear of the
// held counters waiting for the writer the Tx holds keeps every change out,
// so waiting there would never end.
TEST_F(HeldCountersTest, ChangeInsideOwnTxIsRefusedWhileAClearWaits) {
  ASSERT_TRUE(c_.Add(ctx_, "a", 3));
  auto lim = OpenLimiter(ctx_, *kv_, "api", {Rate(10, 1s)});
  ASSERT_TRUE(lim);
  std::thread clearing;
  std::atomic<bool> cleared{false};
  Error err = kv_->Tx(ctx_, [&](Tx&) -> Error {
    clearing = std::thread([&] {
      Error e = c_.Clear(ctx_);
      EXPECT_FALSE(e) << e.Text();
      cleared = true;
    });
    // Give the Clear time to take the counters' gate and wait for the writer.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cleared.load());
    auto added = c_.Add(ctx_, "a", 1);
    EXPECT_TRUE(!added && Is(added.error(), ErrInvalidRequest));
    auto maxed = c_.Max(ctx_, "b", 1);
    EXPECT_TRUE(!maxed && Is(maxed.error(), ErrInvalidRequest));
    Error deleted = c_.Delete(ctx_, "a");
    EXPECT_TRUE(Is(deleted, ErrInvalidRequest)) << deleted.Text();
    auto allowed = lim->AllowN(ctx_, "u", 1);
    EXPECT_TRUE(!allowed && Is(allowed.error(), ErrInvalidRequest));
    // A read waits for nothing the Tx holds.
    auto got = c_.Get(ctx_, "a");
    EXPECT_TRUE(got && *got == 3);
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  clearing.join();
  EXPECT_EQ(*c_.Get(ctx_, "a"), 0);
  EXPECT_EQ(c_.Held(), 0);
}

}  // namespace
}  // namespace quernhold::kv
