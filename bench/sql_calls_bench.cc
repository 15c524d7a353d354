// One call of each replaced costly function at the limits a data statement
// runs within (values of 64 MiB, a LIKE pattern of 50,000 bytes), under a
// context that ends after 200 ms: how long the call took, and how far past
// the context's end it answered. (SQLite's built-in functions take minutes
// to hours over the same values, and stop at nothing.) "bare" is a
// statement that never ends and never calls a function, stopped by the
// progress handler alone; "length" only reads the same values, as every
// call must (SQLite makes each a text with its NUL first): the floor of
// what any call over them takes.
//
//   bench_sql_calls
//
// A probe of one run each, not a timed comparison.
#include <chrono>
#include <cstdio>
#include <string>

#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/limits.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/statement.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace sqlite = quernhold::internal::sqlite;
using Steady = std::chrono::steady_clock;

constexpr std::int64_t kLength = 64 << 20;
constexpr auto kDeadline = std::chrono::milliseconds(200);

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  auto conn = sqlite::Conn::Open(Context(), sqlite::Connector{":memory:", "BEGIN", kLength, nullptr});
  Must(conn.has_value() && !(*conn)->Bound(), "open a connection with the replacements");
  // The values are bound, made before the context starts: only the call is timed.
  const std::string text(kLength - 1024, 'a');
  const std::string pattern = std::string(49998, 'a') + "b", set = std::string(50000, 'b') + "a";
  const struct {
    const char* name;
    std::string sql, second;
  } calls[] = {
      {"like", "select ?1 like '%' || ?2", pattern},
      {"like escape", "select ?1 like '%' || ?2 escape '!'", pattern},
      {"glob", "select ?1 glob '*' || ?2", pattern},
      {"instr", "select instr(?1, ?2)", pattern},
      {"replace", "select length(replace(?1, ?2, 'x'))", pattern},
      {"trim", "select length(trim(?1, ?2))", set},
      {"ltrim", "select length(ltrim(?1, ?2))", set},
      {"rtrim", "select length(rtrim(?1, ?2))", set},
      {"bare", "select count(*) from (with recursive c(x) as (select 1 union all select x + 1 from c) select x from c) "
               "where ?1 is not null and ?2 is not null", set},
      {"length", "select length(?1) + length(?2)", set},
  };
  std::printf("%-12s %12s %16s  %s\n", "function", "took ms", "past its end ms", "outcome");
  for (const auto& c : calls) {
    auto [ctx, cancel] = WithTimeout(Context(), kDeadline);
    const auto start = Steady::now();
    Error err;
    auto st = (*conn)->Prepare(ctx, c.sql);
    std::int64_t v = 0;
    const sqlite::Arg args[] = {sqlite::Arg(std::string_view(text)), sqlite::Arg(std::string_view(c.second))};
    if (!st) err = st.error();
    else err = sqlite::Row(ctx, (*st)->Query(ctx, args, false)).Scan(v);
    const double took = Ms(Steady::now() - start);
    const double past = took - Ms(kDeadline);
    std::printf("%-12s %12.1f %16.1f  %s\n", c.name, took, past > 0 ? past : 0.0,
                err ? err.Text().substr(0, 50).c_str() : "answered");
  }
  // json_patch near its bound of work (an object of 4,500 members merged
  // into one of 4,500 other keys: every key compared with every other, and
  // each appended member walking the patch for nulls), and past it (60,000
  // each: refused); json_set of the longest path taken.
  auto object = [](char key, int n) {
    std::string out = "{";
    for (int i = 1; i <= n; i++) out += (i > 1 ? ",\"" : "\"") + std::string(1, key) + std::to_string(i) + "\":1";
    return out + "}";
  };
  std::string path = "$";
  for (int i = 0; i < sqlite::kJsonPathSteps; i++) path += ".a";
  const struct {
    const char* name;
    std::string sql, first, second;
  } json_calls[] = {
      {"json_patch", "select length(json_patch(?1, ?2))", object('k', 4500), object('j', 4500)},
      {"json_patch 60k", "select length(json_patch(?1, ?2))", object('k', 60000), object('j', 60000)},
      {"json_set", "select length(json_set(?1, ?2, 1))", "{}", path},
  };
  for (const auto& c : json_calls) {
    auto [ctx, cancel] = WithTimeout(Context(), kDeadline);
    const auto start = Steady::now();
    Error err;
    auto st = (*conn)->Prepare(ctx, c.sql);
    std::int64_t v = 0;
    const sqlite::Arg args[] = {sqlite::Arg(std::string_view(c.first)), sqlite::Arg(std::string_view(c.second))};
    if (!st) err = st.error();
    else err = sqlite::Row(ctx, (*st)->Query(ctx, args, false)).Scan(v);
    const double took = Ms(Steady::now() - start);
    const double past = took - Ms(kDeadline);
    std::printf("%-14s %10.1f %16.1f  %s\n", c.name, took, past > 0 ? past : 0.0,
                err ? err.Text().substr(0, 50).c_str() : "answered");
  }
  return 0;
}
