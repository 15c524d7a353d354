// The SQL database methods through the client, for admin and data
// connections, and the guard of a data connection's statements: its text
// check alone, then every wall through a real socket.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/internal/sqlite/fts5_guard.h"
#include "quernhold/internal/testutil/sql_texts.h"
#include "quernhold/server/jobs_handle.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/methods_test_util.h"
#include "quernhold/server/sql_guard.h"
#include "quernhold/server/wire/jobs_messages.h"
#include "quernhold/server/wire/sql_messages.h"

namespace quernhold::server::testing {
namespace {

namespace m = ::quernhold::server::detail::method;
namespace sqlite = ::quernhold::internal::sqlite;
using detail::ReadDataSQL;

constexpr std::string_view kRowsOnly = "a data connection changes rows, not the schema: ";
// How every refusal of a data connection's statement begins.
constexpr std::string_view kData = "a data connection ";

TEST(SQLGuardText, OneStatementOfRowsWithNoReservedName) {
  struct Case {
    std::string sql;
    const char* refusal;  // empty: passes
    const char* why;
  };
  const std::string long_word(50, 'a');
  const Case cases[] = {
      {"select 1;", "", "one statement may end with its semicolon"},
      {"-- note\nselect 1", "", "a line comment and space before the statement are skipped"},
      {"/* a */ insert into t values (?1, :name, @x, $y)", "", "comments and parameters are tokens"},
      {"with c(x) as (select 1) select x from c", "", "WITH leads a read"},
      {"select 'PRAGMA_'", "", "PRAGMA_ with nothing after it names no pragma"},
      {"select 1; select 2", "a second statement, \"select\" after the first ;", "two statements"},
      {"select 1;;", "a second statement, \";\" after the first ;", "a second semicolon is a second statement"},
      {"/* open", "\"/* open\", which SQLite reads as no token", "an unclosed comment"},
      {"\vselect 1", "\"\\v\", which SQLite reads as no token", "a vertical tab cannot begin the text"},
      {" \vselect 1", "", "after a space a vertical tab is space"},
      {"(select 1)", "a statement that begins \"(\"", "the first token is a keyword"},
      {"PRAGMA user_version = 7", "a statement that begins \"PRAGMA\"", "pragmas change the connection"},
      {"attach 'x.db' as x", "a statement that begins \"attach\"", "attach reaches another file"},
      {"create table t(x)", "a statement that begins \"create\"", "DDL changes the schema"},
      {"", "no statement", "an empty text"},
      {"-- only a comment", "no statement", "comments only"},
      {"select * from pragma_table_info('t')", "the name \"pragma_table_info\"", "a pragma's table as a word"},
      {"select * from [sqlite_dbpage]", "the name \"[sqlite_dbpage]\"", "the page table in brackets"},
      {"select * from \"SQLite_DBPage\"", "the name \"\\\"SQLite_DBPage\\\"\"", "quoted, mixed case"},
      {"select * from 'pragma_optimize'", "the name \"'pragma_optimize'\"", "as a string, which SQLite may read as a name"},
      {std::string("select 1\0 drop", 14), "a NUL byte at 8, past which SQLite reads nothing", "a NUL hides what follows"},
      {long_word + " x", "a statement that begins \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…\"", "a long token is cut"},
      {"select x'abc'", "\"x'abc'\", which SQLite reads as no token", "an odd blob literal"},
      {"select 12ab", "\"12ab\", which SQLite reads as no token", "a number run into a name"},
  };
  for (const Case& c : cases) {
    const Error err = ReadDataSQL(c.sql);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_FALSE(err) << c.why << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.why;
    EXPECT_TRUE(Is(err, detail::errRowsOnly)) << c.why;
    EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << c.why << ": " << err.Text();
  }
}

// A string is a value wherever SQLite reads it as one: only where SQLite
// takes a string for a table's name does a reserved name in it refuse the
// statement.
TEST(SQLGuardText, AStringNamesATableOnlyWhereSQLiteReadsOne) {
  struct Case {
    const char* sql;
    bool refused;
    const char* why;
  };
  const Case cases[] = {
      {"insert into t(x) values('pragma_table_info')", false, "a value to insert"},
      {"select * from t where x = 'sqlite_dbpage'", false, "a value compared"},
      {"select 'pragma_table_info', 'sqlite_dbpage' from t", false, "values selected"},
      {"select * from t where x in ('pragma_table_list', 'sqlite_dbpage')", false, "a list of values"},
      {"select * from t, json_each('pragma_table_info')", false, "an argument in a list of tables"},
      {"update t set x = 'pragma_index_list' where y like 'sqlite_dbpage'", false, "values of an update"},
      {"select * from t join u using (x), v where v.y in (1, 'pragma_table_list')", false,
       "a list of values after a list of tables"},
      {"insert into t values (1) returning 'pragma_table_info'", false, "a value returned"},
      {"select count(*) from t where x is distinct from 'sqlite_dbpage'", false, "compared by IS DISTINCT FROM"},
      {"select count(*) from t where x is not distinct from 'pragma_table_info'", false,
       "compared by IS NOT DISTINCT FROM"},
      {"select x is distinct from 'a', 'pragma_table_info' from t", false, "a value after a comparison's FROM"},
      {"select * from t where x is distinct from ('sqlite_dbpage')", false, "a value in parentheses after it"},
      {"select * from 'pragma_table_info'", true, "after FROM"},
      {"select * from t join 'sqlite_dbpage'", true, "after JOIN"},
      {"select * from t, 'pragma_table_info'('t')", true, "in a list of tables"},
      {"select * from t join u on t.a = u.b, 'pragma_table_info'", true, "a list of tables goes on after ON"},
      {"select * from t join u on t.a is distinct from u.b, 'sqlite_dbpage'", true,
       "and after a comparison by IS DISTINCT FROM in ON"},
      {"select * from t where x is not distinct from 1 and y in (select * from 'sqlite_dbpage')", true,
       "a subquery's FROM after the comparison"},
      {"select * from (('sqlite_dbpage'))", true, "a list of tables in parentheses"},
      {"select * from main.'sqlite_dbpage'", true, "a table of a schema"},
      {"select 1 in 'pragma_table_list'", true, "a table as the list of IN"},
      {"insert into 'sqlite_dbpage' values (1)", true, "after INTO"},
      {"update or ignore 'sqlite_dbpage' set data = x''", true, "after UPDATE OR IGNORE"},
      {"select * from t where x in (select * from 'pragma_table_info')", true, "in a subquery's FROM"},
  };
  for (const Case& c : cases) {
    const Error err = ReadDataSQL(c.sql);
    if (!c.refused) {
      EXPECT_FALSE(err) << c.why << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.why;
    EXPECT_NE(err.Text().find("whose table writes the file's pages"), std::string::npos) << c.why << ": " << err.Text();
  }
}

class SQLMethods : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    limits_.statement = statement_limit_;
    BeforeStart();
    Start();
    admin_ = Dial();
    db_ = OpenHandle(admin_, m::kSQLOpen, Database());
  }
  static wire::SQLDatabase Database(std::vector<wire::SQLMigration> more = {}) {
    wire::SQLDatabase d{.Name = "shop",
                        .Migrations = {{"0001_items.sql",
                                        "create table items(id integer primary key autoincrement, name text not null);"
                                        "create virtual table docs using fts5(body);"
                                        "create virtual table boxes using rtree(id, x0, x1);"
                                        "create view optimized as select * from pragma_optimize;"}}};
    for (auto& x : more) d.Migrations.push_back(std::move(x));
    return d;
  }
  Result<wire::SQLDone> Exec(client::Conn& c, std::uint64_t h, std::string sql, std::vector<wire::SQLArg> args = {}) {
    return Ask<wire::SQLDone>(c, m::kSQLExec, wire::SQLStatement{.Handle = h, .SQL = std::move(sql), .Args = std::move(args)});
  }
  std::int64_t Count(const std::string& table) {
    Streamed s = Stream(admin_, m::kSQLQuery, wire::SQLStatement{.Handle = db_, .SQL = "select count(*) from " + table});
    EXPECT_FALSE(s.err) << s.err.Text();
    if (s.items.size() != 1) return -1;
    wire::SQLRow row;
    EXPECT_FALSE(row.Decode(s.items[0]));
    return std::get<std::int64_t>(row.Values.at(0));
  }

  virtual void BeforeStart() {}

