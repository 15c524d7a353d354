/*
 * Tests a counters bucket through a table of steps, expiry counted from creation, owner paths, a
 * corrupt row and the refusals of OpenCounters. Every parameterized case runs twice: once stored,
 * and once held in memory with LoseAtMost(1h); both must give the same values. Tests look into
 * kv.db with Count and Exec, and call kv_->Maintain first so held values are written and clean
 * ones dropped before rows are read or rewritten.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "quernhold/kv/kv_test_util.h"
#include "quernhold/base/format.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Every case runs on a stored bucket and on one held in memory: both paths
// must give the same answers.
class CountersTest : public testing::KvFixture, public ::testing::WithParamInterface<bool> {
 protected:
  Counters OpenC(std::string_view name, std::initializer_list<CounterOption> extra = {}) {
    std::vector<CounterOption> opts(extra);
    // The true parameter holds the bucket's counters in memory; the other cases then depend on
    // Maintain to put them in the file.
    if (GetParam()) opts.push_back(LoseAtMost(1h));
    auto c = OpenCounters(ctx_, *kv_, name, opts);
    EXPECT_TRUE(c) << c.error().Text();
    // A default Counters lets the test go on after the recorded failure instead of using an empty
    // Result.
    return c ? *c : Counters();
  }
  std::int64_t Value(const Counters& c, std::string_view key) {
    auto v = c.Get(ctx_, key);
    EXPECT_TRUE(v) << v.error().Text();
    // No expected value in these tests is -999, so a failed Get can never pass as a right answer.
    return v ? *v : -999;
  }
};

TEST_P(CountersTest, Table) {
  auto c = OpenC("c", {DefaultTTL(1h)});
  enum Op { Add, Max, Get, Del, Wait, Hide };
  struct Step {
    Op op;
    std::string key;
    std::int64_t n;
    std::int64_t want;  // the value returned (Get after Del/Wait/Hide)
    bool fails = false;
  };
  // Traced: a gets 5, then -7 gives -2; Max on a new m with -3 starts at 0; Max -3 raises n from
  // -5; Max 2 leaves s at 7; adding 1 to kMax fails and Get still reads kMax. a, changed at minute
  // 30, still expires at minute 60 (the TTL counts from creation), so after 61 minutes it reads 0
  // and Add 4 starts over at 4.
  const Step steps[] = {
      {Add, "a", 5, 5},           {Add, "a", -7, -2},         {Add, "zero", 0, 0},
      {Max, "m", -3, 0},          {Add, "n", -5, -5},         {Max, "n", -3, -3},
      {Add, "s", 7, 7},           {Max, "s", 2, 7},           {Get, "never", 0, 0},
      {Del, "absent", 0, 0},      {Add, "big", kMax, kMax},   {Add, "big", 1, kMax, true},
      {Get, "big", 0, kMax},      {Add, "small", kMin, kMin}, {Add, "small", -1, kMin, true},
      {Add, "gone", 3, 3},        {Del, "gone", 0, 0},        {Get, "gone", 0, 0},
      {Add, "gone", 3, 3},        {Wait, "", 30, 0},          {Add, "a", 1, -1},
      {Wait, "", 31, 0},          {Get, "a", 0, 0},           {Add, "a", 4, 4},
      {Hide, "", 0, 0},           {Get, "a", 0, 0},           {Add, "a", 2, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "op " << s.op << " key " << s.key << " n " << s.n);
    switch (s.op) {
      case Add:
      case Max: {
        auto v = s.op == Add ? c.Add(ctx_, s.key, s.n) : c.Max(ctx_, s.key, s.n);
        if (s.fails) {
          ASSERT_FALSE(v);
          EXPECT_TRUE(Is(v.error(), ErrResourceLimit));
          // The message carries the rejected addend itself, here 1 or -1.
          EXPECT_NE(v.error().Text().find(Sprintf("adding %d passes the int64 range", s.n)), std::string::npos)
              << v.error().Text();
          EXPECT_NE(As<KeyError>(v.error()), nullptr);
          break;
        }
        ASSERT_TRUE(v) << v.error().Text();
        EXPECT_EQ(*v, s.want);
        break;
      }
      case Get: EXPECT_EQ(Value(c, s.key), s.want); break;
      case Del: EXPECT_FALSE(c.Delete(ctx_, s.key)); break;
      case Wait: clock_.Advance(std::chrono::minutes(s.n)); break;
      case Hide:
        // A mark over the bucket's root, as a Clear of a large branch leaves.
        ASSERT_FALSE(c.Of("x").Clear(ctx_));  // small: deleted, no mark
        ASSERT_FALSE(kv_->Maintain(ctx_));    // held values reach the file
        // The empty prefix x'' covers every path of bucket c and cleared takes the current
        // revision, so values already written, a at 4 among them, read 0 afterwards; the held case
        // reads the file because Maintain dropped its clean counters.
        Exec(Sprintf("insert into branches (bucket, prefix, cleared) select id, x'', %d from buckets where name = 'c'",
                     kv_->revision()));
        break;
    }
  }
}

// The first Add sets the expiry to created + 1h, and the Add ten minutes later keeps it; 61
// minutes after creation the counter has expired, so Add 5 starts a new counter with a fresh hour.
TEST_P(CountersTest, TtlCountsFromCreation) {
  auto c = OpenC("ttl", {DefaultTTL(1h)});
  ASSERT_TRUE(c.Add(ctx_, "k", 1));
  const std::int64_t created = NowMs();
  clock_.Advance(10min);
  ASSERT_TRUE(c.Add(ctx_, "k", 1));
  ASSERT_FALSE(kv_->Maintain(ctx_));
  // 3'600'000 ms is the one-hour DefaultTTL.
  EXPECT_EQ(Count("select expires from cells where value = 2"), created + 3'600'000);
  clock_.Advance(51min);
  EXPECT_EQ(*c.Add(ctx_, "k", 5), 5);
  ASSERT_FALSE(kv_->Maintain(ctx_));
  EXPECT_EQ(Count("select expires from cells where value = 5"), NowMs() + 3'600'000);
}

// The owners a/b, a and none give three different paths, so each Get sees only its own row.
TEST_P(CountersTest, OwnersAreDistinctRows) {
  auto c = OpenC("own");
  ASSERT_TRUE(c.Of("a", "b").Add(ctx_, "k", 1));
  ASSERT_TRUE(c.Of("a").Add(ctx_, "k", 2));
  ASSERT_TRUE(c.Add(ctx_, "k", 3));
  EXPECT_EQ(Value(c.Of("a", "b"), "k"), 1);
  EXPECT_EQ(Value(c.Of("a"), "k"), 2);
  EXPECT_EQ(Value(c, "k"), 3);
}

TEST_P(CountersTest, CorruptRowIsCorruptData) {
  auto c = OpenC("bad");
  ASSERT_TRUE(c.Add(ctx_, "k", 1));
  ASSERT_FALSE(kv_->Maintain(ctx_));
  // The one-byte blob replaces the integer; in the held case Maintain has dropped the clean
  // counter, so both paths read this row and fail with ErrCorruptData.
  Exec("update cells set value = x'00' where bucket = (select id from buckets where name = 'bad')");
  auto v = c.Add(ctx_, "k", 1);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrCorruptData)) << v.error().Text();
  EXPECT_FALSE(c.Get(ctx_, "k"));
}

// Names each case Held or Stored after its parameter.
INSTANTIATE_TEST_SUITE_P(StoredAndHeld, CountersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Held" : "Stored"; });

using CountersOpenTest = testing::KvFixture;

// A name opened without LoseAtMost cannot be opened again with it, a zero LoseAtMost is refused,
// and inside a Tx only stored counters work: held ones refuse both reads and Clear, while the
// stored Add commits with the Tx.
TEST_F(CountersOpenTest, RefusesAnotherLoseAtMostAndTx) {
  ASSERT_TRUE(OpenCounters(ctx_, *kv_, "hits"));
  auto again = OpenCounters(ctx_, *kv_, "hits", {LoseAtMost(1s)});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrInvalidRequest));
  EXPECT_NE(again.error().Text().find("kv: counters \"hits\" are open without LoseAtMost and opened again with "
                                      "LoseAtMost(1s)"),
            std::string::npos)
      << again.error().Text();
  auto bad = OpenCounters(ctx_, *kv_, "x", {LoseAtMost(0s)});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("kv: counters \"x\": "), std::string::npos);

  auto held = OpenCounters(ctx_, *kv_, "held", {LoseAtMost(1h)});
  ASSERT_TRUE(held);
  auto stored = OpenCounters(ctx_, *kv_, "stored");
  Error err = kv_->Tx(ctx_, [&](Tx& tx) -> Error {
    EXPECT_TRUE(stored->WithTx(tx).Add(ctx_, "k", 2));
    auto g = held->WithTx(tx).Get(ctx_, "k");
    EXPECT_FALSE(g);
    if (!g) {
      EXPECT_TRUE(Is(g.error(), ErrInvalidRequest));
    }
    EXPECT_TRUE(Is(held->WithTx(tx).Clear(ctx_), ErrInvalidRequest));
    return {};
  });
  EXPECT_FALSE(err);
  // 2 shows the Add made through WithTx committed when the Tx returned no error.
  EXPECT_EQ(*stored->Get(ctx_, "k"), 2);
}

}  // namespace
}  // namespace quernhold::kv
