#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <type_traits>

#include "quernhold/internal/sqlite/copy.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/kv/kv_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

using namespace std::chrono_literals;
using StoreTest = testing::KvFixture;
namespace sq = internal::sqlite;

TEST_F(StoreTest, RevisionsContinueAcrossReopenAndRollback) {
  EXPECT_EQ(Count("select value from meta where name = 'revision'"), 0);
  EXPECT_EQ(Count("pragma application_id"), 0x514B5653);
  EXPECT_EQ(Count("pragma page_size"), 4096);
  auto b = Open_<int>("r");
  EXPECT_EQ(b.SetEntry(ctx_, "a", 1)->Version.Revision(), 1);
  EXPECT_EQ(b.SetEntry(ctx_, "b", 2)->Version.Revision(), 2);

  // A Tx that fails rolls back its writes and the meta row; its revisions are skipped.
  const Error boom = Error::New("boom");
  Error err = kv_->Tx(ctx_, [&](Tx& tx) -> Error {
    if (Error e = b.WithTx(tx).Set(ctx_, "c", 3)) return e;
    return boom;
  });
  EXPECT_TRUE(Is(err, boom));
  EXPECT_EQ(Count("select value from meta where name = 'revision'"), 2);
  EXPECT_FALSE(b.Get(ctx_, "c")->second);
  EXPECT_EQ(b.SetEntry(ctx_, "d", 4)->Version.Revision(), 4);

  Reopen();
  b = Open_<int>("r");
  EXPECT_EQ(b.SetEntry(ctx_, "e", 5)->Version.Revision(), 5);
  EXPECT_EQ(b.Get(ctx_, "d")->first, 4);
}

