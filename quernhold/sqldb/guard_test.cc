// A caller's statement may not change the connections every caller shares:
// no transaction control, no ATTACH, no temporary objects, no pragma that
// sets anything; a read may not write; and defensive mode keeps what the
// policy lets through from corrupting the file.
#include <filesystem>

#include "quernhold/sqldb/state.h"
#include "quernhold/sqldb/test_util.h"

namespace quernhold::sqldb::testing {
namespace {

enum class Road { Query, Exec, TxExec, TxQuery, ViewQuery };

std::string_view Name(Road r) {
  switch (r) {
    case Road::Query: return "Query";
    case Road::Exec: return "Exec";
    case Road::TxExec: return "Tx Exec";
    case Road::TxQuery: return "Tx Query";
    case Road::ViewQuery: return "View Query";
  }
  return "";
}

// Runs one statement by the road; the statement's own error (a Tx or View
// function returns it).
Error RunBy(DB& db, Road road, std::string_view sql) {
  auto rows = [&](Handle& on) -> Error {
    auto r = Query(kBg, on, sql);
    return r ? Error() : r.error();
  };
  switch (road) {
    case Road::Query: return rows(db);
    case Road::Exec: {
      auto r = db.Exec(kBg, sql);
      return r ? Error() : r.error();
    }
    case Road::TxExec:
      return db.Tx(kBg, [&](Tx& tx) -> Error {
        auto r = tx.Exec(kBg, sql);
        return r ? Error() : r.error();
      });
    case Road::TxQuery: return db.Tx(kBg, [&](Tx& tx) { return rows(tx); });
    case Road::ViewQuery: return db.View(kBg, [&](Tx& tx) { return rows(tx); });
  }
  return {};
}

TEST_F(SqlFixture, CallerStatementsThatWouldChangeSharedConnectionsAreRefused) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  const std::string elsewhere = StoreDir() + "/elsewhere.db";
  struct Case {
    std::string sql;
    std::string_view reason;
  };
  const Case cases[] = {
      {"begin", "BEGIN, COMMIT and ROLLBACK are the engine's"},
      {"commit", "BEGIN, COMMIT and ROLLBACK are the engine's"},
      {"rollback", "BEGIN, COMMIT and ROLLBACK are the engine's"},
      {"savepoint s", "SAVEPOINT, RELEASE and ROLLBACK TO are the engine's"},
      {"release grouped", "SAVEPOINT, RELEASE and ROLLBACK TO are the engine's"},
      {"attach '" + elsewhere + "' as other", "ATTACH and DETACH would reach other files"},
      {"detach main", "ATTACH and DETACH would reach other files"},
      {"pragma query_only = 0", "PRAGMA query_only would change the shared connection or the file"},
      {"pragma writable_schema = 1", "PRAGMA writable_schema would change the shared connection or the file"},
      {"pragma journal_mode = delete", "PRAGMA journal_mode would change"},
      {"pragma wal_checkpoint", "PRAGMA wal_checkpoint may change the shared connection or touch files"},
      {"pragma user_version = 7", "PRAGMA user_version would change"},
      {"create temp table items(id, name, note)", "temporary tables, indexes, views and triggers"},
      {"create temporary view x as select 1", "temporary tables, indexes, views and triggers"},
      // By a qualified name SQLite asks about a plain create in "temp".
      {"create table temp.items(id, name, note)", "temporary tables, indexes, views and triggers"},
      {"create view temp.v as select 1", "temporary tables, indexes, views and triggers"},
      {"create virtual table temp.x using rtree(id, x0, x1)", "temporary tables, indexes, views and triggers"},
      {"create trigger temp.t after insert on items begin select 1; end",
       "temporary tables, indexes, views and triggers"},
      {"select fts3_tokenizer('simple')", "fts3_tokenizer"},
  };
  for (Road road : {Road::Query, Road::Exec, Road::TxExec, Road::TxQuery, Road::ViewQuery}) {
    for (const Case& c : cases) {
      Error err = RunBy(*db, road, c.sql);
      EXPECT_TRUE(Is(err, ErrInvalidRequest)) << Name(road) << " " << c.sql << ": " << err.Text();
      EXPECT_NE(err.Text().find(c.reason), std::string::npos) << Name(road) << " " << c.sql << ": " << err.Text();
      EXPECT_NE(err.Text().find("sql \"items\""), std::string::npos) << err.Text();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere));