  // A data statement calling `call`, minutes of work in one call where the
  // statement's progress handler never runs: a read the client cancels is
  // answered, its reader free again, at once; a write that reaches its
  // statement limit lets the writer go.
  void ExpectLetGoInTime(client::Conn& data, std::uint64_t h, const std::string& call) {
    auto st = data.Open(Context(), m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = "select " + call}, true);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    std::this_thread::sleep_for(100ms);
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_FALSE(st->Cancel());
    auto answer = st->Response(Context());
    const auto took = std::chrono::steady_clock::now() - cancelled;
    if (!answer) {
      EXPECT_EQ(WireError(answer.error()).Code, "cancelled") << call << ": " << answer.error().Text();
    }
    EXPECT_LT(took, 1s) << call;
    const auto started = std::chrono::steady_clock::now();
    auto done = Exec(data, h, "insert into items(name) select 'x' where " + call + " is null");
    const auto ran = std::chrono::steady_clock::now() - started;
    if (!done) {
      EXPECT_EQ(WireError(done.error()).Code, "limit") << call << ": " << done.error().Text();
    }
    EXPECT_LT(ran, statement_limit_ + 1s) << call;
  }

  std::chrono::milliseconds statement_limit_ = 300ms;
  client::Conn admin_;
  std::uint64_t db_ = 0;
};

// The same, with the statement limit of a server as it runs, and the
// database handed to the server with a long snapshot limit: statements that
// build tens of megabytes, or compile thousands of terms, take their time on
// a loaded machine, and the guard's read waits for a reader meanwhile.
class SQLMemory : public SQLMethods {
 protected:
  SQLMemory() { statement_limit_ = 30s; }
  void BeforeStart() override {
    std::map<std::string, std::string> files;
    for (const wire::SQLMigration& m : Database().Migrations) files[m.Name] = m.Text;
    sqldb::MemoryScripts scripts(std::move(files));
    auto db = sqldb::Open(Context(), *store_, "shop", &scripts, nullptr, {sqldb::WithSnapshotLimit(60s)});
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    options_.SQL["shop"] = *db;
  }
};

// The same, with the statement limit of a server as it runs and a store
// whose memory budget is that of a small server.
class SQLBudget : public SQLMethods {
 protected:
  static constexpr std::int64_t kBudget = std::int64_t{64} << 20;
  SQLBudget() { statement_limit_ = 30s; }
  void BeforeStart() override {
    ASSERT_FALSE(store_->Close(Context()));
    auto s = ::quernhold::Open(Context(), dir_.Join("store"), {.Memory = kBudget});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = std::move(*s);
  }
};

TEST_F(SQLMethods, ExecQueryAndBatchBothWays) {
  for (bool data : {false, true}) {
    client::Conn c = data ? DialData() : Dial();
    const std::uint64_t h = OpenHandle(c, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
    auto done = Exec(c, h, "insert into items(name) values (?)", {std::string("pen")});
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    EXPECT_EQ(done->Changes, 1);
    EXPECT_GT(done->LastID, 0);
    // Named arguments follow the positional ones.
    Streamed rows = Stream(c, m::kSQLQuery,
                           wire::SQLStatement{.Handle = h,
                                              .SQL = "select name, ?1 as n, :b as b from items where id = :id",
                                              .Args = {std::int64_t{7}},
                                              .Named = {{"id", done->LastID}, {"b", wire::SQLBytesView{"\x01"}}}});
    ASSERT_FALSE(rows.err) << rows.err.Text();
    wire::SQLColumns cols;
    ASSERT_FALSE(cols.Decode(rows.first));
    EXPECT_EQ(cols.Columns, (std::vector<std::string>{"name", "n", "b"}));
    ASSERT_EQ(rows.items.size(), 1u);
    wire::SQLRow row;
    ASSERT_FALSE(row.Decode(rows.items[0]));
    EXPECT_EQ(row.Values[0], wire::SQLValue(std::string("pen")));
    EXPECT_EQ(row.Values[1], wire::SQLValue(std::int64_t{7}));
    EXPECT_EQ(row.Values[2], wire::SQLValue(wire::SQLBytes{"\x01"}));
    // No rows: the columns, then the trailer alone.
    Streamed none = Stream(c, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = "select id from items where 0"});
    ASSERT_FALSE(none.err);
    EXPECT_TRUE(none.items.empty());

    // A batch whose third statement fails stores nothing and names call 2.
    const std::int64_t before = Count("items");
    wire::Error e = Refused(c, m::kSQLBatch,
                            wire::SQLStatements{.Handle = h,
                                                .Statements = {{.SQL = "insert into items(name) values ('a')"},
                                                               {.SQL = "insert into items(name) values ('b')"},
                                                               {.SQL = "insert into items(name) values (null)"}}});
    EXPECT_EQ(e.What["call"], "2") << e.Message;
    EXPECT_TRUE(e.Message.starts_with("call 2 of the batch: ")) << e.Message;
    EXPECT_EQ(Count("items"), before);
    auto ok = Ask<wire::SQLResults>(c, m::kSQLBatch,
                                    wire::SQLStatements{.Handle = h,
                                                        .Statements = {{.SQL = "insert into items(name) values ('a')"},
                                                                       {.SQL = "select name from items where name = 'a'", .Rows = true}}});
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    ASSERT_EQ(ok->Results.size(), 2u);
    EXPECT_EQ(ok->Results[0].Done.Changes, 1);
    EXPECT_FALSE(ok->Results[0].Columns.has_value());
    EXPECT_EQ(ok->Results[1].Columns, (std::vector<std::string>{"name"}));
    auto read = Ask<wire::SQLResults>(c, m::kSQLBatch,
                                      wire::SQLStatements{.Handle = h, .Statements = {{.SQL = "select 1 where 0"}}, .Read = true});
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_TRUE(read->Results[0].Columns.has_value());
    EXPECT_TRUE(read->Results[0].Rows.empty());
    EXPECT_EQ(Refused(c, m::kSQLBatch, wire::SQLStatements{.Handle = h}).Message, "invalid request: a batch of no statements");
  }
}

