/*
 * Tests how the sqldb transaction calls behave: Tx and View functions, the Change objects added to
 * them, and what happens on a returned error, a throw, a write made from inside a Tx, a Tx used
 * after its function returns, and a write waiting behind a held Tx. ItemChange is a Change that
 * inserts one row through the writer it is given and records each Done call. A counter shared by
 * every ItemChange lets tests compare the order in which changes are told. Count reads the items
 * table of the database opened by the fixture's OpenItems.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quernhold/sqldb/state.h"
#include "quernhold/sqldb/test_util.h"

namespace quernhold::sqldb::testing {
namespace {

using std::chrono::milliseconds;

// A change of another engine: inserts one item, and records what it is told.
class ItemChange final : public Change {
 public:
  // bytes_err makes Bytes fail with that error. fail_apply makes Apply fail only after its row is
  // inserted, so a test can check whether that row survives.
  explicit ItemChange(std::string name, Error bytes_err = {}, bool fail_apply = false)
      : name_(std::move(name)), bytes_err_(std::move(bytes_err)), fail_apply_(fail_apply) {}
  // Counts each call before doing anything else. An error from the insert returns before
  // fail_apply_ is looked at.
  Error Apply(const Context& ctx, internal::sqlite::File&, internal::sqlite::Writer& w) override {
    ++applied;
    auto r = w.ExecContext(ctx, "insert into items(name) values (?)", {std::string_view(name_)});
    if (!r) return r.error();
    if (fail_apply_) return Error::New("apply failed after a row");
    return {};
  }
  // In the failing test, Add returns this error and Apply is never reached, so applied stays 0.
  Result<std::int64_t> Bytes() override {
    if (bytes_err_) return Fail(bytes_err_);
    return static_cast<std::int64_t>(name_.size());
  }
  // Keeps the last outcome, where an empty Error means success, and takes the next shared number,
  // so order compares when two changes were told.
  void Done(Error outcome) override {
    ++done;
    told = std::move(outcome);
    order = ++counter;
  }

  // Shared by every ItemChange and never reset, so only the order between changes means anything,
  // not the numbers themselves.
  inline static std::atomic<int> counter{0};
  int applied = 0;
  int done = 0;
  int order = 0;
  Error told;

 private:
  std::string name_;
  Error bytes_err_;
  bool fail_apply_;
};

// where is pasted into the SQL text as is; the default "1" counts every row. A failed query
// records a test failure and returns -1.
std::int64_t Count(DB& db, std::string_view where = "1") {
  auto r = Query(kBg, db, Sprintf("select count(*) from items where %s", where));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? r->Values[0][0].integer : -1;
}

// First Tx: the 'x' row plus the rows of a and b make 3, both changes are told success, and a is
// told before b. Second Tx: the function returns its own error, so the 'y' row and c's row are
// rolled back (the count stays 3), and c is told that same error.
TEST_F(SqlFixture, TxCommitsOrRollsBackWithItsChanges) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  auto a = std::make_shared<ItemChange>("a"), b = std::make_shared<ItemChange>("b");
  Error err = db->Tx(kBg, [&](Tx& tx) -> Error {
    EXPECT_FALSE(tx.IsView());
    if (auto r = tx.Exec(kBg, "insert into items(name) values ('x')"); !r) return r.error();
    // Reads see the transaction's own writes.
    auto seen = Query(kBg, tx, "select count(*) from items");
    // Only 'x' exists here, because the changes are added after this read.
    EXPECT_TRUE(seen && seen->Values[0][0] == Value::Int(1));
    if (Error e = tx.Add(kBg, a)) return e;
    return tx.Add(kBg, b);
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Count(*db), 3);
  EXPECT_EQ(a->done, 1);
  EXPECT_FALSE(a->told);
  EXPECT_LT(a->order, b->order);

  const Error mine = Error::New("mine");
  auto c = std::make_shared<ItemChange>("c");
  err = db->Tx(kBg, [&](Tx& tx) -> Error {
    EXPECT_TRUE(tx.Exec(kBg, "insert into items(name) values ('y')"));
    EXPECT_FALSE(tx.Add(kBg, c));
    return mine;
  });
  EXPECT_TRUE(err.SameAs(mine));
  EXPECT_TRUE(c->told.SameAs(mine));
  EXPECT_EQ(Count(*db), 3);
}

// bytes fails in Bytes, so Add fails at once but Done waits until the transaction ends. apply's
// Add fails after its Apply inserted 'p'. fine succeeds. The function ignores these failures and
// commits.
TEST_F(SqlFixture, AFailedChangeLeavesNoRowsAndIsToldItsFailure) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  auto bytes = std::make_shared<ItemChange>("b", Error::New("does not encode"));
  auto apply = std::make_shared<ItemChange>("p", Error(), true);
  auto fine = std::make_shared<ItemChange>("f");
  Error err = db->Tx(kBg, [&](Tx& tx) -> Error {
    Error e = tx.Add(kBg, bytes);
    EXPECT_TRUE(e);
    EXPECT_EQ(bytes->done, 0);  // told when the transaction ends
    EXPECT_TRUE(tx.Add(kBg, apply));
    EXPECT_FALSE(tx.Add(kBg, fine));
    return {};  // the function goes on and commits
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bytes->applied, 0);
  ASSERT_TRUE(bytes->told);
  EXPECT_NE(bytes->told.Text().find("does not encode"), std::string::npos) << bytes->told.Text();
  ASSERT_TRUE(apply->told);
  EXPECT_NE(apply->told.Text().find("apply failed after a row"), std::string::npos);
  EXPECT_FALSE(fine->told);
  // 'p' is gone while 'f' from the same committed transaction stays, so a failing change's own row
  // is undone on its own.
  EXPECT_EQ(Count(*db, "name = 'p'"), 0);
  EXPECT_EQ(Count(*db, "name = 'f'"), 1);
}

// Inside a View, Exec and ExecQuery writes fail, and Add fails and tells its change at once. A Tx
// copied out of the function refuses later Query and Add calls with ErrStoreClosed, and a change
// added late is told that same error.
TEST_F(SqlFixture, ViewsReadOnlyAndTxKeptPastItsFunction) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(kBg, "insert into items(name) values ('a')"));
  std::optional<Tx> kept;
  auto change = std::make_shared<ItemChange>("v");
  Error err = db->View(kBg, [&](Tx& tx) -> Error {
    EXPECT_TRUE(tx.IsView());
    kept = tx;
    auto rows = Query(kBg, tx, "select name from items");
    EXPECT_TRUE(rows && rows->Values.size() == 1u);
    auto w = tx.Exec(kBg, "insert into items(name) values ('b')");
    EXPECT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), ErrInvalidRequest));
    EXPECT_EQ(w.error().Text(), "invalid request: sql \"items\": a write inside View; Tx writes");
    auto eq = ExecQuery(kBg, tx, "insert into items(name) values ('b') returning id");
    EXPECT_FALSE(eq);
    Error added = tx.Add(kBg, change);
    EXPECT_EQ(added.Text(), "invalid request: sql \"items\": a change inside View; Tx writes");
    EXPECT_EQ(change->done, 1);  // at once
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(kept);
  auto late = Query(kBg, *kept, "select 1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrStoreClosed));
  EXPECT_EQ(late.error().Text(), "store is closed: sql \"items\": a transaction used after its function returned");
  auto after = std::make_shared<ItemChange>("late");
  EXPECT_TRUE(Is(kept->Add(kBg, after), ErrStoreClosed));
  EXPECT_EQ(after->done, 1);
  EXPECT_TRUE(Is(after->told, ErrStoreClosed));
}

TEST_F(SqlFixture, AViewPastItsSnapshotLimitFails) {
  // The 100 ms limit is shorter than the 200 ms sleep below, so the query runs past the snapshot
  // limit.
  auto db = OpenItems({WithSnapshotLimit(milliseconds(100))});
  ASSERT_TRUE(db);
  Error inner;
  Error err = db->View(kBg, [&](Tx& tx) -> Error {
    std::this_thread::sleep_for(milliseconds(200));
    auto r = Query(kBg, tx, "select count(*) from items");
    inner = r ? Error() : r.error();
    return inner;
  });
  // The query's error matches both kinds, and View's result still Is ErrResourceLimit.
  EXPECT_TRUE(Is(inner, ErrSnapshotHeld) && Is(inner, ErrResourceLimit)) << inner.Text();
  EXPECT_TRUE(Is(err, ErrResourceLimit)) << err.Text();
}

// The exception passes through Tx unchanged. The change is told ErrWritePanicked and its row is
// rolled back. Every write slot is back, and a later Exec goes through, so the throw left no
// writer held.
TEST_F(SqlFixture, AThrowingTxRollsBackAndTellsItsChanges) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  auto change = std::make_shared<ItemChange>("c");
  try {
    (void)db->Tx(kBg, [&](Tx& tx) -> Error {
      EXPECT_FALSE(tx.Add(kBg, change));
      throw std::runtime_error("tx boom");
    });
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tx boom");
  }
  EXPECT_TRUE(change->told.SameAs(ErrWritePanicked));
  EXPECT_EQ(Count(*db), 0);
  EXPECT_EQ(db->state()->writes.available(), detail::kWriteSlots);
  EXPECT_TRUE(db->Exec(kBg, "insert into items(name) values ('after')"));
}

// While its own Tx holds the writer, a write through db, a nested Tx or Close each fail at once
// with ErrInvalidRequest instead of waiting on itself. A grouped update on the underlying file
// gets ErrWriterHeld.
TEST_F(SqlFixture, AWriteFromInsideItsOwnTxIsRefusedAtOnce) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  Error err = db->Tx(kBg, [&](Tx&) -> Error {
    auto r = db->Exec(kBg, "insert into items(name) values ('x')");
    EXPECT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidRequest)) << r.error().Text();
    Error nested = db->Tx(kBg, [](Tx&) -> Error { return {}; });
    EXPECT_TRUE(Is(nested, ErrInvalidRequest)) << nested.Text();
    EXPECT_TRUE(Is(db->Close(kBg), ErrInvalidRequest));
    // A hosted engine writing to the file on its own would wait the same way.
    Error hosted = db->SQLiteFile()->UpdateGrouped(kBg, 1, [](internal::sqlite::Writer&) -> Error { return {}; });
    EXPECT_TRUE(Is(hosted, internal::sqlite::ErrWriterHeld)) << hosted.Text();
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(SqlFixture, AWriteWaitingBehindATxNamesItsSite) {
  // The holder thread keeps a Tx open and the writer's Exec waits behind it. The warning must
  // carry the waiting query, the site of the Tx (this file and its TestBody), and the database
  // name.
  auto db = OpenItems({WithPatience(milliseconds(50))});
  ASSERT_TRUE(db);
  std::atomic<bool> inside{false}, release{false};
  std::thread holder([&] {
    Error err = db->Tx(kBg, [&](Tx&) -> Error {
      inside = true;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
      return {};
    });
    EXPECT_FALSE(err);
  });
  while (!inside) std::this_thread::sleep_for(milliseconds(1));
  std::thread writer([&] { EXPECT_TRUE(db->Exec(kBg, "insert into items(name) values ('waits')")); });
  // Bounded at about 2000 polls of 1 ms so the test cannot hang. If no warning comes, the ASSERT
  // below reports it.
  for (int i = 0; i < 2000 && !log_->Find("a write has waited ten seconds behind a transaction"); ++i)
    std::this_thread::sleep_for(milliseconds(1));
  // Must come before the joins: the writer cannot finish until the holder's Tx returns.
  release = true;
  holder.join();
  writer.join();
  auto warned = log_->Find("a write has waited ten seconds behind a transaction");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, LogLevel::Warn);
  EXPECT_EQ(warned->Text("query"), "insert into items(name) values ('waits')");
  const std::string site = warned->Text("transaction").value_or("");
  EXPECT_NE(site.find("tx_test.cc:"), std::string::npos) << site;
  EXPECT_NE(site.find("TestBody"), std::string::npos) << site;
  EXPECT_EQ(warned->Text("database"), "items");
  // The waiting write committed once the Tx was released.
  EXPECT_EQ(Count(*db), 1);
}

}  // namespace
}  // namespace quernhold::sqldb::testing
