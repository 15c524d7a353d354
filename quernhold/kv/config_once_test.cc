/*
 * Exercises config buckets and the once helper against a KvFixture store. The config tests cover
 * sharing between two handles of one name and the reload after Reopen. They also check that
 * refused changes write nothing and wake no watcher, and that a watcher sees count 0 and then 1.
 * The once tests cover a single call under two concurrent runs and the stored expiry. They also
 * check that a failure stores nothing, that a cancelled caller still stores its answer, that an
 * oversized answer comes back with the store's error, and that Sliding is refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "quernhold/kv/kv_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

using namespace std::chrono_literals;
using ConfigTest = testing::KvFixture;

TEST_F(ConfigTest, ChangesAreSharedAndStored) {
  auto a = OpenRawConfig(ctx_, *kv_, "app");
  auto b = OpenRawConfig(ctx_, *kv_, "app");
  ASSERT_TRUE(a && b);
  // The path "gone" is both set and deleted, so it ends deleted, and the whole call counts as one
  // change.
  ASSERT_FALSE(a->Change(ctx_, {{"x", "1"}, {"y", "\"s\""}, {"gone", "true"}}, {"gone"}));
  auto [fields, count] = b->Kept();
  EXPECT_EQ(fields, (ConfigFields{{"x", "1"}, {"y", "\"s\""}}));
  EXPECT_EQ(count, 1);
  ASSERT_FALSE(a->Change(ctx_, {}, {"absent"}));  // still a change
  EXPECT_EQ(a->Kept().second, 2);
  // Only x and y have rows: "gone" was written and deleted in the same transaction.
  EXPECT_EQ(Count("select count(*) from cells"), 2);
  // Loaded again from kv.db in a new store: the count starts over.
  Reopen();
  auto c = OpenRawConfig(ctx_, *kv_, "app");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kept(), (std::pair<ConfigFields, std::int64_t>{{{"x", "1"}, {"y", "\"s\""}}, 0}));
}

TEST_F(ConfigTest, BoundsRefusedWithNothingWritten) {
  auto cfg = OpenRawConfig(ctx_, *kv_, "app");
  ASSERT_FALSE(cfg->Change(ctx_, {{"keep", "1"}}, {}));
  // The revision is taken after a good change. Seeing the same revision later shows that none of
  // the refused cases wrote.
  const std::int64_t rev = kv_->revision();
  std::string many(16'000, '1');
  ConfigFields big;
  for (int i = 0; i < 17; i++) big["p" + std::to_string(i)] = many;
  struct Case {
    ConfigFields set;
    std::string message;
    const Error* is;
  };
  // Each case trips exactly one check. The byte "\xff" is not valid UTF-8, so even a 1-byte path
  // is refused with the path message.
  const Case cases[] = {
      {{{std::string(257, 'p'), "1"}}, "a path of 257 bytes, not text of 1 to 256", &ErrInvalidRequest},
      {{{"", "1"}}, "a path of 0 bytes, not text of 1 to 256", &ErrInvalidRequest},
      {{{"\xff", "1"}}, "a path of 1 bytes, not text of 1 to 256", &ErrInvalidRequest},
      {{{"v", std::string(16'385, '1')}}, "v holds 16385 bytes, past 16384", &ErrResourceLimit},
      {{{"v", "{nope"}}, "v holds no JSON", &ErrInvalidRequest},
      {big, "272046 bytes kept, past 262144", &ErrResourceLimit},
  };
  std::atomic<int> seen{0};
  // The watcher runs on its own cancellable context, so cancel() ends it with ErrCanceled.
  auto [wctx, cancel] = WithCancel(ctx_);
  std::thread watch([&, wctx = wctx] {
    Error err = cfg->Watch(wctx, [&](const ConfigFields&, std::int64_t) {
      seen++;
      return true;
    });
    EXPECT_TRUE(Is(err, ErrCanceled));
  });
  // The watcher's first item comes before any refused change, however slow
  // the machine, so that a later wake can only be a refused change's.
  for (int i = 0; i < 60'000 && seen.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(seen.load(), 1);
  for (const Case& c : cases) {
    Error err = cfg->Change(ctx_, c.set, {});
    ASSERT_TRUE(err) << c.message;
    EXPECT_TRUE(Is(err, *c.is));
    EXPECT_NE(err.Text().find("kv: config \"app\": "), std::string::npos);
    EXPECT_NE(err.Text().find(c.message), std::string::npos) << err.Text();
  }
  EXPECT_EQ(kv_->revision(), rev);
  // The count is still the one from "keep".
  EXPECT_EQ(cfg->Kept().second, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.load(), 1);  // the first item only: no refused change woke it
  cancel();
  watch.join();
}

TEST_F(ConfigTest, WatcherSeesCountZeroThenOne) {
  auto cfg = OpenRawConfig(ctx_, *kv_, "app");
  std::vector<std::int64_t> counts;
  Signal first;
  std::thread watch([&] {
    Error err = cfg->Watch(ctx_, [&](const ConfigFields& f, std::int64_t n) {
      counts.push_back(n);
      // Fired on the first item, so the Change below comes only after the watcher has seen count
      // 0. Otherwise counts could start at 1.
      first.Fire();
      if (n == 1) {
        EXPECT_EQ(f.at("k"), "2");
      }
      // Returning false once n reaches 1 ends Watch with no error, which lets join return.
      return n < 1;
    });
    EXPECT_FALSE(err);
  });
  first.Wait();
  ASSERT_FALSE(cfg->Change(ctx_, {{"k", "2"}}, {}));
  watch.join();
  EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 1}));
}

using OnceTest = testing::KvFixture;

TEST_F(OnceTest, ConcurrentRunsCallOnce) {
  auto once = OpenOnce<std::string>(ctx_, *kv_, "jobs");
  ASSERT_TRUE(once) << once.error().Text();
  std::atomic<int> calls{0};
  Signal started, go;
  auto work = [&](const Context&) -> Result<std::string> {
    calls++;
    started.Fire();
    go.Wait();
    return std::string("done");
  };
  Result<std::string> r1, r2;
  // The second run starts only after work has begun. The sleep gives it time to reach Run while
  // the first call is still blocked on go.
  std::thread t1([&] { r1 = once->Run(ctx_, "k", work); });
  started.Wait();
  std::thread t2([&] { r2 = once->Run(ctx_, "k", work); });
  std::this_thread::sleep_for(20ms);
  go.Fire();
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, "done");
  EXPECT_EQ(*r2, "done");
  EXPECT_EQ(calls.load(), 1);
  // Stored for 24 hours.
  EXPECT_EQ(Count("select expires from cells"), NowMs() + 24 * 3'600'000);
  // A third run is answered from the stored row, and work is not called.
  EXPECT_EQ(*once->Run(ctx_, "k", work), "done");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(OnceTest, FailureStoresNothingAndCanceledCallerStillStores) {
  auto once = OpenOnce<std::string>(ctx_, *kv_, "jobs", {DefaultTTL(1h)});
  auto r = once->Run(ctx_, "k", [](const Context&) -> Result<std::string> {
    return Fail(Errorf("%w: no", ErrInvalidRequest));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid request: no");
  EXPECT_FALSE(once->Get(ctx_, "k")->second);

  auto [cctx, cancel] = WithCancel(ctx_);
  // The caller's context is cancelled inside work. The answer is still stored and returned.
  auto kept = once->Run(cctx, "k", [&, &cancel = cancel](const Context&) -> Result<std::string> {
    cancel();
    return std::string("late");
  });
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(once->Get(ctx_, "k")->first, "late");
  EXPECT_EQ(Count("select expires from cells"), NowMs() + 3'600'000);

  // An answer that cannot be stored comes back with the store's error.
  std::string answer;
  // This overload hands the computed answer back through answer even when storing it fails.
  Error unstored = once->Run(
      ctx_, "big", [](const Context&) -> Result<std::string> { return std::string(kMaxValue + 1, 'x'); },
      answer);
  EXPECT_TRUE(Is(unstored, ErrResourceLimit)) << unstored.Text();
  EXPECT_EQ(answer.size(), static_cast<std::size_t>(kMaxValue + 1));
  EXPECT_FALSE(once->Get(ctx_, "big")->second);

  auto sliding = OpenOnce<std::string>(ctx_, *kv_, "s", {Sliding(1h)});
  ASSERT_FALSE(sliding);
  EXPECT_EQ(sliding.error().Text(),
            "kv: once \"s\": invalid request: an answer lives from when it is kept, so Sliding is a bucket's");
}

}  // namespace
}  // namespace quernhold::kv