TEST_F(SQLMethods, OpeningSaysWhoAppliesMigrations) {
  client::Conn data = DialData();
  // A database no admin opened, whose file is not there.
  wire::Error fresh = Refused(data, m::kSQLOpen, wire::SQLDatabase{.Name = "other"});
  EXPECT_EQ(fresh.Code, "permission");
  EXPECT_TRUE(fresh.Message.starts_with(std::string(kRowsOnly) + "an admin connection applies its migrations: "))
      << fresh.Message;
  // One more migration for an open database: refused to both.
  const auto more = Database({{"0002_more.sql", "create table more(x);"}});
  EXPECT_EQ(Refused(admin_, m::kSQLOpen, more).Code, "in_use");
  EXPECT_EQ(Refused(data, m::kSQLOpen, more).Code, "permission");
  // The same migrations, or none: a handle for either.
  EXPECT_NE(OpenHandle(data, m::kSQLOpen, Database()), 0u);
  EXPECT_NE(OpenHandle(admin_, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"}), 0u);
  struct Case {
    std::string name;
    const char* message;
  };
  for (const Case& c : {Case{"../x.sql", "a migration named \"../x.sql\"; a name is a file's, without a directory"},
                        Case{"", "a migration named \"\"; a name is a file's, without a directory"}}) {
    wire::Error e = Refused(admin_, m::kSQLOpen, wire::SQLDatabase{.Name = "bad", .Migrations = {{c.name, "select 1;"}}});
    EXPECT_EQ(e.Message, std::string("invalid request: ") + c.message);
  }
  wire::Error twice = Refused(admin_, m::kSQLOpen,
                              wire::SQLDatabase{.Name = "bad", .Migrations = {{"a.sql", "select 1;"}, {"a.sql", "select 2;"}}});
  EXPECT_EQ(twice.Message, "invalid request: two migrations named \"a.sql\"");
}

// A read-only handle is how an agent looks at the data over an admin
// connection: it opens only a database that exists, and each statement
// passes the data guard and runs in a read snapshot, so no statement can
// write or change the settings of a connection other callers share.
TEST_F(SQLMethods, AReadOnlyHandleOpensOnlyWhatExistsAndOnlyReads) {
  wire::Error missing = Refused(admin_, m::kSQLOpen, wire::SQLDatabase{.Name = "nothing", .ReadOnly = true});
  EXPECT_EQ(missing.Code, "invalid") << missing.Message;
  EXPECT_EQ(missing.Message, "invalid request: sql: no database \"nothing\" in this store");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("store/sql/nothing.db")));
  // Opened once read-only and refused, the name still opens as usual later.
  EXPECT_NE(OpenHandle(admin_, m::kSQLOpen, wire::SQLDatabase{.Name = "nothing"}), 0u);

  ASSERT_TRUE(Exec(admin_, db_, "insert into items(name) values ('pen')").has_value());
  const std::uint64_t h = OpenHandle(admin_, m::kSQLOpen, wire::SQLDatabase{.Name = "shop", .ReadOnly = true});
  auto read = [&](std::string sql) {
    return Ask<wire::SQLResults>(admin_, m::kSQLBatch,
                                 wire::SQLStatements{.Handle = h, .Statements = {{.SQL = std::move(sql), .Rows = true}},
                                                     .Read = true});
  };
  auto ok = read("select name from items");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_EQ(ok->Results.size(), 1u);
  EXPECT_EQ(ok->Results[0].Rows.size(), 1u);
  struct Case {
    std::string sql;
    const char* code;
    const char* why;
  };
  const Case cases[] = {
      {"PRAGMA query_only = 0", "permission", "a pragma would turn a shared reader into a writer"},
      {"PRAGMA query_only", "permission", "no pragma at all, not even one that reads"},
      {"create table t(x)", "permission", "DDL"},
      {"delete from _quernhold_migrations", "permission", "the store's own tables"},
      {"select * from pragma_table_info('items')", "permission", "a pragma's table"},
      {"insert into items(name) values ('x')", "", "a write, which the guard lets by, fails in the read snapshot"},
      {"update items set name = 'y' returning name", "", "a write that returns rows"},
  };
  for (const Case& c : cases) {
    auto r = read(c.sql);
    ASSERT_FALSE(r.has_value()) << c.why;
    if (*c.code) {
      EXPECT_EQ(WireError(r.error()).Code, c.code) << c.why << ": " << r.error().Text();
    }
  }
  // What a write asks of the handle is refused before it runs.
  const std::string refusal = "invalid request: sql \"shop\" was opened read-only here: it runs reads in a snapshot";
  EXPECT_EQ(Refused(admin_, m::kSQLExec, wire::SQLStatement{.Handle = h, .SQL = "delete from items"}).Message, refusal);
  EXPECT_EQ(Refused(admin_, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = "delete from items returning id",
                                                            .Write = true}).Message, refusal);
  EXPECT_EQ(Refused(admin_, m::kSQLBatch,
                    wire::SQLStatements{.Handle = h, .Statements = {{.SQL = "delete from items"}}}).Message, refusal);
  EXPECT_EQ(Count("items"), 1);
  auto name = read("select name from items");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->Results[0].Rows.at(0).at(0), wire::SQLValue(std::string("pen")));
  // A reader the refused pragma would have changed still refuses a write.
  auto still = Ask<wire::SQLResults>(admin_, m::kSQLBatch,
                                     wire::SQLStatements{.Handle = db_, .Statements = {{.SQL = "pragma query_only"}},
                                                         .Read = true});
  ASSERT_TRUE(still.has_value()) << still.error().Text();
  EXPECT_EQ(still->Results[0].Rows.at(0).at(0), wire::SQLValue(std::int64_t{1}));
}

// Every wall of the guard through a data connection: each statement, why it
// must pass or be refused, and the part of the refusal that says which wall.
TEST_F(SQLMethods, TheGuardLetsADataConnectionChangeRowsOnly) {
  // What only an admin may build: a queue kept inside the database, a
  // trigger that writes the migration history.
  auto hosted = OpenHandle(admin_, m::kJobsOpen, wire::JobsQueue{.Name = "mail", .In = "shop"});
  ASSERT_NE(hosted, 0u);
  ASSERT_TRUE(Exec(admin_, db_, "create table audit(x)").has_value());
  ASSERT_TRUE(Exec(admin_, db_, "create trigger sneaky after insert on audit begin "
                                "delete from _quernhold_migrations; end").has_value());
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  struct Case {
    std::string sql;
    const char* refusal;  // empty: passes
    const char* why;
  };
  const Case cases[] = {
      {"insert into items(name) values ('ok')", "", "rows of the application's tables"},
      {"insert into docs(body) values ('hello world')", "", "an FTS5 table's own rows"},
      {"update items set name = 'b' where name = 'ok'", "", "an update of rows"},
      {"delete from items where name = 'nobody'", "", "a delete of rows"},
      {"insert into _quernhold_migrations(name) values ('x')", "_quernhold_migrations",
       "the migration history"},
      {"delete from _quernhold_jobs", "_quernhold_jobs", "a hosted job store's table"},
      {"insert into docs_data(id, block) values (99, x'00')", "docs_data", "an FTS5 shadow table"},
      {"delete from boxes_node", "boxes_node", "an R*Tree shadow table"},
      {"insert into audit values (1)", "_quernhold_migrations", "a trigger that writes the migration history"},
      {"select * from optimized", "pragma_optimize", "pragma_optimize through a view"},
      {"insert into sqlite_schema values ('table','t','t',0,'')", "sqlite_master", "the schema table"},
      {"drop table items", "a statement that begins \"drop\"", "DDL"},
      {"with x as (select 1) delete from sqlite_sequence", "sqlite_sequence", "AUTOINCREMENT's own table"},
      {"select zeroblob(100000000)", "", "a value past the length cap"},
  };
  for (const Case& c : cases) {
    auto done = Ask<wire::SQLDone>(data, m::kSQLExec, wire::SQLStatement{.Handle = h, .SQL = c.sql});
    if (std::string_view(c.refusal).empty()) {
      if (std::string_view(c.why) == "a value past the length cap") {
        ASSERT_FALSE(done.has_value()) << c.why;
        EXPECT_NE(done.error().Text().find("too big"), std::string::npos) << done.error().Text();
        continue;
      }
      EXPECT_TRUE(done.has_value()) << c.why << ": " << done.error().Text();
      continue;
    }
    ASSERT_FALSE(done.has_value()) << c.why;
    wire::Error e = WireError(done.error());
    EXPECT_EQ(e.Code, "permission") << c.why << ": " << e.Message;
    EXPECT_TRUE(e.Message.starts_with(kData)) << c.why << ": " << e.Message;
    EXPECT_NE(e.Message.find(c.refusal), std::string::npos) << c.why << ": " << e.Message;
  }
  // The same statements from the admin connection reach the database unexamined.
  EXPECT_TRUE(Exec(admin_, db_, "insert into audit values (1)").has_value());
  // Inside a batch the refusal names its call, and nothing ran.
  const std::int64_t items = Count("items");
  wire::Error e = Refused(data, m::kSQLBatch,
                          wire::SQLStatements{.Handle = h,
                                              .Statements = {{.SQL = "insert into items(name) values ('c')"},
                                                             {.SQL = "delete from _quernhold_jobs_keys"}}});
  EXPECT_EQ(e.Code, "permission");
  EXPECT_EQ(e.What["call"], "1");
  EXPECT_EQ(Count("items"), items);
}

// The data policy is the second wall: it holds a statement to it as SQLite
// prepares it, also when SQLite prepares it again after the schema changed
// under a statement kept prepared.
TEST_F(SQLMethods, TheDataPolicyHoldsAfterARePrepare) {
  std::shared_ptr<sqldb::DB> db;
  {
    std::lock_guard g(server_->state().sqlOpening());
    db = server_->state().databases().at("shop");
  }
  const auto policy = detail::DataPolicy();
  ASSERT_TRUE(sqldb::ExecChecked(Context(), *db, "insert into items(name) values ('x')", {}, policy).has_value());
  ASSERT_TRUE(Exec(admin_, db_, "create trigger later after insert on items begin "
                                "insert into _quernhold_migrations(name) values ('y'); end").has_value());
  auto again = sqldb::ExecChecked(Context(), *db, "insert into items(name) values ('x')", {}, policy);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("no table of the store's own"), std::string::npos) << again.error().Text();
  for (const char* sql : {"create table t(x)", "pragma user_version = 3", "attach 'x.db' as x"}) {
    auto refused = sqldb::ExecChecked(Context(), *db, sql, {}, policy);
    EXPECT_FALSE(refused.has_value()) << sql;
  }
}

