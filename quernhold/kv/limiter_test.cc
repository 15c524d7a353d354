/*
 * Tests Limiter and Quota through their public calls under a manual clock. It covers GCRA grants
 * and denials with exact Left and RetryAfter, the option checks at open, quotas that count all or
 * nothing, refunds and deletes, rows tampered in kv.db, and bad window sets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/kv/kv_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

using namespace std::chrono_literals;
using LimiterTest = testing::KvFixture;

TEST_F(LimiterTest, TenPerSecond) {
  auto l = OpenLimiter(ctx_, *kv_, "api", {Rate(10, 1s)});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->Interval(), 100ms);
  EXPECT_EQ(l->BurstSize(), 10);
  // Rate(10, 1s) gives a 100 ms interval and a burst of 10. A fresh key's first request sets TAT
  // to now + 100 ms against a limit of now + 1 s, which leaves (1000 - 100) / 100 = 9.
  for (int i = 9; i >= 0; i--) {
    auto a = l->AllowN(ctx_, "u", 1);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_TRUE(a->OK);
    EXPECT_EQ(a->Left, i);
    EXPECT_EQ(a->RetryAfter, 0ns);
  }
  auto denied = l->AllowN(ctx_, "u", 1);
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->OK);
  EXPECT_EQ(denied->Left, 0);
  // The eleventh request would need TAT now + 1.1 s, 100 ms past the limit. It is denied with that
  // wait, and TAT is left unchanged.
  EXPECT_EQ(denied->RetryAfter, 100ms);
  // Denied requests cost nothing: after RetryAfter one passes.
  EXPECT_EQ(l->AllowN(ctx_, "u", 1)->RetryAfter, 100ms);
  clock_.Advance(100ms);
  // Advancing 100 ms moves the limit up to TAT, so exactly one more request fits.
  EXPECT_TRUE(l->AllowN(ctx_, "u", 1)->OK);
  // Other keys and owners are their own.
  EXPECT_EQ(l->AllowN(ctx_, "v", 1)->Left, 9);
  // Three requests on a fresh owner leave (1000 - 300) / 100 = 7.
  EXPECT_EQ(l->Of("o").AllowN(ctx_, "u", 3)->Left, 7);
  // Flushed and read back, the state holds.
  ASSERT_FALSE(kv_->Maintain(ctx_));
  EXPECT_FALSE(l->AllowN(ctx_, "u", 1)->OK);
}

TEST_F(LimiterTest, OptionsAndArguments) {
  // 10 / 3 truncates to 3 ns.
  auto three = OpenLimiter(ctx_, *kv_, "a", {Rate(3, 10ns)});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Interval(), 3ns);
  struct Case {
    std::vector<LimiterOption> opts;
    std::string message;
  };
  // The last case fails because 2^40 exceeds (2^61 - 1) / 10^9, roughly 2.3 × 10^9.
  const Case cases[] = {
      {{}, "a limiter needs a Rate of at least one request a positive span"},
      {{Rate(10, 5ns)}, "a Rate of 10 every 5ns is past one a nanosecond"},
      {{Rate(1, 1s), Burst(-1)}, "a Burst of -1"},
      {{Rate(1, 1s), Burst(std::int64_t{1} << 40)}, "a Burst of 1099511627776 at 1s a request is past what a time holds"},
  };
  for (const Case& c : cases) {
    auto l = OpenLimiter(ctx_, *kv_, "b", c.opts);
    ASSERT_FALSE(l) << c.message;
    EXPECT_TRUE(Is(l.error(), ErrInvalidRequest));
    EXPECT_EQ(l.error().Text(), "kv: limiter \"b\": invalid request: " + c.message) << l.error().Text();
  }
  // n must lie between 1 and the burst. Both 0 and 4 fail as a KeyError.
  for (std::int64_t n : {0, 4}) {
    auto l = OpenLimiter(ctx_, *kv_, "c", {Rate(3, 1s)});
    auto a = l->AllowN(ctx_, "k", n);
    ASSERT_FALSE(a);
    EXPECT_TRUE(Is(a.error(), ErrInvalidRequest));
    EXPECT_NE(As<KeyError>(a.error()), nullptr);
  }
}

using QuotaTest = testing::KvFixture;

TEST_F(QuotaTest, TwoWindows) {
  auto q = OpenQuota(ctx_, *kv_, "q", {Window("minute", 2, 1min), Window("hour", 3, 1h)});
  ASSERT_TRUE(q) << q.error().Text();
  auto fresh = q->Get(ctx_, "k");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->OK);
  EXPECT_EQ(fresh->Windows["minute"].Left, 2);
  EXPECT_TRUE(fresh->Windows["hour"].ResetAt.IsZero());
  const std::int64_t t0 = NowMs();
  EXPECT_TRUE(q->AllowN(ctx_, "k", 1)->OK);
  clock_.Advance(10s);
  EXPECT_TRUE(q->AllowN(ctx_, "k", 1)->OK);
  auto third = q->AllowN(ctx_, "k", 1);
  EXPECT_FALSE(third->OK);
  // The minute window started at t0 and holds 2, so the third request, 10 s in, waits the 50 s
  // left in it.
  EXPECT_EQ(third->RetryAfter, 50s);
  EXPECT_EQ(third->Windows["hour"].Used, 2);
  clock_.Advance(50s);
  auto fourth = q->AllowN(ctx_, "k", 1);
  EXPECT_TRUE(fourth->OK);
  // The minute window restarted, but this request takes the hour's last slot. Left is 0 even
  // though the minute still has room for 1.
  EXPECT_EQ(fourth->Left, 0);
  auto fifth = q->AllowN(ctx_, "k", 1);
  EXPECT_FALSE(fifth->OK);
  EXPECT_EQ(fifth->Windows["minute"].Left, 1);
  // Only the hour denies this request, so the wait runs to the hour window's end.
  EXPECT_EQ(fifth->RetryAfter, std::chrono::milliseconds(t0 + 3'600'000 - NowMs()));
  // The row dies with its last window.
  EXPECT_EQ(Count("select expires from cells"), t0 + 3'600'000);
}

TEST_F(QuotaTest, AllOrNothingRefundAndDelete) {
  auto q = OpenQuota(ctx_, *kv_, "q", {Window("a", 5, 1min), Window("b", 3, 1h)});
  // b has room for 2, so the 3 requests fail as a whole and nothing is counted in a.
  ASSERT_TRUE(q->AllowN(ctx_, "k", 1)->OK);
  auto three = q->AllowN(ctx_, "k", 3);  // b has 2 left
  EXPECT_FALSE(three->OK);
  EXPECT_EQ(q->Get(ctx_, "k")->Windows["a"].Used, 1);
  // A refund larger than the count used leaves it at 0.
  ASSERT_FALSE(q->RefundN(ctx_, "k", 5));
  EXPECT_EQ(q->Get(ctx_, "k")->Windows["b"].Used, 0);
  // No row, or ended windows only: a refund writes nothing.
  const std::int64_t rev = kv_->revision();
  ASSERT_FALSE(q->RefundN(ctx_, "none", 1));
  clock_.Advance(2h);
  ASSERT_FALSE(q->RefundN(ctx_, "k", 1));
  EXPECT_EQ(kv_->revision(), rev);
  EXPECT_TRUE(Is(q->RefundN(ctx_, "k", 0), ErrInvalidRequest));
  // Four requests exceed b's limit of 3, so the call is an invalid request rather than a denial.
  EXPECT_TRUE(Is(q->AllowN(ctx_, "k", 4).error(), ErrInvalidRequest));
  ASSERT_FALSE(q->Delete(ctx_, "k"));
  EXPECT_EQ(Count("select count(*) from cells"), 0);
  // A row that is not the windows is corrupt data.
  ASSERT_TRUE(q->AllowN(ctx_, "k", 1)->OK);
  Exec("update cells set value = x'5b5d'");
  EXPECT_TRUE(Is(q->AllowN(ctx_, "k", 1).error(), ErrCorruptData));
}

// A tampered row is held to what a window can hold: used never below 0, an
// end never more than the window's span away. No sum overflows on it.
TEST_F(QuotaTest, TamperedRowsAreHeldToWhatAWindowCanHold) {
  auto q = OpenQuota(ctx_, *kv_, "q", {Window("a", 5, 1min)});
  ASSERT_TRUE(q) << q.error().Text();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = NowMs();
  // A used value below 0 counts as 0. A reset far ahead is held to one span from now, and a reset
  // in the past starts a fresh window.
  const struct {
    std::int64_t used, reset;
    bool ok;
    std::int64_t used_after;
    Duration retry;
  } cases[] = {
      {kMin, now + 30'000, true, 1, 0s},
      {kMax, now + 30'000, false, kMax, 30s},
      {5, kMax, false, 5, 1min},
      {kMax, kMax, false, kMax, 1min},
      {kMin, kMin, true, 1, 0s},
  };
  for (const auto& c : cases) {
    const std::string row = Sprintf("{\"a\":[%d,%d]}", c.used, c.reset);
    // Each round creates the row, tampers with it, checks AllowN, then tampers again. It checks
    // that a refund of 2 keeps used at 0 or above, and deletes the row for the next case.
    ASSERT_TRUE(q->AllowN(ctx_, "k", 1)->OK);
    Exec("update cells set value = cast('" + row + "' as blob)");
    auto a = q->AllowN(ctx_, "k", 1);
    ASSERT_TRUE(a) << row << ": " << a.error().Text();
    EXPECT_EQ(a->OK, c.ok) << row;
    EXPECT_EQ(a->Windows["a"].Used, c.used_after) << row;
    EXPECT_EQ(a->RetryAfter, c.retry) << row;
    EXPECT_LE(a->Windows["a"].ResetAt, Time::UnixMilli(now + 60'000)) << row;
    Exec("update cells set value = cast('" + row + "' as blob)");
    ASSERT_FALSE(q->RefundN(ctx_, "k", 2)) << row;
    auto after = q->Get(ctx_, "k");
    ASSERT_TRUE(after) << row << ": " << after.error().Text();
    EXPECT_GE(after->Windows["a"].Used, 0) << row;
    ASSERT_FALSE(q->Delete(ctx_, "k"));
  }
}

TEST_F(QuotaTest, BadWindows) {
  struct Case {
    std::vector<QuotaOption> opts;
    std::string message;
  };
  std::vector<QuotaOption> nine;
  for (int i = 0; i < 9; i++) nine.push_back(Window("w" + std::to_string(i), 1, 1s));
  // Refused here are duplicate names, counts outside 1 to 8, a window of 1 per 999 µs, and names
  // that break the pattern.
  const Case cases[] = {
      {{Window("a", 1, 1s), Window("a", 2, 1s)}, "two windows named \"a\""},
      {nine, "9 windows, not one to 8"},
      {{}, "0 windows, not one to 8"},
      {{Window("a", 1, 999us)}, "window \"a\" of 1 every 999µs, not at least one every millisecond"},
      {{Window("A", 1, 1s)}, "a window name is [a-z][a-z0-9_]{0,31}, not \"A\""},
  };
  for (const Case& c : cases) {
    auto q = OpenQuota(ctx_, *kv_, "q", c.opts);
    ASSERT_FALSE(q) << c.message;
    EXPECT_EQ(q.error().Text(), "kv: quota \"q\": invalid request: " + c.message);
  }
}

}  // namespace
}  // namespace quernhold::kv
