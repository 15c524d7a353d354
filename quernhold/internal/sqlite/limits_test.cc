// The bounds on how deep a statement takes SQLite: the count of SELECTs it
// holds, and the worst statements within every bound, run on a thread with
// the stack that statements are given.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "quernhold/base/context.h"
#include "quernhold/base/threads.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/limits.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/internal/sqlite/statement.h"
#include "quernhold/internal/testutil/sql_texts.h"

namespace quernhold::internal::sqlite {
namespace {

using ::quernhold::internal::testutil::Chain;
using ::quernhold::internal::testutil::Repeated;

TEST(SelectsPerStatement, CountsTheKeywordsSQLiteReads) {
  const struct {
    std::string text;
    int selects;
  } cases[] = {
      {"select 1", 1},
      {"SELECT 1 union Select 2 union values (3), (4)", 3},
      {"with a as (select 1), b as (values (2)) select * from a, b", 3},
      {"select 'select', \"select\", `select`, [select] from t", 1},
      {"select 'it''s select' -- select\n, 2 /* select */", 1},
      {"select 'unclosed select", 1},
      {"select 1 /* unclosed select", 1},
      {"select :select, @select, $select, #select, ?1 from t", 1},
      {"select selected, _select, select_, x.selects from t", 1},
      {"select 1; select 2 union select 3; select 4", 2},
      {"create trigger t after insert on a begin insert into b select 1; insert into c select 2; end", 1},
      {"insert into t default values", 1},
      {"sélect", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectsPerStatement(c.text), c.selects) << c.text;
}

TEST(StatementBounds, TheWorstStatementsRunOnAStatementsStack) {
  auto c = Conn::Open(Context(), Connector{":memory:", "BEGIN", 0, nullptr});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  Conn& conn = **c;
  const std::string expr = Repeated("1", kExprDepth - 1, "+");
  const struct {
    std::string sql;
    const char* says;  // empty: runs
  } cases[] = {
      {"select " + expr, ""},
      {"select " + Repeated("1", kExprDepth + 1, "+"), "Expression tree is too large"},
      {Repeated("select 1", kCompoundSelect, " union all "), ""},
      {Repeated("select 1", kCompoundSelect + 1, " union all "), "too many"},
      // A window nests its select in another, and counts in the expression's depth.
      {Chain(330, "select 1", "select sum(x) over () from %p"), ""},
      {Chain(kSelects / 2, "select " + expr, "select x from %p union select 2"), ""},
      {Chain(kSelects / 2, "select " + expr, "select 1 where exists (select x from %p)"),
       "Expression tree is too large"},
      {Chain(kSelects, "select 1", "select x from %p"), "too many SELECT and VALUES clauses in one statement (at most 500)"},
      {Chain(999, "select 1", "select x from %p union select 2"), "too many SELECT and VALUES"},
      // SQLite's own LIKE and GLOB recurse once per wildcard: as many as a
      // pattern of SQLite's longest holds.
      {"select printf('%.*c', 30000, 'a') like replace(printf('%.*c', 24999, 'x'), 'x', '%a') || 'b'", ""},
      {"select printf('%.*c', 30000, 'a') glob replace(printf('%.*c', 24999, 'x'), 'x', '*a') || 'b'", ""},
  };
  for (const auto& cs : cases) {
    // As a server's worker runs it.
    std::promise<Error> ran;
    Error spawned = SpawnDetached(
        [&] {
          Error err;
          auto st = conn.Prepare(Context(), cs.sql);
          if (!st) {
            err = st.error();
          } else {
            auto rows = (*st)->Query(Context(), {});
            if (!rows) err = rows.error();
            else {
              while (rows->Next()) {
              }
              err = Join({rows->Err(), rows->Close()});
            }
          }
          ran.set_value(err);
        },
        kStatementStack);
    ASSERT_FALSE(spawned) << spawned.Text();
    const Error err = ran.get_future().get();
    if (std::string_view(cs.says).empty()) {
      EXPECT_FALSE(err) << cs.sql.substr(0, 80) << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << cs.sql.substr(0, 80);
      EXPECT_NE(err.Text().find(cs.says), std::string::npos) << SelectsPerStatement(cs.sql) << ": " << err.Text();
    }
  }
  // Scripts are held to the same bound, statement by statement.
  EXPECT_TRUE(conn.ExecScript(Context(), Repeated(Chain(kSelects / 2, "select 1", "select x from %p"), 3, ";")));
  auto too_many = conn.ExecScript(Context(), "select 1; " + Chain(kSelects, "select 1", "select x from %p"));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().Text().find("too many SELECT"), std::string::npos) << too_many.error().Text();
  EXPECT_FALSE(conn.Close());
}

}  // namespace
}  // namespace quernhold::internal::sqlite