TEST_F(SQLMethods, ADataStatementStopsAtItsDeadlineAndAnAdminsHasNone) {
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  const std::string endless =
      "insert into items(name) select 'x' from (with recursive c(x) as (select 1 union all select x + 1 from c) "
      "select x from c)";
  wire::Error e = Refused(data, m::kSQLExec, wire::SQLStatement{.Handle = h, .SQL = endless});
  EXPECT_EQ(e.Code, "limit");
  EXPECT_TRUE(e.Message.starts_with("resource limit: a data connection's statement ran past its deadline: ")) << e.Message;
  wire::Error in_batch = Refused(data, m::kSQLBatch, wire::SQLStatements{.Handle = h, .Statements = {{.SQL = endless}}});
  EXPECT_EQ(in_batch.Code, "limit") << in_batch.Message;
  // The writer was let go: the rows written before the deadline were rolled back.
  EXPECT_EQ(Count("items"), 0);
  EXPECT_TRUE(Exec(admin_, db_, "insert into items(name) values ('after')").has_value());
  // An admin's statement runs past the data limit.
  Streamed slow = Stream(admin_, m::kSQLQuery,
                         wire::SQLStatement{.Handle = db_, .SQL = "with recursive c(x) as (select 1 union all select x + 1 "
                                                                 "from c limit 1500000) select count(*) from c"});
  EXPECT_FALSE(slow.err) << slow.err.Text();
}

TEST_F(SQLMethods, ABatchEnqueuesJobsInItsOwnTransaction) {
  const std::uint64_t q = OpenHandle(admin_, m::kJobsOpen, wire::JobsQueue{.Name = "mail", .In = "shop"});
  const std::uint64_t plain = OpenHandle(admin_, m::kJobsOpen, wire::JobsQueue{.Name = "plain"});
  // Jobs only: valid, an empty result list.
  auto only = Ask<wire::SQLResults>(admin_, m::kSQLBatch,
                                    wire::SQLStatements{.Handle = db_, .Jobs = {{.Handle = q, .Jobs = {{.Value = "1", .Key = "a"}}}}});
  ASSERT_TRUE(only.has_value()) << only.error().Text();
  EXPECT_TRUE(only->Results.empty());
  // A failing statement takes the batch's jobs with it.
  wire::Error e = Refused(admin_, m::kSQLBatch,
                          wire::SQLStatements{.Handle = db_,
                                              .Statements = {{.SQL = "insert into items(name) values (null)"}},
                                              .Jobs = {{.Handle = q, .Jobs = {{.Value = "2", .Key = "b"}}}}});
  EXPECT_EQ(e.What["call"], "0");
  // A job whose queue lives in another file fails at its index.
  wire::Error other = Refused(admin_, m::kSQLBatch,
                              wire::SQLStatements{.Handle = db_,
                                                  .Statements = {{.SQL = "insert into items(name) values ('z')"}},
                                                  .Jobs = {{.Handle = plain, .Jobs = {{.Value = "3"}}}}});
  EXPECT_EQ(other.What["call"], "1") << other.Message;
  EXPECT_EQ(Count("items"), 0);
  EXPECT_EQ(Refused(admin_, m::kSQLBatch,
                    wire::SQLStatements{.Handle = db_, .Statements = {{.SQL = "select 1"}}, .Read = true,
                                        .Jobs = {{.Handle = q, .Jobs = {{.Value = "4"}}}}})
                .Message,
            "invalid request: a job in a view, which reads");
  auto a = Ask<wire::JobsEntry>(admin_, m::kJobsGet, wire::JobsKey{.Handle = q, .Key = "a"});
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_TRUE(a->Found);
  EXPECT_FALSE(Ask<wire::JobsEntry>(admin_, m::kJobsGet, wire::JobsKey{.Handle = q, .Key = "b"})->Found);
}


// A data connection reaches neither SQLite's memory nor what other callers
// run on the connections it shares: a function or table that would is
// refused wherever it stands in the statement, and what computes on values
// and rows passes. Full-text search then works as before on every
// connection.
TEST_F(SQLMethods, TheGuardRefusesWhatReachesPastRows) {
  for (const char* sql : {"create virtual table old using fts4(body)", "insert into old(body) values ('hello world')",
                          "insert into docs(body) values ('hello world')", "insert into boxes values (1, 0, 1)"})
    ASSERT_TRUE(Exec(admin_, db_, sql).has_value()) << sql;
  // Another caller's statement, kept prepared on the shared connections.
  ASSERT_FALSE(Stream(admin_, m::kSQLQuery,
                      wire::SQLStatement{.Handle = db_, .SQL = "select count(*) from items where name = 'hunter2'"})
                   .err);
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  struct Case {
    std::string sql;
    std::vector<wire::SQLArg> args;
    const char* refusal;  // empty: passes
    const char* why;
  };
  const Case cases[] = {
      {"select hex(fts3_tokenizer('simple'))", {}, "fts3_tokenizer", "the address of a tokenizer inside SQLite"},
      {"select fts3_tokenizer('simple', x'4141414141414141')", {}, "fts3_tokenizer",
       "a tokenizer at an address the caller names"},
      {"select fts3_tokenizer('simple', ?)", {wire::SQLBytesView{"AAAAAAAA"}}, "fts3_tokenizer",
       "the address as an argument, which SQLite takes whatever its switch says"},
      {"select sql from sqlite_stmt", {}, "sqlite_stmt", "the statements other callers run, literals and all"},
      {"select count(*) from main.sqlite_stmt", {}, "sqlite_stmt", "the same table with no column read"},
      {"select name, pageno from dbstat", {}, "dbstat", "the file's pages"},
      {"select load_extension('libnothing.so')", {}, "load_extension", "code from a file"},
      {"select sqlite_log(1, 'forged')", {}, "sqlite_log", "the process's log"},
      {"select rtreenode(2, data) from boxes_node", {}, "rtreenode", "an R*Tree's pages"},
      {"select rtreedepth(x'00010000')", {}, "rtreedepth", "an R*Tree's pages"},
      {"select rtreecheck('boxes')", {}, "rtreecheck", "an R*Tree's pages"},
      {"select value from json_each('[1, 2]')", {}, "", "an eponymous table of values"},
      {"select highlight(docs, 0, '[', ']'), bm25(docs) from docs where docs match 'hello'", {}, "",
       "FTS5's functions of its rows"},
      {"select snippet(old), offsets(old), matchinfo(old) from old where old match 'hello'", {}, "",
       "FTS4's functions of its rows"},
      {"select sqlite_version(), last_insert_rowid(), changes(), json_object('a', 1), printf('%d', abs(-1))", {}, "",
       "functions of values and of the statement's own connection"},
  };
  for (const Case& c : cases) {
    for (wire::Method how : {m::kSQLQuery, m::kSQLExec}) {
      const wire::SQLStatement st{.Handle = h, .SQL = c.sql, .Args = c.args};
      Error err = how == m::kSQLQuery ? Stream(data, how, st).err : Error();
      if (how == m::kSQLExec)
        if (auto done = Ask<wire::SQLDone>(data, how, st); !done) err = done.error();
      if (std::string_view(c.refusal).empty()) {
        EXPECT_FALSE(err) << c.why << ": " << err.Text();
        continue;
      }
      ASSERT_TRUE(err) << c.why;
      wire::Error e = WireError(err);
      EXPECT_EQ(e.Code, "permission") << c.why << ": " << e.Message;
      EXPECT_TRUE(e.Message.starts_with(kData)) << c.why << ": " << e.Message;
      EXPECT_NE(e.Message.find(c.refusal), std::string::npos) << c.why << ": " << e.Message;
    }
  }
  // Every caller is refused the tokenizer's address, an admin too.
  wire::Error admin = Refused(admin_, m::kSQLExec, wire::SQLStatement{.Handle = db_, .SQL = "select fts3_tokenizer('simple')"});
  EXPECT_EQ(admin.Code, "invalid") << admin.Message;
  EXPECT_NE(admin.Message.find("fts3_tokenizer"), std::string::npos) << admin.Message;
  // The tokenizers are SQLite's own still, on every reader and the writer,
  // also once a job store opens in the file and the schema changes.
  const std::uint64_t q = OpenHandle(admin_, m::kJobsOpen, wire::JobsQueue{.Name = "mail", .In = "shop"});
  ASSERT_NE(q, 0u);
  for (int i = 0; i < 12; i++) {
    Streamed found = Stream(data, m::kSQLQuery,
                            wire::SQLStatement{.Handle = h, .SQL = "select count(*) from old where old match 'hello'"});
    ASSERT_FALSE(found.err) << found.err.Text();
    ASSERT_TRUE(Exec(data, h, "insert into old(body) values ('hello again')").has_value());
  }
  EXPECT_EQ(Count("old"), 13);
}

