#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quernhold/internal/sqlite/group_internal.h"
#include "quernhold/sqldb/state.h"
#include "quernhold/sqldb/test_util.h"

namespace quernhold::internal::sqlite {
class GroupTestPeer {
 public:
  // Whether a group holds the writer and has taken every queued write.
  static bool AllTaken(File& f) {
    std::lock_guard g(f.writes_->mu_);
    return f.write_slots_.Available() == 0 && f.writes_->size_ == 0;
  }
};
}  // namespace quernhold::internal::sqlite

namespace quernhold::sqldb::testing {
namespace {

using std::chrono::milliseconds;

TEST_F(SqlFixture, ReadsAndWrites) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  auto none = Query(kBg, *db, "select id, name from items");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_TRUE(none->Values.empty());

  auto res = db->Exec(kBg, "insert into items(name, note) values (?, ?)", {"pen", nullptr});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->rows_affected, 1);
  EXPECT_EQ(res->last_insert_id, 1);

  auto returned = ExecQuery(kBg, *db, "insert into items(name) values (:n) returning id, name", {Named("n", "ink")});
  ASSERT_TRUE(returned) << returned.error().Text();
  ASSERT_EQ(returned->Values.size(), 1u);
  EXPECT_EQ(returned->Values[0][0], Value::Int(2));
  EXPECT_EQ(returned->Values[0][1], Value::Text("ink"));

  auto all = Query(kBg, *db, "select name, note from items order by id");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Values.size(), 2u);
  EXPECT_EQ(all->Values[0][0], Value::Text("pen"));
  EXPECT_TRUE(all->Values[0][1].kind == Value::Kind::Null);
}

TEST_F(SqlFixture, ManyWritersShareGroups) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&, i] {
      auto r = db->Exec(kBg, "insert into items(name) values (?)", {Sprintf("n%d", i)});
      EXPECT_TRUE(r) << r.error().Text();
    });
  for (auto& t : threads) t.join();
  auto n = Query(kBg, *db, "select count(*) from items");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Values[0][0], Value::Int(32));
}

TEST_F(SqlFixture, RowsAreBoundAt64MiB) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  // One row of one column weighs 24 bytes plus its bytes.
  const std::int64_t bound = 64 * 1024 * 1024;
  auto exact = Query(kBg, *db, "select zeroblob(?)", {bound - 24});
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->Values[0][0].bytes.size(), static_cast<std::size_t>(bound - 24));
  auto over = Query(kBg, *db, "select zeroblob(?)", {bound - 23});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrResourceLimit));
  EXPECT_EQ(over.error().Text(),
            "sql \"items\": resource limit: All holds 64 MiB of rows at most; Each reads them a row at a time");
}

TEST_F(SqlFixture, ABudgetThatRunsDryMidReadComesBackWhole) {
  OpenStore(1 << 20);
  auto db = OpenItems();
  ASSERT_TRUE(db);
  // 64 rows of 32 KiB: 2 MiB, past the 1 MiB budget.
  const char* big = "with recursive c(x) as (select 1 union all select x + 1 from c limit 64) "
                    "select zeroblob(32768) from c";
  auto rows = Query(kBg, *db, big);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(Is(rows.error(), ErrResourceLimit));
  EXPECT_NE(rows.error().Text().find("past what the store's memory has free"), std::string::npos)
      << rows.error().Text();
  EXPECT_EQ(store_->Memory().used, 0);
  // Half of it fits.
  auto fits = Query(kBg, *db, "select zeroblob(32768) from (select 1 union all select 2)");
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(store_->Memory().used, 0);
  EXPECT_GT(store_->Memory().peak, 65536);
}