// Grouped writes store the revision row once per group: what it holds after
// each commit is still the revision of the last write that stayed.
TEST_F(StoreTest, TheRevisionRowHoldsTheLastRevisionThatStayed) {
  auto b = Open_<int>("g");
  auto c = OpenCounters(ctx_, *kv_, "n");
  ASSERT_TRUE(c) << c.error().Text();
  const auto stored = [&] { return Count("select value from meta where name = 'revision'"); };
  EXPECT_EQ(b.SetEntry(ctx_, "a", 1)->Version.Revision(), 1);
  EXPECT_EQ(stored(), 1);
  // A write that takes a revision and then fails leaves the row where it was.
  ASSERT_TRUE(c->Add(ctx_, "big", std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(stored(), 2);
  EXPECT_FALSE(c->Add(ctx_, "big", 1));
  EXPECT_EQ(kv_->revision(), 3);
  EXPECT_EQ(stored(), 2);
  EXPECT_EQ(b.SetEntry(ctx_, "b", 2)->Version.Revision(), 4);
  EXPECT_EQ(stored(), 4);

  // Many writers at once (groups of many writes), failing ones among them.
  constexpr int kThreads = 16, kEach = 40;
  std::vector<std::thread> pool;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; t++)
    pool.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        if (b.Set(ctx_, std::to_string(t * kEach + i), i)) failed++;
        if (i % 8 == 0 && c->Add(ctx_, "big", 1)) failed++;  // each takes a revision and fails
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(failed, 0);
  const std::int64_t last = Count("select max(version) from cells");
  // Every failing Add took a revision: the last to run may have been one.
  EXPECT_EQ(kv_->revision(), 4 + kThreads * kEach + kThreads * (kEach / 8));
  EXPECT_EQ(stored(), last);
  Reopen();
  b = Open_<int>("g");
  EXPECT_EQ(b.SetEntry(ctx_, "after", 1)->Version.Revision(), last + 1);
}

// Every call of a bucket of any kind that was default-constructed instead
// of opened is refused, and nothing runs.
TEST_F(StoreTest, ABucketNeverOpenedRefusesEveryCall) {
  const Bucket<int> b;
  const Counters c;
  const Limiter l;
  const Quota q;
  const Once<int> o;
  const RawConfig cfg;
  auto err_of = [](const auto& r) -> Error {
    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Error>) return r;
    else return r ? Error() : r.error();
  };
  bool ran = false;
  auto work = [&](const Context&) -> Result<int> {
    ran = true;
    return 1;
  };
  Entry<int> entry;
  bool found = false;
  const struct {
    std::string_view call;
    Error err;
  } cases[] = {
      {"Bucket.Get", err_of(b.Get(ctx_, "k"))},
      {"Bucket.GetEntry", err_of(b.GetEntry(ctx_, "k"))},
      {"Bucket.GetEntry (kept)", b.GetEntry(ctx_, "k", entry, found)},
      {"Bucket.Has", err_of(b.Has(ctx_, "k"))},
      {"Bucket.Scan", err_of(b.Scan(ctx_, {}))},
      {"Bucket.All", b.All(ctx_, [](const Entry<int>&) { return true; })},
      {"Bucket.Set", b.Set(ctx_, "k", 1)},
      {"Bucket.SetEntry", err_of(b.SetEntry(ctx_, "k", 1))},
      {"Bucket.SetEntryIfAbsent", err_of(b.SetEntryIfAbsent(ctx_, "k", 1))},
      {"Bucket.Take", err_of(b.Take(ctx_, "k"))},
      {"Bucket.Touch", err_of(b.Touch(ctx_, "k"))},
      {"Bucket.Delete", b.Delete(ctx_, "k")},
      {"Bucket.Clear", b.Clear(ctx_)},
      {"Bucket.Of.Get", err_of(b.Of("o").Get(ctx_, "k"))},
      {"Bucket.WithTx.Set", kv_->Tx(ctx_, [&](Tx& tx) { return b.WithTx(tx).Set(ctx_, "k", 1); })},
      {"Counters.Add", err_of(c.Add(ctx_, "k", 1))},
      {"Counters.Max", err_of(c.Max(ctx_, "k", 1))},
      {"Counters.Get", err_of(c.Get(ctx_, "k"))},
      {"Counters.Delete", c.Delete(ctx_, "k")},
      {"Counters.Clear", c.Clear(ctx_)},
      {"Counters.Of.Add", err_of(c.Of("o").Add(ctx_, "k", 1))},
      {"Limiter.AllowN", err_of(l.AllowN(ctx_, "k", 1))},
      {"Limiter.Of.AllowN", err_of(l.Of("o").AllowN(ctx_, "k", 1))},
      {"Quota.AllowN", err_of(q.AllowN(ctx_, "k", 1))},
      {"Quota.Get", err_of(q.Get(ctx_, "k"))},
      {"Quota.RefundN", q.RefundN(ctx_, "k", 1)},
      {"Quota.Delete", q.Delete(ctx_, "k")},
      {"Once.Get", err_of(o.Get(ctx_, "k"))},
      {"Once.Run", err_of(o.Run(ctx_, "k", work))},
      {"Once.Delete", o.Delete(ctx_, "k")},
      {"Once.Of.Run", err_of(o.Of("o").Run(ctx_, "k", work))},
      {"RawConfig.Change", cfg.Change(ctx_, {{"a", "1"}}, {})},
      {"RawConfig.Watch", cfg.Watch(ctx_, [](const ConfigFields&, std::int64_t) { return false; })},
  };
  for (const auto& row : cases) {
    EXPECT_TRUE(Is(row.err, ErrInvalidRequest)) << row.call << ": " << row.err.Text();
    EXPECT_NE(row.err.Text().find("kv: a bucket that was not opened"), std::string::npos)
        << row.call << ": " << row.err.Text();
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(found);
  EXPECT_EQ(cfg.Kept(), (std::pair<ConfigFields, std::int64_t>{}));
  EXPECT_EQ(c.Held(), 0);
  EXPECT_EQ(b.Name(), "");
}

TEST_F(StoreTest, TxAndView) {
  auto b = Open_<std::string>("tx");
  ASSERT_FALSE(b.Set(ctx_, "seen", "before"));
  std::optional<Tx> kept;
  ASSERT_FALSE(kv_->Tx(ctx_, [&](Tx& tx) -> Error {
    kept = tx;
    auto in = b.WithTx(tx);
    if (Error e = in.Set(ctx_, "k", "in tx")) return e;
    auto got = in.Get(ctx_, "k");  // reads see the Tx's own writes
    EXPECT_EQ(got->first, "in tx");
    auto taken = in.Take(ctx_, "seen");
    EXPECT_TRUE(taken->second);
    // An unbound write would wait for this Tx's writer: refused at once.
    Error unbound = b.Set(ctx_, "x", "y");
    EXPECT_TRUE(Is(unbound, ErrInvalidRequest));
    EXPECT_NE(unbound.Text().find("WithTx"), std::string::npos);
    EXPECT_TRUE(Is(kv_->Tx(ctx_, [](Tx&) { return Error(); }), ErrInvalidRequest));
    EXPECT_TRUE(Is(kv_->FlushRenewals(ctx_).error(), ErrInvalidRequest));
    EXPECT_TRUE(Is(OpenBucket<int>(ctx_, *kv_, "other").error(), ErrInvalidRequest));
    EXPECT_TRUE(b.Get(ctx_, "seen")->second);  // unbound reads see the committed state
    return {};
  }));
  EXPECT_EQ(b.Get(ctx_, "k")->first, "in tx");
  EXPECT_FALSE(b.Get(ctx_, "seen")->second);
  Error late = b.WithTx(*kept).Set(ctx_, "k", "late");
  EXPECT_TRUE(Is(late, ErrStoreClosed));
  EXPECT_NE(late.Text().find("a transaction used after its function returned"), std::string::npos);

  ASSERT_FALSE(kv_->View(ctx_, [&](Tx& view) -> Error {
    auto in = b.WithTx(view);
    EXPECT_TRUE(view.IsView());
    EXPECT_EQ(in.Get(ctx_, "k")->first, "in tx");
    EXPECT_FALSE(b.Set(ctx_, "k", "outside"));  // a write outside the View is not seen in it
    EXPECT_EQ(in.Get(ctx_, "k")->first, "in tx");
    Error w = in.Set(ctx_, "k", "no");
    EXPECT_TRUE(Is(w, ErrInvalidRequest));
    EXPECT_NE(w.Text().find("a write inside View; Tx writes"), std::string::npos);
    return {};
  }));

  // A Tx of another store.
  testing::KvFixture* self = this;
  (void)self;
  internal::testutil::TempDir other_dir;
  auto other = ::quernhold::Open(ctx_, other_dir.Join("s"));
  auto other_kv = kv::Open(ctx_, **other);
  ASSERT_TRUE(other_kv);
  ASSERT_FALSE((*other_kv)->Tx(ctx_, [&](Tx& tx) -> Error {
    Error e = b.WithTx(tx).Set(ctx_, "k", "v");
    EXPECT_NE(e.Text().find("a transaction of another store"), std::string::npos);
    return {};
  }));
  EXPECT_FALSE((*other)->Close(ctx_));
}

// A thread inside one store's Tx and then, inside it, another's holds both
// writers: an unbound write to either is refused at once (it would wait for
// ever), after the inner Tx as well; and Close inside a store's own Tx is
// refused instead of waiting for that Tx.
TEST_F(StoreTest, NestedTxOfTwoStoresGuardsBoth) {
  auto a = Open_<std::string>("a");
  internal::testutil::TempDir other_dir;
  auto other = ::quernhold::Open(ctx_, other_dir.Join("s"));
  ASSERT_TRUE(other);
  auto other_kv = kv::Open(ctx_, **other);
  ASSERT_TRUE(other_kv);
  auto b = OpenBucket<std::string>(ctx_, **other_kv, "b");
  ASSERT_TRUE(b);
  auto refused = [](const Error& e) { return Is(e, ErrInvalidRequest) && e.Text().find("WithTx") != std::string::npos; };
  ASSERT_FALSE(kv_->Tx(ctx_, [&](Tx& outer) -> Error {
    Error inner = (*other_kv)->Tx(ctx_, [&](Tx& tx) -> Error {
      EXPECT_TRUE(refused(a.Set(ctx_, "k", "v")));
      EXPECT_TRUE(refused(b->Set(ctx_, "k", "v")));
      EXPECT_TRUE(refused(a.Delete(ctx_, "k")));
      Error closing = (*other_kv)->Close(ctx_);
      EXPECT_TRUE(Is(closing, ErrInvalidRequest)) << closing.Text();
      return b->WithTx(tx).Set(ctx_, "k", "inner");
    });
    EXPECT_FALSE(inner) << inner.Text();
    EXPECT_TRUE(refused(a.Set(ctx_, "k", "v")));  // the inner Tx's end keeps the outer's mark
    EXPECT_FALSE(b->Set(ctx_, "k2", "after"));
    Error closing = kv_->Close(ctx_);
    EXPECT_TRUE(Is(closing, ErrInvalidRequest)) << closing.Text();
    return a.WithTx(outer).Set(ctx_, "k", "outer");
  }));
  EXPECT_EQ(a.Get(ctx_, "k")->first, "outer");
  EXPECT_EQ(b->Get(ctx_, "k")->first, "inner");
  EXPECT_FALSE((*other)->Close(ctx_));
}

TEST_F(StoreTest, MemoryInsideTxDoesNotWait) {
  Reopen(2 * kMaxValue);
  auto b = Open_<std::string>("m");
  auto held = store_->Reserve(ctx_, 2 * kMaxValue - 10);
  ASSERT_TRUE(held);
  Error err = kv_->Tx(ctx_, [&](Tx& tx) -> Error { return b.WithTx(tx).Set(ctx_, "k", std::string(100, 'x')); });
  EXPECT_TRUE(Is(err, ErrResourceLimit)) << err.Text();
  EXPECT_NE(err.Text().find("kv: inside Tx or View"), std::string::npos);
}

TEST_F(StoreTest, SnapshotReadsBack) {
  auto b = Open_<std::string>("snap");
  ASSERT_FALSE(b.Set(ctx_, "k", std::string(700, 's')));
  const std::string dir = dir_.Join("copy");
  auto files = kv_->Snapshot(ctx_, dir);
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0], (SnapshotFile{"kv.db", "kv", 1, false}));
  std::int64_t n = 0;
  std::string value;
  ASSERT_FALSE(sq::ReadCopy(ctx_, dir + "/kv.db", [&](sq::Reader& r) -> Error {
    if (Error e = sq::QueryRow(ctx_, r, "select count(*) from cells").Scan(n)) return e;
    return sq::QueryRow(ctx_, r, "select s.value from cells c join spilled s on s.id = c.spill").Scan(value);
  }));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(value, std::string(700, 's'));
}