// A table is a virtual table's shadow table when SQLite says it is, not
// when its name ends as one's would: the application's own tables beside an
// R*Tree or a full-text table take rows, and the shadow tables refuse them.
TEST_F(SQLMethods, ShadowTablesAreTheOnesSQLiteNames) {
  for (const char* sql : {"create virtual table geo using rtree(id, x0, x1)", "create table geo_data(x)",
                          "create virtual table notes using fts5(body)", "create table notes_parent(x)",
                          "create virtual table old using fts4(body)", "create table old_node(x)"})
    ASSERT_TRUE(Exec(admin_, db_, sql).has_value()) << sql;
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  struct Case {
    const char* sql;
    const char* refusal;  // empty: passes
  };
  const Case cases[] = {
      {"insert into geo_data values (1)", ""},
      {"insert into notes_parent values (1)", ""},
      {"insert into old_node values (1)", ""},
      {"update geo_data set x = 2", ""},
      {"delete from notes_parent", ""},
      {"insert into geo values (1, 0, 1)", ""},
      {"insert into notes(body) values ('a note')", ""},
      {"insert into geo_node values (9, x'00')", "geo_node"},
      {"delete from geo_parent", "geo_parent"},
      {"delete from notes_data", "notes_data"},
      {"insert into notes_config values ('k', 1)", "notes_config"},
      {"delete from old_segdir", "old_segdir"},
  };
  for (const Case& c : cases) {
    auto done = Exec(data, h, c.sql);
    if (!*c.refusal) {
      EXPECT_TRUE(done.has_value()) << c.sql << ": " << done.error().Text();
      continue;
    }
    ASSERT_FALSE(done.has_value()) << c.sql;
    wire::Error e = WireError(done.error());
    EXPECT_EQ(e.Code, "permission") << c.sql << ": " << e.Message;
    EXPECT_NE(e.Message.find(c.refusal), std::string::npos) << c.sql << ": " << e.Message;
  }
  EXPECT_EQ(Count("geo_data"), 1);
  EXPECT_EQ(Count("notes_parent"), 0);
  EXPECT_EQ(Count("old_node"), 1);
}

// A data statement holds at most 64 MiB of SQLite's memory while it runs
// (its values, its arguments, what it builds); past that it fails with
// "limit" on every road, however many run at once, and the connection
// serves on. An admin's statement is held to no such bound.
TEST_F(SQLMemory, ADataStatementHoldsAtMostItsBoundOfMemory) {
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  const std::string hungry = "select length(max(randomblob(40000000), randomblob(40000000)))";
  auto limited = [](const Error& err, const char* road) {
    ASSERT_TRUE(err) << road;
    wire::Error e = WireError(err);
    EXPECT_EQ(e.Code, "limit") << road << ": " << e.Message;
    EXPECT_NE(e.Message.find("64 MiB"), std::string::npos) << road << ": " << e.Message;
  };
  limited(Stream(data, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = hungry}).err, "query");
  auto done = Exec(data, h, hungry);
  limited(done ? Error() : done.error(), "exec");
  for (bool read : {false, true}) {
    auto r = Ask<wire::SQLResults>(data, m::kSQLBatch,
                                   wire::SQLStatements{.Handle = h, .Statements = {{.SQL = hungry, .Rows = true}}, .Read = read});
    limited(r ? Error() : r.error(), read ? "read batch" : "batch");
  }
  // What is built from an argument counts too: seventy copies of 1 MB.
  std::string copies = "select length(max(?1";
  for (int i = 0; i < 70; i++) copies += ", ?1 || '" + std::to_string(i) + "'";
  copies += "))";
  done = Ask<wire::SQLDone>(data, m::kSQLExec,
                            wire::SQLStatement{.Handle = h, .SQL = copies, .Args = {std::string(1'000'000, 'x')}});
  limited(done ? Error() : done.error(), "argument");

  // Many at once, on the readers and the writer: each fails alike. (A blob
  // of zeros made whole, then copied: SQLite makes it without a lock every
  // thread takes.)
  const std::string wide = "select length(substr(zeroblob(40000000), 2))";
  std::vector<client::Stream> streams;
  for (int i = 0; i < 24; i++) {
    auto st = data.Open(Context(), i % 4 == 0 ? m::kSQLExec : m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = wide}, true);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    streams.push_back(std::move(*st));
  }
  for (client::Stream& st : streams) {
    auto r = st.Response(Context());
    limited(r ? Error() : r.error(), "at once");
  }
  // What stays within the bound runs: one value of 40 MB.
  Streamed one = Stream(data, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = "select length(randomblob(40000000))"});
  ASSERT_FALSE(one.err) << one.err.Text();
  wire::SQLRow row;
  ASSERT_EQ(one.items.size(), 1u);
  ASSERT_FALSE(row.Decode(one.items[0]));
  EXPECT_EQ(row.Values.at(0), wire::SQLValue(std::int64_t{40'000'000}));
  // The writer serves the next caller.
  EXPECT_TRUE(Exec(data, h, "insert into items(name) values ('after')").has_value());
  Streamed admin = Stream(admin_, m::kSQLQuery, wire::SQLStatement{.Handle = db_, .SQL = hungry});
  EXPECT_FALSE(admin.err) << admin.err.Text();
}

// The refusals that keep the shared connections as every caller expects
// them hold for an admin connection too: they name what was refused and
// why, and speak of no data connection. A temporary table by any name is
// refused, so no connection of the pool shadows the application's table.
TEST_F(SQLMethods, AnAdminConnectionsRefusalsSayWhatAndWhy) {
  struct Case {
    const char* sql;
    const char* says;
  };
  const Case cases[] = {
      {"pragma user_version = 5", "PRAGMA user_version would change the shared connection or the file"},
      {"pragma wal_checkpoint", "PRAGMA wal_checkpoint may change the shared connection or touch files"},
      {"create temp table t(x)", "temporary tables, indexes, views and triggers"},
      {"create table temp.items(id integer primary key, name text)", "temporary tables, indexes, views and triggers"},
      {"create view temp.v as select 1", "temporary tables, indexes, views and triggers"},
      {"create virtual table temp.x using rtree(id, x0, x1)", "temporary tables, indexes, views and triggers"},
      {"begin", "BEGIN, COMMIT and ROLLBACK are the engine's"},
  };
  for (const Case& c : cases) {
    for (int road = 0; road < 3; road++) {
      Error err;
      if (road == 0) {
        auto done = Exec(admin_, db_, c.sql);
        err = done ? Error() : done.error();
      } else if (road == 1) {
        err = Stream(admin_, m::kSQLQuery, wire::SQLStatement{.Handle = db_, .SQL = c.sql}).err;
      } else {
        auto r = Ask<wire::SQLResults>(admin_, m::kSQLBatch,
                                       wire::SQLStatements{.Handle = db_, .Statements = {{.SQL = c.sql}}});
        err = r ? Error() : r.error();
      }
      ASSERT_TRUE(err) << c.sql << " on road " << road;
      wire::Error e = WireError(err);
      EXPECT_EQ(e.Code, "invalid") << c.sql << ": " << e.Message;
      EXPECT_NE(e.Message.find(c.says), std::string::npos) << c.sql << ": " << e.Message;
      EXPECT_EQ(e.Message.find("data connection"), std::string::npos) << c.sql << ": " << e.Message;
    }
  }
  // Inserts land in the application's table, seen on every connection.
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  for (int i = 0; i < 4; i++) ASSERT_TRUE(Exec(data, h, "insert into items(name) values ('kept')").has_value());
  for (int i = 0; i < 12; i++) EXPECT_EQ(Count("items"), 4);
}

using ::quernhold::internal::testutil::Chain;
using ::quernhold::internal::testutil::Repeated;

