/*
 * Checks how ColumnsOf, ConstraintOf, Explain and HeldTooLong sort SQLite's failures. ExplainTest
 * opens a database whose migration builds tables with each kind of constraint, plus seed rows that
 * later inserts collide with. The tests then check each error's ConstraintError fields, its
 * sentinel and its text. Other tests use a damaged file, a canceled context and a context ended by
 * the snapshot limit.
 */
#include <filesystem>
#include <fstream>

#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/sqldb/state.h"
#include "quernhold/sqldb/test_util.h"

namespace quernhold::sqldb::testing {
namespace {

TEST(ColumnsOf, TablesAndColumns) {
  struct Case {
    std::string detail, table, columns;
  };
  // The last two cases show the fallback: one piece without a dot makes the whole detail the
  // columns, with no table.
  const Case cases[] = {
      {"users.email", "users", "email"},
      {"users.org, users.email", "users", "org, email"},
      {"no dot here", "", "no dot here"},
      {"a.x, nodot", "", "a.x, nodot"},
  };
  for (const Case& c : cases) {
    auto [table, columns] = detail::ColumnsOf(c.detail);
    EXPECT_EQ(table, c.table) << c.detail;
    EXPECT_EQ(columns, c.columns) << c.detail;
  }
}

class ExplainTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    OpenStore(1 << 20);  // the largest string: 1 MiB
    // Org 1 and user (1, 1, 'a@x') exist so that the unique and primary key cases collide. Tag 'A'
    // collides with 'a' through the unique index on lower(t).
    auto scripts = ScriptsOf({{"0001.sql", R"(
create table orgs(id integer primary key);
create table users(id integer primary key, org integer references orgs(id), email text not null,
                   age integer constraint adult check (age >= 18), score integer check (score < 100),
                   unique (org, email));
create table tags(t text);
create unique index tags_lower on tags(lower(t));
insert into tags values ('A');
create table strict_t(n integer) strict;
create table pairs(a text, b text, primary key (a, b)) without rowid;
insert into orgs(id) values (1);
insert into users(id, org, email) values (1, 1, 'a@x');
)"}});
    auto db = Open(kBg, *store_, "e", scripts.get());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  // Returns a null Error on success, so ASSERT_TRUE(err) asserts that the statement failed.
  Error Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    auto r = db_->Exec(kBg, sql, args);
    return r ? Error() : r.error();
  }
  std::shared_ptr<DB> db_;
};

TEST_F(ExplainTest, ConstraintErrors) {
  struct Case {
    std::string sql;
    ConstraintKind kind;
    std::string table, constraint;
    const Error* sentinel;
  };
  // An unnamed check reports its expression and a named one its name. A foreign key's message
  // carries no detail, so both of its fields stay empty.
  const Case cases[] = {
      {"insert into users(id, org, email) values (2, 1, 'a@x')", ConstraintKind::Unique, "users", "org, email",
       &ErrStateChanged},
      {"insert into users(id, email) values (1, 'b@x')", ConstraintKind::PrimaryKey, "users", "id", &ErrStateChanged},
      {"insert into pairs values ('a', 'b'), ('a', 'b')", ConstraintKind::PrimaryKey, "pairs", "a, b",
       &ErrStateChanged},
      {"insert into users(id, email) values (3, null)", ConstraintKind::NotNull, "users", "email", &ErrInvalidRequest},
      {"insert into users(id, email, age) values (4, 'c@x', 3)", ConstraintKind::Check, "", "adult",
       &ErrInvalidRequest},
      {"insert into users(id, email, score) values (5, 'd@x', 500)", ConstraintKind::Check, "", "score < 100",
       &ErrInvalidRequest},
      {"insert into users(id, org, email) values (6, 99, 'e@x')", ConstraintKind::ForeignKey, "", "",
       &ErrInvalidRequest},
      {"insert into tags values ('a')", ConstraintKind::Unique, "", "tags_lower", &ErrStateChanged},
  };
  for (const Case& c : cases) {
    Error err = Exec(c.sql);
    ASSERT_TRUE(err) << c.sql;
    const ConstraintError* ce = As<ConstraintError>(err);
    ASSERT_NE(ce, nullptr) << c.sql << ": " << err.Text();
    EXPECT_EQ(ce->Kind, c.kind) << c.sql;
    EXPECT_EQ(ce->Table, c.table) << c.sql;
    EXPECT_EQ(ce->Constraint, c.constraint) << c.sql;
    EXPECT_TRUE(Is(err, *c.sentinel)) << c.sql;
    // No sentinel text is added for constraints: only the statement's name comes before SQLite's
    // message.
    EXPECT_EQ(err.Text(), "sql \"e\": " + ce->message) << c.sql;
    EXPECT_NE(ce->message.find(" constraint failed"), std::string::npos) << ce->message;
    // The extended code survives the wrapping.
    EXPECT_EQ(internal::sqlite::Code(err), ce->ExtendedCode);
  }
  EXPECT_EQ(String(ConstraintKind::PrimaryKey), "primary key");
  EXPECT_EQ(String(ConstraintKind::None), "");
}

TEST_F(ExplainTest, SentinelsByResultCode) {
  struct Case {
    std::string what;
    std::function<Error()> run;
    const Error* sentinel;
    std::string contains;
  };
  // 2 MiB is twice the largest string the store was opened with, so binding it is too big.
  std::string big(2 << 20, 'x');
  const Case cases[] = {
      {"a strict table's type", [&] { return Exec("insert into strict_t values ('text')"); }, &ErrInvalidRequest,
       "sql \"e\": "},
      {"a write as a read",
       [&] {
         // Query runs a read, so an insert gets SQLITE_READONLY and the hint to use Exec.
         auto r = Query(kBg, *db_, "insert into orgs(id) values (5)");
         return r ? Error() : r.error();
       },
       &ErrInvalidRequest, "a read cannot write; use Exec or an Exec form"},
      {"a missing argument", [&] { return Exec("insert into users(id, email) values (?, ?)", {8}); },
       &ErrInvalidRequest, "sql \"e\": "},
      {"a syntax error", [&] { return Exec("insert into"); }, &ErrInvalidRequest, "sql \"e\": "},
      {"no such table", [&] { return Exec("insert into missing_table values (1)"); }, &ErrInvalidRequest, "no such table"},
      {"past the largest string", [&] { return Exec("insert into users(id, email) values (9, ?)", {big}); },
       &ErrResourceLimit, "sql \"e\": "},
  };
  for (const Case& c : cases) {
    Error err = c.run();
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(Is(err, *c.sentinel)) << c.what << ": " << err.Text();
    EXPECT_EQ(As<ConstraintError>(err), nullptr) << c.what;
    EXPECT_NE(err.Text().find(c.contains), std::string::npos) << c.what << ": " << err.Text();
  }
  // SameAs rather than Is: a canceled call's error is the sentinel itself, with no statement name
  // wrapped around it.
  auto [ended, cancel] = WithCancel(kBg);
  cancel();
  auto r = Query(ended, *db_, "select 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrCanceled));
}

TEST_F(SqlFixture, ADamagedFileIsCorruptData) {
  {
    std::filesystem::create_directories(dir_.Join("store/sql"));
    // Writes 8192 bytes of 'z' where the file for "bad" goes, so its header is not SQLite's.
    std::ofstream out(Path("bad"), std::ios::binary);
    out << std::string(8192, 'z');
  }
  auto db = Open(kBg, *store_, "bad", nullptr);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Text().starts_with("sql \"bad\": ")) << db.error().Text();
  EXPECT_EQ(internal::sqlite::Code(db.error()) & 0xff, 26) << db.error().Text();  // not a database
  // Explain is also checked directly, since Open's error is checked here only for its prefix and
  // code.
  EXPECT_TRUE(Is(detail::Explain("bad", Error::Typed(internal::sqlite::SqliteError{26, "file is not a database"}, "file is not a database (26)")),
                 ErrCorruptData));
}

// The snapshot sentinel replaces only ending errors, and only when the context's cause is
// ErrSnapshotHeld. A null error stays null.
TEST(HeldTooLong, OnlyWhenTheSnapshotLimitEndedIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel(ErrSnapshotHeld);
  EXPECT_TRUE(detail::HeldTooLong(ctx, internal::sqlite::ErrTxDone).SameAs(ErrSnapshotHeld));
  EXPECT_TRUE(detail::HeldTooLong(ctx, ErrDeadlineExceeded).SameAs(ErrSnapshotHeld));
  Error other = Error::New("other");
  EXPECT_TRUE(detail::HeldTooLong(ctx, other).SameAs(other));
  EXPECT_TRUE(detail::HeldTooLong(Context::Background(), internal::sqlite::ErrTxDone).SameAs(internal::sqlite::ErrTxDone));
  EXPECT_FALSE(detail::HeldTooLong(ctx, Error()));
  // This way, a caller checking for resource limits also catches a held snapshot.
  EXPECT_TRUE(Is(ErrSnapshotHeld, ErrResourceLimit));
}

}  // namespace
}  // namespace quernhold::sqldb::testing
