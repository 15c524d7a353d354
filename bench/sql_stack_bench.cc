// The deepest stack that the worst statements within the bounds every
// connection sets (internal/sqlite/limits.h) touch, run as a server's worker
// runs them: on a data connection the guard (its text check and the EXPLAIN
// of the statement) and then the statement under the data policy and its
// memory bound; on an admin connection the statement alone. Each runs on a
// thread whose stack is painted first; the bytes found changed afterwards
// are its depth. The table ends with the stack a worker is given. (An FTS5
// query's tree is bounded by its depth: its rows show the deepest taken and
// a chain far past it, refused before FTS5 builds it; likewise the longest
// chain of tokenizers taken.) A second table shows what one level of each
// recursion in SQLite's own code that a schema or a value drives takes, on a
// bare connection.
//
//   bench_sql_stack
//
// A probe, not a timed benchmark: it prints bytes. Measure in a Release
// build and in the sanitizer build (which multiplies the stack it gives).
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "medians.h"
#include "quernhold/internal/sqlite/fts5_guard.h"
#include "quernhold/internal/sqlite/heap.h"
#include "quernhold/internal/sqlite/limits.h"
#include "quernhold/internal/testutil/sql_texts.h"
#include "quernhold/server/sql_guard.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace sqlite = quernhold::internal::sqlite;

constexpr std::size_t kPainted = std::size_t{64} << 20;
constexpr unsigned char kPaint = 0xA5;

// The bytes of stack fn touches, counted from the top of its thread's stack.
std::size_t Depth(const std::function<void()>& fn) {
  void* mem = ::mmap(nullptr, kPainted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  Must(mem != MAP_FAILED, "map a stack");
  std::memset(mem, kPaint, kPainted);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, kPainted);
  pthread_t t;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  Must(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)) == 0, "start a thread");
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  const auto* p = static_cast<const unsigned char*>(mem);
  std::size_t untouched = 0;
  while (untouched < kPainted && p[untouched] == kPaint) untouched++;
  ::munmap(mem, kPainted);
  return kPainted - untouched;
}

using ::quernhold::internal::testutil::Chain;
using ::quernhold::internal::testutil::Numbered;
using ::quernhold::internal::testutil::Repeated;

// The recursions of SQLite's own code that a schema or a value drives with
// no bound of SQLite's: each run on a bare connection (none of the access
// layer's functions or guards, far from the stack's reserve) at two depths;
// the difference
// is what a level takes. A recursion the access layer bounds shows the
// depth at its bound; one it stops at the stack's reserve (heap.h), how
// many levels a worker's stack holds.
void PerLevel() {
  struct Recursion {
    const char* name;
    int levels;  // the smaller depth; the larger is twice it
    std::function<std::string(int)> setup;  // a script making n levels
    std::function<std::string(int)> statement;
    int bound;  // the access layer's bound, or 0: the stack's reserve
  };
  const std::vector<Recursion> recursions = {
      {"json_set: a step the JSON lacks", 1000, [](int) { return std::string(); },
       [](int n) { return "select length(json_set('{}', '$" + Repeated(".a", n, "") + "', 1))"; },
       sqlite::kJsonPathSteps},
      {"FTS5: a porter wrapping another", 200, [](int) { return std::string(); },
       [](int n) {
         return "create virtual table p using fts5(x, tokenize = '" + Repeated("porter", n, " ") + " ascii')";
       },
       sqlite::kFts5TokenizerChain},
      {"FTS5: tokenizing through a porter", 200,
       [](int n) {
         return "create virtual table p using fts5(x, tokenize = '" + Repeated("porter", n, " ") + " ascii');";
       },
       [](int) { return std::string("insert into p values ('running runners')"); }, sqlite::kFts5TokenizerChain},
      {"a trigger firing another", 200,
       [](int n) {
         return Numbered("create table t#(a);", 0, n) +
                Numbered("create trigger g# after insert on t@ begin insert into t# values (new.a); end;", 1, n);
       },
       [](int) { return std::string("insert into t0 values (1)"); }, 0},
      {"a foreign key's cascade", 200,
       [](int n) {
         return "pragma foreign_keys = on; create table f0(id integer primary key);" +
                Numbered("create table f#(id integer primary key references f@(id) on delete cascade);", 1, n);
       },
       [](int) { return std::string("delete from f0"); }, 0},
      {"a view read through another", 200,
       [](int n) {
         return "create table v0(a);" + Numbered("create view v# as select a from v@;", 1, n);
       },
       [](int n) { return "select * from v" + std::to_string(n - 1); }, 0},
  };
  std::printf("\n%-36s %12s %12s  %s\n", "one level of SQLite's own", "bytes", "at the bound", "");
  for (const Recursion& r : recursions) {
    std::size_t depth[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
      const int n = r.levels * (k + 1);
      sqlite3* db = nullptr;
      Must(sqlite3_open(":memory:", &db) == SQLITE_OK, "open a bare connection");
      Must(sqlite3_exec(db, r.setup(n).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, r.name);
      const std::string sql = r.statement(n);
      depth[k] = Depth([&] { Must(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, r.name); });
      sqlite3_close(db);
    }
    const double each = static_cast<double>(depth[1] - depth[0]) / r.levels;
    if (r.bound > 0)
      std::printf("%-36s %12.0f %12.0f  (%d levels)\n", r.name, each, each * r.bound, r.bound);
    else
      std::printf("%-36s %12.0f %12.0f  (levels a worker's stack holds)\n", r.name, each,
                  static_cast<double>(sqlite::kStatementStack - sqlite::kStackReserve) / each);
  }
}

}  // namespace