TEST_F(StoreTest, ClosedEngineRefusesCalls) {
  auto b = Open_<std::string>("c");
  ASSERT_FALSE(kv_->Close(ctx_));
  EXPECT_FALSE(kv_->Close(ctx_));
  Error err = b.Set(ctx_, "k", "v");
  EXPECT_TRUE(Is(err, ErrStoreClosed));
  EXPECT_EQ(err.Text(), "kv: store is closed");
  EXPECT_TRUE(Is(b.Get(ctx_, "k").error(), ErrStoreClosed));
  EXPECT_TRUE(Is(OpenBucket<int>(ctx_, *kv_, "x").error(), ErrStoreClosed));
}

// Close waits for a running Tx: the Tx's own calls go on while new calls are
// refused, and what the Tx wrote is committed before the file closes.
TEST_F(StoreTest, TxGoesOnWhileCloseWaits) {
  auto b = Open_<std::string>("closing");
  std::thread closer;
  Error closed;
  Error err = kv_->Tx(ctx_, [&](Tx& tx) -> Error {
    closer = std::thread([&] { closed = kv_->Close(ctx_); });
    // Wait until the gate refuses new calls (an unbound read is one).
    for (;;) {
      auto probe = b.Has(ctx_, "probe");
      if (!probe && Is(probe.error(), ErrStoreClosed)) break;
      std::this_thread::yield();
    }
    auto in = b.WithTx(tx);
    if (Error e = in.Set(ctx_, "k", "written while Close waits")) return e;
    auto got = in.Get(ctx_, "k");
    if (!got) return got.error();
    EXPECT_TRUE(got->second);
    auto page = in.Scan(ctx_, {});
    if (!page) return page.error();
    EXPECT_EQ(page->Entries.size(), 1u);
    return {};
  });
  closer.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(closed) << closed.Text();
  EXPECT_EQ(Count("select count(*) from cells"), 1);
}

