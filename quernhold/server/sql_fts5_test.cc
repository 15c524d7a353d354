// Full-text queries through a real socket: a query text whose tree would be
// deeper than FTS5 may walk is refused on every road a data or an admin
// connection has (a literal, an argument, a value read from a table, a text
// built as the statement runs; query, exec and batch), and the server
// serves on; a query of a couple of hundred NOTs is answered.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quernhold/server/methods.h"
#include "quernhold/server/methods_test_util.h"
#include "quernhold/server/wire/sql_messages.h"

namespace quernhold::server::testing {
namespace {

namespace m = ::quernhold::server::detail::method;
using namespace std::chrono_literals;

constexpr std::string_view kTooDeep = "fts5 expression tree is too large (maximum depth 256)";

// "a NOT b NOT b ...": a tree as deep as its count of NOTs.
std::string Nots(int n) {
  std::string s = "a";
  for (int i = 0; i < n; i++) s += " NOT b";
  return s;
}

class SQLFullText : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    limits_.statement = 30s;
    Start();
    admin_ = Dial();
    db_ = OpenHandle(admin_, m::kSQLOpen,
                     wire::SQLDatabase{.Name = "notes",
                                       .Migrations = {{"0001_notes.sql",
                                                       "create virtual table notes using fts5(body);"
                                                       "create table asked(q text);"}}});
    ASSERT_TRUE(Exec(admin_, db_, "insert into notes(body) values ('a'), ('a b'), ('a c'), ('b c')"));
  }

  Result<wire::SQLDone> Exec(client::Conn& c, std::uint64_t h, std::string sql, std::vector<wire::SQLArg> args = {}) {
    return Ask<wire::SQLDone>(c, m::kSQLExec, wire::SQLStatement{.Handle = h, .SQL = std::move(sql), .Args = std::move(args)});
  }

  // The one integer a query answers, or its error.
  Result<std::int64_t> One(client::Conn& c, std::uint64_t h, std::string sql, std::vector<wire::SQLArg> args = {}) {
    Streamed s = Stream(c, m::kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = std::move(sql), .Args = std::move(args)});
    if (s.err) return Fail(s.err);
    if (s.items.size() != 1) return Fail(Error::New("not one row"));
    wire::SQLRow row;
    if (Error err = row.Decode(s.items[0])) return Fail(err);
    return std::get<std::int64_t>(row.Values.at(0));
  }

  client::Conn admin_;
  std::uint64_t db_ = 0;
};

TEST_F(SQLFullText, AQueryTooDeepIsRefusedOnEveryRoadAndTheServerServesOn) {
  client::Conn data = DialData();
  const std::uint64_t h = OpenHandle(data, m::kSQLOpen, wire::SQLDatabase{.Name = "notes"});
  auto expect_refused = [&](const Error& err, const std::string& what) {
    ASSERT_TRUE(err) << what << ": answered";
    const wire::Error e = WireError(err);
    EXPECT_EQ(e.Code, "invalid") << what << ": " << e.Message;
    EXPECT_NE(e.Message.find(kTooDeep), std::string::npos) << what << ": " << e.Message;
  };
  // 30,000 NOTs take FTS5's walk of the tree some 3 MB deep, past a
  // worker's stack; 150,000 past one of a build with sanitizers too (and
  // near the largest request).
  for (int nots : {30000, 150000}) {
    const std::string deep = Nots(nots), n = std::to_string(nots);
    ASSERT_TRUE(Exec(admin_, db_, "delete from asked"));
    auto kept = Exec(data, h, "insert into asked(q) values (?)", {deep});
    ASSERT_TRUE(kept.has_value()) << kept.error().Text();
    struct Road {
      std::string sql;
      std::vector<wire::SQLArg> args;
      std::string what;
      bool admin_too;
    };
    const std::vector<Road> roads = {
        {"select count(*) from notes where notes match '" + deep + "'", {}, "a literal", true},
        {"select count(*) from notes where notes match ?", {deep}, "an argument", true},
        {"select count(*) from notes where notes match (select q from asked)", {}, "a value read from a table", false},
        {"select count(*) from notes where notes match replace(printf('%.*c', " + n + ", 'x'), 'x', 'a NOT ') || 'a'",
         {},
         "a text built as the statement runs",
         false},
        {"select count(*) from notes(?)", {deep}, "the table as a function", false},
    };
    for (const Road& r : roads) {
      const std::string what = r.what + " of " + n + " NOTs";
      auto q = One(data, h, r.sql, r.args);
      expect_refused(q ? Error() : q.error(), what + " in a data query");
      auto done = Exec(data, h, "insert into asked(q) select 'x' where exists (" + r.sql + ")", r.args);
      expect_refused(done ? Error() : done.error(), what + " in a data exec");
      auto batch = Ask<wire::SQLResults>(
          data, m::kSQLBatch, wire::SQLStatements{.Handle = h, .Statements = {{.SQL = r.sql, .Args = r.args, .Rows = true}}});
      expect_refused(batch ? Error() : batch.error(), what + " in a data batch");
      if (r.admin_too) {
        auto a = One(admin_, db_, r.sql, r.args);
        expect_refused(a ? Error() : a.error(), what + " from the admin");
      }
    }
  }
  // Answered up to the bound, on both connections; the server serves on.
  for (client::Conn* c : {&data, &admin_}) {
    const std::uint64_t handle = c == &data ? h : db_;
    auto n = One(*c, handle, "select count(*) from notes where notes match ?", {Nots(200)});
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, 2);  // the rows of a without b
    auto plain = One(*c, handle, "select count(*) from notes where notes match 'a NOT c'");
    ASSERT_TRUE(plain.has_value()) << plain.error().Text();
    EXPECT_EQ(*plain, 2);
  }
  client::Conn later = DialData();
  const std::uint64_t again = OpenHandle(later, m::kSQLOpen, wire::SQLDatabase{.Name = "notes"});
  auto n = One(later, again, "select count(*) from asked");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace quernhold::server::testing