int main() {
  const std::string dir = (std::filesystem::temp_directory_path() / "bench_sql_stack").string();
  std::filesystem::remove_all(dir);
  auto store = Open(Context(), dir, {.Memory = std::int64_t{1} << 30});
  Must(store.has_value(), "open store");
  sqldb::MemoryScripts scripts(
      {{"0001.sql", "create table t(a integer primary key, b text, c); create index tb on t(b);"
                    "insert into t values (1, 'x', 2);"
                    "create virtual table f using fts5(b); insert into f values ('a b');"
                    "create virtual table stems using fts5(b, tokenize = '" +
                        Repeated("porter", sqlite::kFts5TokenizerChain - 1, " ") +
                        " ascii'); insert into stems values ('running runners');"
                        // As many columns as SQLite takes, each generated from the one before.
                        "create table g(g0" +
                        Numbered(", g# as (g@ + 1)", 1, 2000) + "); insert into g(g0) values (1);"}});
  auto db = sqldb::Open(Context(), **store, "bench", &scripts, nullptr);
  Must(db.has_value(), "open database");

  const int depth = sqlite::kExprDepth - 1, selects = sqlite::kSelects;
  const std::string expr = "select " + Repeated("1", depth, "+");
  // Not constant, so coded where it stands rather than once at the end.
  const std::string column_expr = "select " + Repeated("a", depth, "+") + " from t";
  struct Case {
    std::string name, sql;
    bool bounded = true;  // within the connections' bounds: counts in the deepest
  };
  const std::vector<Case> cases = {
      {"one select", "select 1"},
      {"expression: +", expr},
      {"expression: ||", "select " + Repeated("'a'", depth, "||")},
      {"expression: AND in WHERE", "select * from t where " + Repeated("b = 'x'", depth, " and ")},
      {"expression: LIKE", "select " + Repeated("'a'", depth, " like ")},
      {"expression: ->", "select '{}'" + Repeated(" -> 'a'", depth - 1, "")},
      {"expression: IS NULL", "select 1" + Repeated(" isnull", depth - 1, "")},
      {"expression: column +", "select " + Repeated("a", depth, "+") + " from t"},
      {"compound: UNION ALL", Repeated("select a from t", sqlite::kCompoundSelect, " union all ")},
      {"compound: UNION", Repeated("select a from t", sqlite::kCompoundSelect, " union ")},
      {"compound: EXCEPT", Repeated("select a from t", sqlite::kCompoundSelect, " except ")},
      {"chain: FROM", Chain(selects - 1, "select 1", "select x from %p")},
      {"chain: FROM, materialized", Chain(selects - 1, "select 1", "select x from %p order by 1 limit 9")},
      {"chain: window", Chain(330, "select 1", "select sum(x) over () from %p")},
      {"chain: UNION", Chain(selects / 2, "select 1", "select x from %p union select 2")},
      {"chain: IN in WHERE", Chain(selects / 2, "select 1", "select a from t where a in (select x from %p)")},
      {"chain: EXISTS", Chain(selects / 2, "select 1", "select 1 where exists (select x from %p)")},
      {"chain: FROM, column + innermost", Chain(selects - 1, column_expr, "select x from %p")},
      {"chain: UNION, column + innermost", Chain(selects / 2, column_expr, "select x from %p union select 2")},
      {"chain: UNION ALL, column + innermost",
       Chain(selects / 2, column_expr, "select x from %p union all select 2")},
      {"chain: window, column + innermost", Chain(300, column_expr, "select sum(x) over () from %p")},
      {"chain: UNION, compound innermost",
       Chain(2, Repeated("select 1", sqlite::kCompoundSelect - 4, " union all "), "select x from %p union select 2")},
      {"LIKE: 24,999 wildcards",
       "select printf('%.*c', 30000, 'a') like replace(printf('%.*c', 24999, 'x'), 'x', '%a') || 'b'"},
      {"GLOB: 24,999 wildcards",
       "select printf('%.*c', 30000, 'a') glob replace(printf('%.*c', 24999, 'x'), 'x', '*a') || 'b'"},
      {"JSON: 1,999 deep", "select json_valid('" + std::string(1999, '[') + std::string(1999, ']') + "')"},
      {"JSON: patch 1,999 deep", "select json_patch('" + Repeated("{\"a\":", 1999, "") + "1" +
                                     std::string(1999, '}') + "', '" + Repeated("{\"a\":", 1999, "") + "2" +
                                     std::string(1999, '}') + "')"},
      {"JSON: json_set 2,000 steps", "select json_set('{}', '$" + Repeated(".a", sqlite::kJsonPathSteps, "") + "', 1)"},
      {"JSON: json_insert 2,000 [0]", "select json_insert('[]', '$" + Repeated("[0]", sqlite::kJsonPathSteps, "") + "', 1)"},
      {"JSON: json_set 2,000 steps of 1,999", "select json_set('{}', '$" + Repeated(".a", sqlite::kJsonPathSteps, "") +
                                                  "', json('" + std::string(1999, '[') + std::string(1999, ']') + "'))"},
      // FTS5 walks its tree one level a NOT: the deepest tree taken, and
      // a chain past it.
      {"generated columns: 1,999 in a chain", "select g1999 from g"},
      {"FTS5: 256 NOTs", "select * from f where f match 'a" + Repeated(" NOT b", 256, "") + "'"},
      {"FTS5: 30,000 NOTs (refused)", "select * from f where f match 'a" + Repeated(" NOT b", 30000, "") + "'", false},
      {"JSON: json_set 70,000 steps (refused)", "select json_set('{}', '$" + Repeated(".a", 70000, "") + "', 1)",
       false},
      // The longest chain of tokenizers taken, and one past it.
      {"FTS5: a chain of 64 tokenizers", "select count(*) from stems where stems match 'running'"},
      {"FTS5: 100,000 porters (refused)",
       "create virtual table p using fts5(x, tokenize = '" + Repeated("porter", 100000, " ") + " ascii')", false}};

  std::printf("%-36s %12s %12s  %s\n", "statement", "data", "admin", "outcome");
  std::size_t deepest = 0;
  for (const Case& c : cases) {
    Error data_err, admin_err;
    const std::size_t data = Depth([&] {
      data_err = server::detail::CheckDataSQL(Context(), **db, c.sql, {});
      if (!data_err) {
        auto rows = sqldb::QueryChecked(Context(), **db, c.sql, {}, false, server::detail::DataPolicy());
        if (!rows) data_err = rows.error();
      }
    });
    const std::size_t admin = Depth([&] {
      auto rows = sqldb::QueryChecked(Context(), **db, c.sql, {}, false, sqldb::CallerPolicy());
      if (!rows) admin_err = rows.error();
    });
    if (c.bounded) deepest = std::max({deepest, data, admin});
    std::string outcome = data_err ? data_err.Text().substr(0, 60) : "runs";
    std::printf("%-36s %12zu %12zu  %s\n", c.name.c_str(), data, admin, outcome.c_str());
  }
  std::printf("%-36s %12zu\n", "deepest", deepest);
  std::printf("%-36s %12zu  (%.2f times the deepest)\n", "a worker's stack", sqlite::kStatementStack,
              static_cast<double>(sqlite::kStatementStack) / static_cast<double>(deepest));
  PerLevel();
  std::filesystem::remove_all(dir);
  return 0;
}