// A Take inside a Tx that fails after its delete ran rolls back its own
// savepoint, even when the call's context has ended meanwhile.
TEST_F(StoreTest, FailedTakeInsideTxKeepsTheRow) {
  auto [call_ctx, cancel] = WithCancel(ctx_);
  Codec<std::string> ending{[](const std::string& v) -> Result<std::string> { return v; },
                            [&cancel](std::string_view) -> Result<std::string> {
                              cancel();
                              return Fail(Error::New("cannot read"));
                            }};
  auto plain = Open_<std::string>("take");
  ASSERT_FALSE(plain.Set(ctx_, "k", "v"));
  auto b = OpenBucket<std::string>(ctx_, *kv_, "take", {UseCodec(ending)});
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_FALSE(kv_->Tx(ctx_, [&](Tx& tx) -> Error {
    auto taken = b->WithTx(tx).Take(call_ctx, "k");
    EXPECT_FALSE(taken);
    if (!taken) {
      EXPECT_TRUE(Is(taken.error(), ErrCorruptData)) << taken.error().Text();
    }
    // The Tx goes on and commits its other writes.
    return plain.WithTx(tx).Set(ctx_, "after", "v");
  }));
  EXPECT_EQ(plain.Get(ctx_, "k")->first, "v");
  EXPECT_TRUE(*plain.Has(ctx_, "after"));
}