// The reservation covers what the rows take in memory, not only their
// weight: 100,000 rows of one integer hold far more than 24 bytes each.
TEST_F(SqlFixture, ARowsHoldReservesWhatItsRowsTake) {
  OpenStore(64 << 20);
  auto db = OpenItems();
  ASSERT_TRUE(db);
  constexpr std::int64_t n = 100'000;
  auto rows = Query(kBg, *db, Sprintf("with recursive c(x) as (select 1 union all select x + 1 from c limit %d) "
                                      "select x from c",
                                      n));
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Values.size(), static_cast<std::size_t>(n));
  const auto held = static_cast<std::int64_t>(n * (sizeof(std::vector<Value>) + sizeof(Value)));
  EXPECT_GE(store_->Memory().peak, held);
  EXPECT_LE(store_->Memory().peak, 4 * held);
  EXPECT_EQ(store_->Memory().used, 0);
}

// A policy's memory bound holds what a statement takes of SQLite's memory
// on every road: past it the statement fails with a resource limit. With a
// budget the memory is drawn from it as it grows, and a budget without it
// free fails the statement too. Afterwards the budget is whole, and every
// connection serves the next statement.
TEST_F(SqlFixture, APolicysMemoryBoundHoldsWhatAStatementTakesOfSQLite) {
  OpenStore(16 << 20);
  auto db = OpenItems();
  ASSERT_TRUE(db);
  const auto bounded = std::make_shared<const Authorizer>(Authorizer{.memory = 4 << 20});
  using Run = std::function<Error(const std::string&, const std::shared_ptr<const Authorizer>&)>;
  auto failure = [](auto r) { return r ? Error() : r.error(); };
  const std::pair<const char*, Run> roads[] = {
      {"read", [&](const std::string& sql, const auto& p) { return failure(QueryChecked(kBg, *db, sql, {}, false, p)); }},
      {"grouped write", [&](const std::string& sql, const auto& p) { return failure(ExecChecked(kBg, *db, sql, {}, p)); }},
      {"grouped write with rows",
       [&](const std::string& sql, const auto& p) { return failure(QueryChecked(kBg, *db, sql, {}, true, p)); }},
      {"Tx", [&](const std::string& sql, const auto& p) {
         return db->Tx(kBg, [&](Tx& tx) { return failure(ExecChecked(kBg, tx, sql, {}, p)); });
       }},
      {"View", [&](const std::string& sql, const auto& p) {
         return db->View(kBg, [&](Tx& tx) { return failure(QueryChecked(kBg, tx, sql, {}, false, p)); });
       }},
  };
  const std::string hungry = "select length(max(randomblob(3000000), randomblob(3000000)))";
  const std::string fits = "select length(randomblob(3000000))";
  for (const auto& [road, run] : roads) {
    Error err = run(hungry, bounded);
    EXPECT_TRUE(Is(err, ErrResourceLimit)) << road << ": " << err.Text();
    EXPECT_NE(err.Text().find("a statement holds 4 MiB of SQLite's memory at most"), std::string::npos)
        << road << ": " << err.Text();
    EXPECT_FALSE(run(fits, bounded)) << road;
    EXPECT_FALSE(run(hungry, CallerPolicy())) << road << ": the caller policy bounds nothing";
    EXPECT_EQ(store_->Memory().used, 0) << road;
  }
  EXPECT_GE(store_->Memory().peak, 3000000);
  {
    auto most = store_->ReserveNow(14 << 20);
    ASSERT_TRUE(most) << most.error().Text();
    for (const auto& [road, run] : roads) {
      Error err = run(fits, bounded);
      EXPECT_TRUE(Is(err, ErrResourceLimit)) << road << ": " << err.Text();
      EXPECT_NE(err.Text().find("past what the store's memory has free"), std::string::npos) << road << ": " << err.Text();
    }
  }
  EXPECT_EQ(store_->Memory().used, 0);
  auto n = db->Exec(kBg, "insert into items(name) values ('after')");
  ASSERT_TRUE(n) << n.error().Text();
}

// The plan of each statement, its rows' details joined.
std::string PlanOf(const Result<Rows>& rows) {
  if (!rows) return "failed: " + rows.error().Text();
  std::string plan;
  for (const auto& row : rows->Values) plan += (plan.empty() ? "" : "; ") + row.back().bytes;
  return plan;
}