TEST_F(SQLMemory, StatementsAtTheLimitsLeaveTheServerServing) {
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  struct Case {
    std::string sql;
    const char* says;  // empty: the statement runs
    const char* what;
    const char* code = "invalid";  // of a refusal
  };
  const std::string terms999 = Repeated("1", 999, "+");
  // An object of 60,000 members, keys prefixed.
  auto members = [](std::string_view prefix) {
    return "(with recursive c(i) as (select 1 union all select i + 1 from c where i < 60000) select "
           "json_group_object('" + std::string(prefix) + "' || i, i) from c)";
  };
  const Case cases[] = {
      {"select " + Repeated("1", 600, "+"), "", "600 terms"},
      {"select " + terms999, "", "as deep an expression as SQLite takes"},
      {"select " + Repeated("'a'", 700, "||"), "", "700 concatenations"},
      {Repeated("select 1", 500, " union all "), "", "as long a compound as SQLite takes"},
      {Chain(330, "select 1", "select sum(x) over () from %p"), "", "windows nested as deep as SQLite takes"},
      {Chain(250, "select " + terms999, "select x from %p union select 2"), "",
       "selects nested up to the bound, the deepest expression innermost"},
      {Chain(500, "select 1", "select x from %p"), "too many SELECT", "a select past the bound"},
      {Chain(999, "select 1", "select x from %p"), "too many SELECT", "999 common table expressions"},
      {Chain(999, "select 1", "select x from %p union select 2"), "too many SELECT", "999 of them, each a compound"},
      {"select printf('%.*c', 30000, 'a') like replace(printf('%.*c', 24999, 'x'), 'x', '%a') || 'b'", "",
       "a LIKE pattern of 24,999 wildcards"},
      {"select printf('%.*c', 30000, 'a') glob replace(printf('%.*c', 24999, 'x'), 'x', '*a') || 'b'", "",
       "a GLOB pattern of 24,999 wildcards"},
      {"select json_set('{}', '$' || replace(printf('%.*c', 2000, 'x'), 'x', '.a'), 1)", "",
       "json_set of a path as deep as a JSON SQLite reads"},
      {"select json_set('{}', '$' || replace(printf('%.*c', 2001, 'x'), 'x', '.a'), 1)", "more than 2000 steps",
       "json_set of a path deeper than a JSON SQLite reads"},
      {"select json_set('{}', '$' || replace(printf('%.*c', 100000, 'x'), 'x', '.a'), 1)", "more than 2000 steps",
       "json_set of a path of 100,000 steps"},
      {"select json_insert('[]', '$' || replace(printf('%.*c', 100000, 'x'), 'x', '[0]'), 1)", "more than 2000 steps",
       "json_insert of a path of 100,000 steps"},
      // SQLite's own would recurse some 39 MB deep, past a worker's stack in
      // a build with sanitizers too.
      {"select length(json_insert('{}', '$' || replace(printf('%.*c', 300000, 'x'), 'x', '.a'), 1))",
       "more than 2000 steps", "json_insert of a path of 300,000 steps"},
      {"select json_patch(" + members("k") + ", " + members("j") + ")", "json_patch(): merging",
       "json_patch of two objects of 60,000 members", "limit"},
  };
  for (const Case& c : cases) {
    for (int road = 0; road < 4; road++) {
      const char* says = c.says;
      Error err;
      switch (road) {
        case 0: err = Stream(data, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = c.sql}).err; break;
        case 1: {
          auto done = Exec(data, h, c.sql);
          err = done ? Error() : done.error();
          break;
        }
        case 2: {
          auto r = Ask<wire::SQLResults>(data, m::kSQLBatch,
                                         wire::SQLStatements{.Handle = h, .Statements = {{.SQL = c.sql, .Rows = true}}});
          err = r ? Error() : r.error();
          break;
        }
        default: err = Stream(admin_, m::kSQLQuery, wire::SQLStatement{.Handle = db_, .SQL = c.sql}).err;
      }
      if (std::string_view(says).empty()) {
        EXPECT_FALSE(err) << c.what << " on road " << road << ": " << err.Text();
        continue;
      }
      EXPECT_TRUE(err) << c.what << " on road " << road;
      wire::Error e = WireError(err);
      EXPECT_EQ(e.Code, c.code) << c.what << ": " << e.Message;
      EXPECT_NE(e.Message.find(says), std::string::npos) << c.what << ": " << e.Message;
      // A data statement's refusal by the bound on SELECTs speaks of no
      // layer under the guard.
      if (road < 3 && std::string_view(c.says) == "too many SELECT") {
        const std::string_view said = road == 2 ? "call 0 of the batch: invalid request: too many SELECT"
                                                : "invalid request: too many SELECT";
        EXPECT_TRUE(e.Message.starts_with(said)) << c.what << " on road " << road << ": " << e.Message;
        EXPECT_EQ(e.Message.find("prepare SQLite read"), std::string::npos) << c.what << ": " << e.Message;
      }
    }
  }
  EXPECT_EQ(Count("items"), 0);
}