  // What only reads runs on every road.
  for (Road road : {Road::Query, Road::TxQuery, Road::ViewQuery})
    for (std::string_view sql : {"pragma user_version", "pragma table_info(items)", "pragma foreign_key_check",
                                 "select * from pragma_index_list('items')"})
      EXPECT_FALSE(RunBy(*db, road, sql)) << Name(road) << " " << sql << ": " << RunBy(*db, road, sql).Text();

  // The reader connections serve later callers unchanged: no transaction
  // left open on them (later reads see new rows), no temp table shadowing
  // a real one, and they still refuse writes.
  ASSERT_TRUE(db->Exec(kBg, "insert into items(name) values ('after')"));
  for (int i = 0; i < 16; ++i) {
    auto n = Query(kBg, *db, "select count(*) from items");
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(n->Values[0][0], Value::Int(1));
  }
  EXPECT_FALSE(db->View(kBg, [](Tx& tx) -> Error {
    auto r = Query(kBg, tx, "select name from items");
    return r ? Error() : r.error();
  }));
}

TEST_F(SqlFixture, AReadMayNotWrite) {
  auto db = OpenItems();
  ASSERT_TRUE(db);
  for (Road road : {Road::Query, Road::ViewQuery})
    for (std::string_view sql :
         {"insert into items(name) values ('x') returning id", "delete from items returning id"}) {
      Error err = RunBy(*db, road, sql);
      EXPECT_TRUE(Is(err, ErrInvalidRequest)) << Name(road) << " " << sql << ": " << err.Text();
      EXPECT_NE(err.Text().find("a read cannot write; use Exec or an Exec form"), std::string::npos) << err.Text();
    }
  // Reads inside a Tx run on its writer, and may.
  EXPECT_FALSE(RunBy(*db, Road::TxQuery, "insert into items(name) values ('x') returning id"));
  // Under a policy of its own that allows every action, a read still may
  // not write, not even to a temporary table the reader's query_only lets by.
  const auto anything = std::make_shared<const internal::sqlite::Authorizer>();
  detail::Call call{.query = "create temp table t(x)", .bound = detail::kRowsBound, .authorizer = anything};
  call.rows = [](internal::sqlite::Rows&, detail::Held&) -> Error { return {}; };
  Error err = db->run(kBg, call);
  EXPECT_TRUE(Is(err, ErrInvalidRequest)) << err.Text();
  EXPECT_NE(err.Text().find("the statement is not read-only"), std::string::npos) << err.Text();
}

// A change of another engine inside a Tx is the engine's own code, not a
// caller's statement: it runs unchecked, and the connection's own limits
// still hold.
class AttachingChange final : public Change {
 public:
  explicit AttachingChange(std::string path) : path_(std::move(path)) {}
  Error Apply(const Context& ctx, internal::sqlite::File&, internal::sqlite::Writer& w) override {
    auto r = w.ExecContext(ctx, "attach ? as other", {std::string_view(path_)});
    return r ? Error() : r.error();
  }
  Result<std::int64_t> Bytes() override { return 0; }
  void Done(Error) override {}

 private:
  std::string path_;
};

TEST_F(SqlFixture, EveryConnectionIsDefensiveAndAttachesNothing) {
  auto scripts = ScriptsOf({{"0001_docs.sql", "create virtual table docs using fts5(body);"
                                              "insert into docs(body) values ('one two three');"}});
  auto db = Open(kBg, *store_, "docs", scripts.get());
  ASSERT_TRUE(db) << db.error().Text();
  // The full-text index's shadow tables are read-only to statements.
  auto r = (*db)->Exec(kBg, "delete from docs_data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvalidRequest)) << r.error().Text();
  auto found = Query(kBg, **db, "select count(*) from docs where docs match 'two'");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Values[0][0], Value::Int(1));

  const std::string elsewhere = StoreDir() + "/elsewhere.db";
  Error err = (*db)->Tx(kBg, [&](Tx& tx) { return tx.Add(kBg, std::make_shared<AttachingChange>(elsewhere)); });
  EXPECT_NE(err.Text().find("too many attached databases"), std::string::npos) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

}  // namespace
}  // namespace quernhold::sqldb::testing
