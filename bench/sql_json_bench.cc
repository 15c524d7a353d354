// What holding json_set and json_insert to their paths' steps costs every
// connection: ordinary calls on a connection as the access layer opens it
// ("own": the bound checked, then SQLite's own function called with the
// call's context) beside the same statements on a bare SQLite connection
// ("bare"), and, for scale, on a connection where SQLite's own function
// was not found ("private": SQLite's function run by a statement of a
// private connection). A data statement's set calls SQLite's own as the
// connection as it opens does. Each statement is prepared once and stepped with its
// arguments bound; the table prints medians and the ratios to bare. A
// shared machine's pace swings within seconds, so each set also runs
// paired with bare in alternating slices of a few hundred calls, and the
// last columns are the medians of those slices' ratios: the figures to
// trust.
//
//   bench_sql_json [--benchmark_repetitions=N]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/functions_json.h"
#include "quernhold/internal/sqlite/json_builtin.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace sqlite = quernhold::internal::sqlite;

enum Set { kBare, kOwn, kPrivate };

struct Case {
  const char* name;
  const char* sql;
  std::string doc;
};

// A document of some 2 kB: 40 members, some nested.
std::string Document() {
  std::string d = "{";
  for (int i = 0; i < 40; i++)
    d += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" +
         (i % 4 == 0 ? "{\"x\":[1,2,3],\"y\":\"some text here\"}" : "\"value " + std::to_string(i) + "\"");
  return d + "}";
}

const Case kCases[] = {
    {"json_set, one new member", "select json_set(?1, '$.c.e', 5)", R"({"a":1,"b":[1,2,3],"c":{"d":"x"}})"},
    {"json_insert, one new member", "select json_insert(?1, '$.c.e', 5)", R"({"a":1,"b":[1,2,3],"c":{"d":"x"}})"},
    {"json_set, 2 kB, three paths", "select json_set(?1, '$.k8.x[#]', 4, '$.k3', 'new', '$.z.w', json('[true]'))",
     Document()},
    {"json_insert, 2 kB, append", "select json_insert(?1, '$.k12.x[#]', 4, '$.k40', 40)", Document()},
};

// A case's statement on a connection of one set, prepared.
class Calls {
 public:
  Calls(Set set, const Case& c) : doc_(c.doc) {
    if (set == kBare) {
      Must(sqlite3_open_v2(":memory:", &bare_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
           "open a bare connection");
    } else {
      auto opened = sqlite::Conn::Open(Context(), sqlite::Connector{":memory:", "BEGIN", 0, nullptr});
      Must(opened.has_value(), "open a connection");
      conn_ = std::move(*opened);
      if (set == kPrivate) Must(!sqlite::ReplaceJsonPaths(conn_->raw()), "call json_set through a private connection");
    }
    Must(sqlite3_prepare_v2(bare_ ? bare_ : conn_->raw(), c.sql, -1, &st_, nullptr) == SQLITE_OK, "prepare");
  }
  ~Calls() {
    sqlite3_finalize(st_);
    if (bare_) sqlite3_close(bare_);
  }
  void Call() {
    sqlite3_bind_text(st_, 1, doc_.data(), static_cast<int>(doc_.size()), SQLITE_STATIC);
    Must(sqlite3_step(st_) == SQLITE_ROW, "step");
    benchmark::DoNotOptimize(sqlite3_column_bytes(st_, 0));
    sqlite3_reset(st_);
  }

 private:
  const std::string& doc_;
  sqlite3* bare_ = nullptr;
  std::unique_ptr<sqlite::Conn> conn_;
  sqlite3_stmt* st_ = nullptr;
};

void BM_Json(benchmark::State& state, Set set) {
  Calls calls(set, kCases[state.range(0)]);
  for (auto _ : state) calls.Call();
  state.counters["us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The set beside bare in alternating slices; "us" is the set's time a call,
// "ratio" the median of the slices' ratios to bare.
void BM_Paired(benchmark::State& state, Set set) {
  const Case& c = kCases[state.range(0)];
  Calls bare(kBare, c), path(set, c);
  constexpr int kSlice = 200, kPairs = 101;
  using Clock = std::chrono::steady_clock;
  auto slice = [](Calls& calls) {
    const auto start = Clock::now();
    for (int i = 0; i < kSlice; i++) calls.Call();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ratios;
  double spent = 0;
  for (auto _ : state) {
    ratios.clear();
    spent = 0;
    for (int p = 0; p < kPairs; p++) {
      // Each goes first every other time.
      const double b = p % 2 ? slice(bare) : 0, s = slice(path), a = p % 2 ? 0 : slice(bare);
      ratios.push_back(s / (b + a));
      spent += s;
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["us"] = 1e6 * spent / (static_cast<double>(kPairs) * kSlice);
}

BENCHMARK_CAPTURE(BM_Json, bare, kBare)->DenseRange(0, 3);
BENCHMARK_CAPTURE(BM_Json, own, kOwn)->DenseRange(0, 3);
BENCHMARK_CAPTURE(BM_Json, private, kPrivate)->DenseRange(0, 3);
BENCHMARK_CAPTURE(BM_Paired, own, kOwn)->DenseRange(0, 3)->Iterations(1);
BENCHMARK_CAPTURE(BM_Paired, private, kPrivate)->DenseRange(0, 3)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  Must(sqlite::BuiltinJsonSet() != nullptr, "find SQLite's own json_set");
  bench_medians::Reporter r("us");
  bench_medians::Run(argc, argv, r);
  std::printf("\n%-30s %10s %10s %10s %8s %8s %8s %8s\n", "case", "bare µs", "own µs", "private µs", "own", "private",
              "paired", "paired");
  std::printf("%-30s %10s %10s %10s %8s %8s %8s %8s\n", "", "", "", "", "", "", "own", "private");
  for (int k = 0; k < 4; k++) {
    const std::string n = std::to_string(k);
    const double bare = r.Median("BM_Json/bare/" + n), own = r.Median("BM_Json/own/" + n),
                 priv = r.Median("BM_Json/private/" + n);
    std::printf("%-30s %10.3f %10.3f %10.3f %8.3f %8.3f %8.3f %8.3f\n", kCases[k].name, bare, own, priv,
                bare > 0 ? own / bare : 0, bare > 0 ? priv / bare : 0,
                r.Median("BM_Paired/own/" + n, "ratio"),
                r.Median("BM_Paired/private/" + n, "ratio"));
  }
  return 0;
}