// An admin's statement that SQLite's own code would recurse on past a
// worker's stack: a JSON path of 70,000 steps the JSON lacks, a chain of
// 100,000 porter tokenizers by exec or of 140,000 in a migration. Each is
// refused with SQLite's code for a statement past its limits (a failed
// migration keeps the kind of its failure), and the server serves on, a new
// client too.
TEST_F(SQLMemory, AnAdminsStatementSQLiteWouldRecurseOnIsRefusedAndTheServerServesOn) {
  auto expect_refused = [](const Error& err, std::string_view says, const std::string& what) {
    ASSERT_TRUE(err) << what << ": answered";
    const wire::Error e = WireError(err);
    EXPECT_EQ(e.Code, "invalid") << what << ": " << e.Message;
    EXPECT_NE(e.Message.find(says), std::string::npos) << what << ": " << e.Message;
  };
  const std::string path = "$" + Repeated(".a", 70000, "");
  for (const char* function : {"json_set", "json_insert"}) {
    const std::string sql = std::string("select length(") + function + "('{}', ?, 1))";
    const std::string says = std::string(function) + "(): a JSON path of more than 2000 steps";
    expect_refused(Stream(admin_, m::kSQLQuery, wire::SQLStatement{.Handle = db_, .SQL = sql, .Args = {path}}).err, says,
                   sql + " in a query");
    auto done = Exec(admin_, db_, "insert into items(name) " + sql, {path});
    expect_refused(done ? Error() : done.error(), says, sql + " in an exec");
    auto batch = Ask<wire::SQLResults>(
        admin_, m::kSQLBatch,
        wire::SQLStatements{.Handle = db_, .Statements = {{.SQL = sql, .Args = {path}, .Rows = true}}});
    expect_refused(batch ? Error() : batch.error(), says, sql + " in a batch");
  }
  const std::string chain = Repeated("porter", 100000, " ") + " ascii";
  auto created = Exec(admin_, db_, "create virtual table p using fts5(x, tokenize = '" + chain + "')");
  expect_refused(created ? Error() : created.error(), sqlite::kFts5TokenizersTooDeep, "a chain of 100,000 porters");
  const wire::Error migrated = Refused(
      admin_, m::kSQLOpen,
      wire::SQLDatabase{.Name = "chained",
                        .Migrations = {{"0001.sql", "create virtual table p using fts5(x, tokenize = '" +
                                                        Repeated("porter", 140000, " ") + " ascii');"}}});
  EXPECT_NE(migrated.Message.find(sqlite::kFts5TokenizersTooDeep), std::string::npos) << migrated.Message;
  // Ordinary settings and paths are SQLite's.
  ASSERT_TRUE(
      Exec(admin_, db_, "create virtual table stems using fts5(x, tokenize = 'porter unicode61 remove_diacritics 1')")
          .has_value());
  ASSERT_TRUE(Exec(admin_, db_, "insert into stems values ('running café')").has_value());
  client::Conn later = Dial();
  const std::uint64_t again = OpenHandle(later, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  Streamed s = Stream(later, m::kSQLQuery,
                      wire::SQLStatement{.Handle = again,
                                         .SQL = "select json_set('{}', '$.a.b[0]', 1), json_insert('[1]', '$[#]', 2), "
                                                "(select count(*) from stems where stems match 'run cafe')"});
  ASSERT_FALSE(s.err) << s.err.Text();
  ASSERT_EQ(s.items.size(), 1u);
  wire::SQLRow row;
  ASSERT_FALSE(row.Decode(s.items[0]));
  EXPECT_EQ(std::get<std::string>(row.Values.at(0)), R"({"a":{"b":[1]}})");
  EXPECT_EQ(std::get<std::string>(row.Values.at(1)), "[1,2]");
  EXPECT_EQ(std::get<std::int64_t>(row.Values.at(2)), 1);
  EXPECT_EQ(Count("items"), 0);
}

TEST_F(SQLMethods, AFunctionCallEndsWithItsStatement) {
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  // Each call cost its text's length times its pattern's, seconds of work
  // in one call, where the statement's progress handler never runs: now it
  // is stopped, or (instr, replace) done at once.
  const std::string text = "printf('%.*c', 400000, 'a')", pattern = "printf('%.*c', 20000, 'a') || 'b'";
  const std::string long_text = "printf('%.*c', 2000000, 'a')", needle = "printf('%.*c', 200000, 'a') || 'b'";
  const std::string set = "printf('%.*c', 20000, 'b') || 'a'";  // what the text begins with, last
  const std::string calls[] = {
      text + " like '%' || " + pattern,
      text + " like '%' || " + pattern + " escape '\\'",
      text + " glob '*' || " + pattern,
      "instr(" + long_text + ", " + needle + ")",
      "length(replace(" + long_text + ", " + needle + ", 'x'))",
      "length(trim(" + text + ", " + set + "))",
      "length(ltrim(" + text + ", " + set + "))",
      "length(rtrim(" + text + ", " + set + "))",
  };
  for (const std::string& call : calls) ExpectLetGoInTime(data, h, call);
  EXPECT_EQ(Count("items"), 0);
}

// An admin's statements run with SQLite's own LIKE and GLOB, whose prefix
// matches SQLite reads as an index range, on every road; a data
// connection's run on the same connections with the ones that stop with
// them: its LIKE and GLOB still let the reader go within a second of a
// cancel and the writer within a second of its limit, and the admin's
// plans come back after them.
TEST_F(SQLMethods, AnAdminsPrefixMatchIsAnIndexRangeWhileADataStatementsLikeStops) {
  for (const char* sql : {"create table big(s text, n text collate nocase)", "create index big_s on big(s)",
                          "create index big_n on big(n)", "insert into big values ('ABC', 'abc'), ('XYZ', 'xyz')"})
    ASSERT_TRUE(Exec(admin_, db_, sql).has_value()) << sql;
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  const std::string glob = "explain query plan select count(*) from big where s glob 'AB*'";
  const std::string like = "explain query plan select count(*) from big where n like 'ab%'";
  // The plan's details, one a row, on each road an admin reads rows.
  auto plans = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto detail = [](const std::string& item) {
      wire::SQLRow row;
      EXPECT_FALSE(row.Decode(item));
      return row.Values.empty() ? std::string() : std::get<std::string>(row.Values.back());
    };
    for (bool write : {false, true}) {
      Streamed s = Stream(admin_, m::kSQLQuery, wire::SQLStatement{.Handle = db_, .SQL = sql, .Write = write});
      EXPECT_FALSE(s.err) << s.err.Text();
      out.push_back(s.items.empty() ? "no rows" : detail(s.items[0]));
    }
    for (bool read : {false, true}) {
      auto r = Ask<wire::SQLResults>(
          admin_, m::kSQLBatch, wire::SQLStatements{.Handle = db_, .Statements = {{.SQL = sql, .Rows = true}}, .Read = read});
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      out.push_back(!r || r->Results.empty() || r->Results[0].Rows.empty()
                        ? "no rows"
                        : std::get<std::string>(r->Results[0].Rows[0].back()));
    }
    return out;
  };
  const std::vector<std::string> glob_range(4, "SEARCH big USING COVERING INDEX big_s (s>? AND s<?)");
  const std::vector<std::string> like_range(4, "SEARCH big USING COVERING INDEX big_n (n>? AND n<?)");
  const std::string text = "printf('%.*c', 400000, 'a')", pattern = "printf('%.*c', 20000, 'a') || 'b'";
  const std::string calls[] = {text + " like '%' || " + pattern, text + " glob '*' || " + pattern};
  for (int round = 0; round < 2; round++) {
    for (const std::string& call : calls) {
      EXPECT_EQ(plans(glob), glob_range) << round;
      EXPECT_EQ(plans(like), like_range) << round;
      ExpectLetGoInTime(data, h, call);
      EXPECT_EQ(plans(glob), glob_range) << round;
      EXPECT_EQ(plans(like), like_range) << round;
    }
  }
  // Both match the rows as SQLite does.
  Streamed both = Stream(data, m::kSQLQuery,
                         wire::SQLStatement{.Handle = h, .SQL = "select count(*) from big where s glob 'AB*' and n like 'ab%'"});
  ASSERT_FALSE(both.err) << both.err.Text();
  ASSERT_EQ(both.items.size(), 1u);
  wire::SQLRow row;
  ASSERT_FALSE(row.Decode(both.items[0]));
  EXPECT_EQ(row.Values.at(0), wire::SQLValue(std::int64_t{1}));
  EXPECT_EQ(Count("big"), 2);
  EXPECT_EQ(Count("items"), 0);
}

// A short text may compile to a large program: what the connections keep
// prepared of a data connection's statements, and of the guard's EXPLAIN
// of them, is bounded and counted in the store's budget. Distinct
// statements of some 200 kB of program each, sent one after another on
// every road, leave SQLite holding no more than the budget holds for them.
TEST_F(SQLBudget, WhatStaysPreparedOfDataStatementsCountsInTheBudget) {
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  auto large = [](int n) {
    std::string sql = "with s0(v) as (select " + std::to_string(n) + ")";
    for (int i = 1; i <= 8; i++) {
      const std::string prev = "s" + std::to_string(i - 1);
      sql += ", s" + std::to_string(i) + "(v) as not materialized (select v + 1 from " + prev +
             " union all select v * 2 from " + prev + ")";
    }
    return sql + " select count(*) from s8";
  };
  const std::int64_t before = sqlite3_memory_used();
  for (int i = 0; i < 30; i++) {
    Error err;
    if (i % 3 == 0) {
      err = Stream(data, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = large(i)}).err;
    } else if (i % 3 == 1) {
      auto done = Exec(data, h, large(i));
      err = done ? Error() : done.error();
    } else {
      auto r = Ask<wire::SQLResults>(data, m::kSQLBatch,
                                     wire::SQLStatements{.Handle = h, .Statements = {{.SQL = large(i), .Rows = true}}});
      err = r ? Error() : r.error();
    }
    ASSERT_FALSE(err) << i << ": " << err.Text();
  }
  const std::int64_t grown = sqlite3_memory_used() - before;
  const MemoryUsage budget = store_->Memory();
  // What SQLite still holds beside the statements (the readers' schemas and
  // pages) is small.
  EXPECT_LE(grown, budget.used + (std::int64_t{2} << 20)) << "held by SQLite " << grown << ", by the budget " << budget.used;
  EXPECT_LE(budget.used, 9 * detail::kKeptStatements);
  EXPECT_TRUE(Exec(admin_, db_, "insert into items(name) values ('after')").has_value());
}

