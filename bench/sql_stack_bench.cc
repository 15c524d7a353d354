// The deepest stack that the worst statements within the bounds every
// connection sets (internal/sqlite/limits.h) touch, run as a server's worker
// runs them: on a data connection the guard (its text check and the EXPLAIN
// of the statement) and then the statement under the data policy and its
// memory bound; on an admin connection the statement alone. Each runs on a
// thread whose stack is painted first; the bytes found changed afterwards
// are its depth. The table ends with the stack a worker is given. (An FTS5
// query's tree is bounded by its depth: its rows show the deepest taken and
// a chain far past it, refused before FTS5 builds it.)
//
//   bench_sql_stack
//
// A probe, not a timed benchmark: it prints bytes. Measure in a Release
// build and in the sanitizer build (which multiplies the stack it gives).
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "medians.h"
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
using ::quernhold::internal::testutil::Repeated;

}  // namespace

int main() {
  const std::string dir = (std::filesystem::temp_directory_path() / "bench_sql_stack").string();
  std::filesystem::remove_all(dir);
  auto store = Open(Context(), dir, {.Memory = std::int64_t{1} << 30});
  Must(store.has_value(), "open store");
  sqldb::MemoryScripts scripts(
      {{"0001.sql", "create table t(a integer primary key, b text, c); create index tb on t(b);"
                    "insert into t values (1, 'x', 2);"
                    "create virtual table f using fts5(b); insert into f values ('a b');"}});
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
      {"FTS5: 256 NOTs", "select * from f where f match 'a" + Repeated(" NOT b", 256, "") + "'"},
      {"FTS5: 30,000 NOTs (refused)", "select * from f where f match 'a" + Repeated(" NOT b", 30000, "") + "'", false},
      // Refused to a data statement; an admin's runs SQLite's own json_set,
      // one level a step: what a step takes.
      {"JSON: json_set 10,000 steps", "select json_set('{}', '$" + Repeated(".a", 10000, "") + "', 1)", false}};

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
  std::filesystem::remove_all(dir);
  return 0;
}