// Copies bound to one Tx used from several threads take turns on the Tx's
// writer; once the function has returned, a call either finished inside the
// Tx (and is committed with it) or fails, whichever thread made it.
TEST_F(StoreTest, BoundCopiesShareOneTxAcrossThreads) {
  auto b = Open_<std::int64_t>("shared");
  constexpr int kThreads = 4, kEach = 300;
  ASSERT_FALSE(kv_->Tx(ctx_, [&](Tx& tx) -> Error {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        auto in = b.WithTx(tx).Of(t);
        for (int i = 0; i < kEach; i++) {
          EXPECT_FALSE(in.Set(ctx_, i, i));
          auto got = in.Get(ctx_, i);
          EXPECT_TRUE(got && got->second && got->first == i);
        }
      });
    for (auto& th : threads) th.join();
    return {};
  }));
  EXPECT_EQ(Count("select count(*) from cells"), kThreads * kEach);

  // Threads still calling while the function returns.
  std::atomic<int> written{0};
  std::atomic<bool> started{false};
  std::vector<std::thread> late;
  ASSERT_FALSE(kv_->Tx(ctx_, [&](Tx& tx) -> Error {
    for (int t = 0; t < kThreads; t++)
      late.emplace_back([&, t, in = b.WithTx(tx).Of("late", t)] {
        for (int i = 0;; i++) {
          Error err = in.Set(ctx_, i, i);
          if (err) {
            EXPECT_TRUE(Is(err, ErrStoreClosed)) << err.Text();
            return;
          }
          written.fetch_add(1);
          started.store(true);
        }
      });
    while (!started.load()) std::this_thread::yield();
    return {};
  }));
  for (auto& th : late) th.join();
  EXPECT_EQ(Count("select count(*) from cells"), kThreads * kEach + written.load());
}

TEST_F(StoreTest, ConcurrentWritersGetUniqueVersions) {
  auto b = Open_<std::int64_t>("conc");
  constexpr int kThreads = 16, kEach = 40;
  std::vector<std::vector<std::int64_t>> versions(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        auto e = b.Of(t).SetEntry(ctx_, i, i);
        if (e) versions[t].push_back(e->Version.Revision());
        auto got = b.Of(t).Get(ctx_, i);
        EXPECT_TRUE(got && got->second);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (auto& v : versions) {
    EXPECT_EQ(v.size(), static_cast<std::size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(kv_->revision(), kThreads * kEach);
}

}  // namespace
}  // namespace quernhold::kv