// SQLite's own tables are SQLite's: a data connection may read the
// planner's statistics and AUTOINCREMENT's counters, and writes neither,
// directly or through a trigger, while its inserts into an AUTOINCREMENT
// table still count on.
TEST_F(SQLMethods, ADataConnectionWritesNoTableOfSQLitesOwn) {
  for (const char* sql : {"create index items_name on items(name)", "insert into items(name) values ('a'), ('b')",
                          "analyze", "create table audit(x)",
                          "create trigger stats after insert on audit begin "
                          "update sqlite_stat1 set stat = '1 1' where tbl = 'items'; end"})
    ASSERT_TRUE(Exec(admin_, db_, sql).has_value()) << sql;
  auto both = [&] {
    Streamed s = Stream(admin_, m::kSQLQuery,
                        wire::SQLStatement{.Handle = db_, .SQL = "select (select group_concat(stat) from sqlite_stat1), "
                                                                 "(select seq from sqlite_sequence where name = 'items')"});
    EXPECT_FALSE(s.err) << s.err.Text();
    wire::SQLRow row;
    EXPECT_EQ(s.items.size(), 1u);
    if (s.items.empty() || row.Decode(s.items[0])) return std::vector<wire::SQLValue>{};
    return row.Values;
  };
  const std::vector<wire::SQLValue> before = both();
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  struct Case {
    const char* sql;
    const char* table;
  };
  const Case cases[] = {
      {"update sqlite_stat1 set stat = '20000 20000' where idx = 'items_name'", "sqlite_stat1"},
      {"insert into sqlite_stat1 values ('_quernhold_migrations', null, '1')", "sqlite_stat1"},
      {"delete from SQLITE_STAT1", "sqlite_stat1"},
      {"update sqlite_sequence set seq = 1000000 where name = 'items'", "sqlite_sequence"},
      {"insert into sqlite_sequence values ('items', 5)", "sqlite_sequence"},
      {"with x as (select 1) delete from sqlite_sequence", "sqlite_sequence"},
      {"insert into audit values (1)", "sqlite_stat1"},
  };
  for (const Case& c : cases) {
    wire::Error e = Refused(data, m::kSQLExec, wire::SQLStatement{.Handle = h, .SQL = c.sql});
    EXPECT_EQ(e.Code, "permission") << c.sql << ": " << e.Message;
    EXPECT_EQ(e.Message, std::string("a data connection writes no table of SQLite's own, such as ") + c.table)
        << c.sql;
    wire::Error in_batch = Refused(data, m::kSQLBatch,
                                   wire::SQLStatements{.Handle = h, .Statements = {{.SQL = "insert into items(name) values ('c')"},
                                                                                   {.SQL = c.sql}}});
    EXPECT_EQ(in_batch.Code, "permission") << c.sql << ": " << in_batch.Message;
    EXPECT_EQ(in_batch.What["call"], "1") << c.sql;
  }
  EXPECT_EQ(both(), before);
  // Reading them is reading rows; an insert into an AUTOINCREMENT table
  // moves its counter as before.
  Streamed stats = Stream(data, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = "select tbl, idx, stat from sqlite_stat1"});
  ASSERT_FALSE(stats.err) << stats.err.Text();
  EXPECT_FALSE(stats.items.empty());
  auto first = Exec(data, h, "insert into items(name) values ('d')");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(Exec(data, h, "delete from items where name = 'd'").has_value());
  auto second = Exec(data, h, "insert into items(name) values ('e')");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->LastID, first->LastID + 1);
  const std::vector<wire::SQLValue> after = both();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], wire::SQLValue(second->LastID));
}

// Each refusal of a data statement says which wall it met and what it
// refused, in SQLite's words where SQLite refused it, on every road: one
// statement, reading and changing rows, nothing past the rows, no table of
// the store's own. None speaks of the layers the guard runs on.
TEST_F(SQLMethods, EachDataRefusalSaysWhatItRefused) {
  ASSERT_TRUE(Exec(admin_, db_, "create table notes(x)").has_value());
  ASSERT_TRUE(Exec(admin_, db_, "create view pages as select name from dbstat").has_value());
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  struct Case {
    const char* sql;
    const char* says;  // the refusal's text begins so
  };
  const Case cases[] = {
      {"select 1; select 2", "a data connection runs one statement: a second statement, \"select\" after the first ;"},
      {"select x'abc'", "a data connection runs one statement: \"x'abc'\", which SQLite reads as no token"},
      {"pragma user_version = 1", "a data connection reads and changes rows: a statement that begins \"pragma\""},
      {"select * from optimized", "a data connection reads and changes rows: its program opens pragma_optimize"},
      {"select * from pages",
       "a data connection reads and changes rows: SQLite's own checks refuse it: unsafe use of virtual table "
       "\"dbstat\""},
      {"insert into sqlite_schema values ('table', 't', 't', 0, '')",
       "a data connection reads and changes rows: SQLite's own checks refuse it: table sqlite_master may not be "
       "modified"},
      {"select fts3_tokenizer('simple')", "a data connection reads and changes rows: fts3_tokenizer hands SQLite"},
      {"select sql from sqlite_stmt",
       "a data connection reaches nothing past the rows: sqlite_stmt lists the statements other callers run"},
      {"select load_extension('libnothing.so')",
       "a data connection reaches nothing past the rows: load_extension loads code from a file"},
      {"select * from 'pragma_table_info'", "a data connection reaches nothing past the rows: the name"},
      {"delete from _quernhold_migrations", "a data connection writes no table of the store's own, such as _quernhold_migrations"},
  };
  for (const Case& c : cases) {
    for (int road = 0; road < 3; road++) {
      Error err;
      std::string says = c.says;
      if (road == 0) {
        auto done = Exec(data, h, c.sql);
        err = done ? Error() : done.error();
      } else if (road == 1) {
        err = Stream(data, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = c.sql}).err;
      } else {
        auto r = Ask<wire::SQLResults>(data, m::kSQLBatch, wire::SQLStatements{.Handle = h, .Statements = {{.SQL = c.sql}}});
        err = r ? Error() : r.error();
        says = "call 0 of the batch: " + says;
      }
      ASSERT_TRUE(err) << c.sql << " on road " << road;
      wire::Error e = WireError(err);
      EXPECT_EQ(e.Code, "permission") << c.sql << ": " << e.Message;
      EXPECT_TRUE(e.Message.starts_with(says)) << c.sql << " on road " << road << ": " << e.Message;
      EXPECT_EQ(e.Message.find("prepare SQLite read"), std::string::npos) << c.sql << ": " << e.Message;
      EXPECT_EQ(e.Message.find("execute SQLite write"), std::string::npos) << c.sql << ": " << e.Message;
    }
  }
}

// The schema is the application's and the admin's, and SQLite trusts it:
// its views and triggers use what SQLite offers. A data statement that
// reads such a view or fires such a trigger meets the same walls as if it
// had written the view's or trigger's text itself; what SQLite keeps out of
// every schema stays out for every caller.
TEST_F(SQLMethods, AViewOrTriggerTakesADataStatementNoFurtherThanItsOwnText) {
  for (const char* sql : {"create table notes(x)", "create table marks(x)", "create table seeds(x)",
                          "insert into docs(body) values ('hello there')"})
    ASSERT_TRUE(Exec(admin_, db_, sql).has_value()) << sql;
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  struct Case {
    const char* object;  // made by the admin
    const char* use;     // by a data connection
    const char* data;    // how its refusal reads; empty: answered
    bool anyone = false;  // refused to the admin too, by SQLite
  };
  const Case cases[] = {
      {"create view stmts as select sql from sqlite_stmt", "select * from stmts", "sqlite_stmt"},
      {"create view outline as select name from pragma_table_info('items')", "select * from outline",
       "runs no PRAGMA with a value or an argument"},
      {"create trigger notes_logged after insert on notes begin select sqlite_log(1, new.x); end",
       "insert into notes values ('forged')", "sqlite_log"},
      {"create trigger marks_node after insert on marks begin select rtreenode(2, data) from boxes_node; end",
       "insert into marks values (1)", "rtreenode"},
      {"create trigger seeds_history after insert on seeds begin delete from _quernhold_migrations; end",
       "insert into seeds values (1)", "_quernhold_migrations"},
      {"create view pages_seen as select name from dbstat", "select * from pages_seen", "unsafe use of virtual table",
       true},
      {"create view tokenizers as select fts3_tokenizer('simple')", "select * from tokenizers", "fts3_tokenizer", true},
      {"create view fts_rows as select rowid from docs where docs match 'hello'", "select * from fts_rows", ""},
      {"create view history as select count(*) from _quernhold_migrations", "select * from history", ""},
  };
  auto run = [&](client::Conn& c, std::uint64_t on, const char* sql) -> Error {
    if (std::string_view(sql).starts_with("insert")) {
      auto done = Exec(c, on, sql);
      return done ? Error() : done.error();
    }
    return Stream(c, m::kSQLQuery, wire::SQLStatement{.Handle = on, .SQL = sql}).err;
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Exec(admin_, db_, c.object).has_value()) << c.object;
    const Error err = run(data, h, c.use);
    if (!*c.data) {
      EXPECT_FALSE(err) << c.use << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.use;
    const wire::Error e = WireError(err);
    EXPECT_EQ(e.Code, "permission") << c.use << ": " << e.Message;
    EXPECT_TRUE(e.Message.starts_with(kData)) << c.use << ": " << e.Message;
    EXPECT_NE(e.Message.find(c.data), std::string::npos) << c.use << ": " << e.Message;
    if (c.anyone) {
      const Error by_admin = run(admin_, db_, c.use);
      ASSERT_TRUE(by_admin) << c.use;
      EXPECT_NE(by_admin.Text().find("unsafe use of"), std::string::npos) << c.use << ": " << by_admin.Text();
    }
  }
  // Nothing was written past the refusals.
  EXPECT_EQ(Count("notes"), 0);
  EXPECT_EQ(Count("marks"), 0);
  EXPECT_EQ(Count("seeds"), 0);
}

}  // namespace
}  // namespace quernhold::server::testing