// An application's statements run with SQLite's own LIKE and GLOB, whose
// prefix matches SQLite reads as an index range, on every road, while
// statements under a policy that asks for the bounded functions run with
// those on the same connections (one writer, the readers), each prepared
// under its own functions whatever ran before it, and stop with their
// statement.
TEST_F(SqlFixture, AnApplicationsPrefixMatchIsAnIndexRangeBesideBoundedStatements) {
  auto scripts = ScriptsOf({{"0001_big.sql",
                             "create table big(s text, n text collate nocase);"
                             "create index big_s on big(s); create index big_n on big(n);"
                             "insert into big values ('ABC', 'abc'), ('XYZ', 'xyz');"}});
  auto opened = Open(kBg, *store_, "big", scripts.get());
  ASSERT_TRUE(opened) << opened.error().Text();
  DB& db = **opened;
  const auto bounded = std::make_shared<const Authorizer>(Authorizer{.bounded = true});
  const std::string glob = "explain query plan select count(*) from big where s glob 'AB*'";
  const std::string like = "explain query plan select count(*) from big where n like 'ab%'";
  const std::string glob_range = "SEARCH big USING COVERING INDEX big_s (s>? AND s<?)";
  const std::string like_range = "SEARCH big USING COVERING INDEX big_n (n>? AND n<?)";
  using Policy = std::shared_ptr<const Authorizer>;
  // The plan inside a Tx or a View begun for the policy's statements.
  auto within = [&](bool view, const std::string& sql, const Policy& p) {
    std::string plan;
    auto fn = [&](Tx& tx) {
      plan = PlanOf(QueryChecked(kBg, tx, sql, {}, !view, p));
      return Error();
    };
    Error err = view ? db.View(kBg, p, fn) : db.Tx(kBg, p, fn);
    return err ? "failed: " + err.Text() : plan;
  };
  using Plan = std::function<std::string(const std::string&, const Policy&)>;
  const std::pair<const char*, Plan> roads[] = {
      {"read", [&](const std::string& sql, const Policy& p) { return PlanOf(QueryChecked(kBg, db, sql, {}, false, p)); }},
      {"grouped write with rows",
       [&](const std::string& sql, const Policy& p) { return PlanOf(QueryChecked(kBg, db, sql, {}, true, p)); }},
      {"Tx", [&](const std::string& sql, const Policy& p) { return within(false, sql, p); }},
      {"View", [&](const std::string& sql, const Policy& p) { return within(true, sql, p); }},
  };
  for (int round = 0; round < 3; round++) {
    for (const auto& [road, plan] : roads) {
      EXPECT_EQ(plan(glob, CallerPolicy()), glob_range) << road << ", round " << round;
      EXPECT_EQ(plan(like, CallerPolicy()), like_range) << road << ", round " << round;
      EXPECT_TRUE(plan(glob, bounded).starts_with("SCAN big")) << road << ", round " << round;
      EXPECT_TRUE(plan(like, bounded).starts_with("SCAN big")) << road << ", round " << round;
    }
  }
  // The application's own calls, whatever ran on the connections before.
  EXPECT_EQ(PlanOf(Query(kBg, db, glob)), glob_range);
  EXPECT_EQ(PlanOf(ExecQuery(kBg, db, like)), like_range);
  for (bool view : {false, true}) {
    std::string plan;
    auto in = [&](Tx& tx) {
      plan = PlanOf(Query(kBg, tx, glob));
      return Error();
    };
    ASSERT_FALSE(view ? db.View(kBg, in) : db.Tx(kBg, in));
    EXPECT_EQ(plan, glob_range) << (view ? "View" : "Tx");
  }
  // Inside one transaction a bounded statement gives its connection the
  // bounded functions for the rest of it.
  std::string before, after;
  ASSERT_FALSE(db.Tx(kBg, [&](Tx& tx) {
    before = PlanOf(Query(kBg, tx, glob));
    EXPECT_TRUE(PlanOf(QueryChecked(kBg, tx, glob, {}, true, bounded)).starts_with("SCAN big"));
    after = PlanOf(Query(kBg, tx, glob));
    return Error();
  }));
  EXPECT_EQ(before, glob_range);
  EXPECT_TRUE(after.starts_with("SCAN big")) << after;
  EXPECT_EQ(PlanOf(ExecQuery(kBg, db, glob)), glob_range);

  // A bounded statement's LIKE, minutes of work in one call, ends with its
  // statement on a reader and on the writer.
  const std::string costly = "select printf('%.*c', 400000, 'a') like '%' || printf('%.*c', 20000, 'a') || 'b'";
  for (bool write : {false, true}) {
    auto [ctx, cancel] = WithTimeout(kBg, milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    auto rows = QueryChecked(ctx, db, costly, {}, write, bounded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << (write ? "writer" : "reader");
    ASSERT_FALSE(rows) << (write ? "writer" : "reader");
    EXPECT_TRUE(Is(rows.error(), ErrDeadlineExceeded)) << rows.error().Text();
    EXPECT_EQ(PlanOf(QueryChecked(kBg, db, glob, {}, write, CallerPolicy())), glob_range);
  }
  auto count = Query(kBg, db, "select count(*) from big where s glob 'AB*' and n like 'ab%'");
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(count->Values[0][0], Value::Int(1));
}

TEST_F(SqlFixture, AThrowingGroupedWriteFailsAloneAndRethrowsOnItsThread) {
  OpenStore(64 << 20);
  auto db = OpenItems();
  ASSERT_TRUE(db);
  std::atomic<int> ok{0};
  std::vector<std::thread> others;
  std::thread thrower([&] {
    const Arg args[] = {"boom"};
    detail::Call call{.query = "insert into items(name) values (?) returning id", .args = args, .write = true};
    call.rows = [](internal::sqlite::Rows&, detail::Held&) -> Error { throw std::runtime_error("boom"); };
    try {
      (void)db->run(kBg, call);  // throws before it returns
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
  });
  for (int i = 0; i < 8; ++i)
    others.emplace_back([&, i] {
      if (db->Exec(kBg, "insert into items(name) values (?)", {Sprintf("o%d", i)})) ++ok;
    });
  thrower.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(ok.load(), 8);
  auto names = Query(kBg, *db, "select count(*) from items where name = 'boom'");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->Values[0][0], Value::Int(0));
  EXPECT_EQ(db->state()->writes.available(), detail::kWriteSlots);
  EXPECT_EQ(store_->Memory().used, 0);
}

// Counting to n in SQLite's own loop: a statement that runs a while.
std::string Counting(std::int64_t n) {
  return Sprintf("insert into items(name) select 'count' || count(*) from (with recursive c(x) as (select 1 union all "
                 "select x + 1 from c limit %d) select x from c)",
                 n);
}

TEST_F(SqlFixture, AGroupedWriteOutlivesACancelButNotItsDeadline) {
  // A hold the counting cannot outlast, however loaded the machine.
  auto db = OpenItems({{[](detail::Tuning& t) { t.writer.GroupHold = std::chrono::minutes(10); }}});
  ASSERT_TRUE(db);
  {
    auto [ctx, cancel] = WithCancel(kBg);
    std::atomic<bool> returned{false};
    // Cancelled once the write has surely been taken into a group: a group
    // holds the writer and nothing waits in its queue. Nothing else writes,
    // so that is the write's own group, from its take to its commit.
    std::thread canceller([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!returned && std::chrono::steady_clock::now() < until &&
             !internal::sqlite::GroupTestPeer::AllTaken(db->state()->file()))
        std::this_thread::sleep_for(milliseconds(1));
      cancel();
    });
    auto res = db->Exec(ctx, Counting(1'000'000));
    returned = true;
    canceller.join();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->rows_affected, 1);
  }
  auto [ctx, cancel] = WithTimeout(kBg, milliseconds(50));
  auto res = db->Exec(ctx, Counting(std::int64_t{1} << 40));
  ASSERT_FALSE(res) << "the deadline did not stop the statement";
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded)) << res.error().Text();
  // A context that has ended before the call runs nothing.
  auto [done, stop] = WithCancel(kBg);
  stop();
  auto refused = db->Exec(done, "insert into items(name) values ('late')");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrCanceled));
}

}  // namespace
}  // namespace quernhold::sqldb::testing
