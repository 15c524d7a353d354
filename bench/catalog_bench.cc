// The declared-schema check (Declare, Read of a file, Compare and the
// sentences) beside the bare execution of the same schema SQL into an
// in-memory database, for generated schemas of 50, 200 and 400 tables.
// After the run a table shows the time of each and the ratio check/bare;
// run it with --benchmark_repetitions=5 on a quiet machine.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/sqldb/internal/catalog/catalog.h"
#include "medians.h"

namespace {

using bench_medians::Must;

using namespace quernhold;
namespace catalog = quernhold::sqldb::internal::catalog;
namespace sqlite = quernhold::internal::sqlite;

std::string g_dir;
std::mutex g_mu;
std::map<std::string, double> g_seconds;  // per iteration, by "name/size"

// n tables, each with ten typed columns with defaults, NOT NULL and a CHECK,
// a foreign key, a UNIQUE constraint, a plain and a partial index.
std::string Schema(int n) {
  static const char* const kTypes[] = {"TEXT", "INTEGER", "REAL", "BLOB", "NUMERIC"};
  static const char* const kDefaults[] = {"''", "0", "0.0", "x''", "1"};
  std::string sql;
  for (int i = 0; i < n; i++) {
    sql += Sprintf("CREATE TABLE t%d (\n  id INTEGER PRIMARY KEY,\n", i);
    for (int c = 1; c <= 10; c++) {
      const int k = c % 5;
      sql += Sprintf("  c%d %s NOT NULL DEFAULT %s CHECK (length(c%d) < %d),\n", c, kTypes[k], kDefaults[k], c, 100 + c);
    }
    sql += Sprintf("  parent INTEGER REFERENCES t%d (id) ON DELETE CASCADE,\n", i > 0 ? i - 1 : 0);
    sql += "  UNIQUE (c1, c2)\n);\n";
    sql += Sprintf("CREATE INDEX t%d_c3 ON t%d (c3);\n", i, i);
    sql += Sprintf("CREATE INDEX t%d_c4_part ON t%d (c4) WHERE c4 > 0;\n", i, i);
  }
  return sql;
}

// One file per size, made once, that holds the schema.
sqlite::File& FileOf(int n) {
  static std::map<int, std::unique_ptr<sqlite::File>> files;
  auto& f = files[n];
  if (!f) {
    auto opened = sqlite::File::Open(Context(), g_dir + "/" + std::to_string(n) + ".db", sqlite::Config{.Readers = 1});
    Must(opened.has_value(), "open file");
    f = std::move(*opened);
    const std::string sql = Schema(n);
    Must(!f->Update(Context(),
                    [&](sqlite::Tx& tx) -> Error {
                      auto r = tx.ExecContext(Context(), sql);
                      return r ? Error() : r.error();
                    }),
         "create schema");
  }
  return *f;
}

void Record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double each = seconds / static_cast<double>(state.iterations());
  // With --benchmark_repetitions the table keeps the fastest run, the one
  // least disturbed by other work on the machine.
  std::lock_guard lock(g_mu);
  auto [it, fresh] = g_seconds.try_emplace(name + "/" + std::to_string(state.range(0)), each);
  if (!fresh && each < it->second) it->second = each;
}

void BM_Bare(benchmark::State& state) {
  const std::string sql = Schema(static_cast<int>(state.range(0)));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    Must(sqlite3_open(":memory:", &db) == SQLITE_OK, "open memory");
    Must(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "bare schema");
    sqlite3_close(db);
  }
  Record(state, "bare", start);
}

void BM_Check(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string sql = Schema(n);
  sqlite::File& file = FileOf(n);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto declared = catalog::Declare(Context(), sql);
    Must(declared.has_value(), "declare");
    catalog::Catalog read;
    Must(!file.ViewPrepared(Context(),
                            [&](sqlite::Reader& r) -> Error {
                              auto c = catalog::Read(Context(), r);
                              if (!c) return c.error();
                              read = std::move(*c);
                              return {};
                            }),
         "read");
    std::vector<std::string> lines;
    for (const catalog::Difference& d : catalog::Compare(*declared, read))
      if (static_cast<int>(d.What) < 14) lines.push_back("  " + d.Sentence("", "the file", "has", "does"));
    Must(lines.empty(), "no difference");
    benchmark::DoNotOptimize(lines);
  }
  Record(state, "check", start);
}

// The check's parts alone: Declare, and the Read of the file.
void BM_Declare(benchmark::State& state) {
  const std::string sql = Schema(static_cast<int>(state.range(0)));
  for (auto _ : state) Must(catalog::Declare(Context(), sql).has_value(), "declare");
}

void BM_ReadFile(benchmark::State& state) {
  sqlite::File& file = FileOf(static_cast<int>(state.range(0)));
  for (auto _ : state)
    Must(!file.ViewPrepared(Context(),
                            [&](sqlite::Reader& r) -> Error {
                              auto c = catalog::Read(Context(), r);
                              return c ? Error() : c.error();
                            }),
         "read");
}

BENCHMARK(BM_Declare)->Arg(50)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFile)->Arg(50)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bare)->Arg(50)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Check)->Arg(50)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/qh_catalog_bench.XXXXXX";
  Must(mkdtemp(tmpl) != nullptr, "mkdtemp");
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%8s %12s %12s %12s\n", "tables", "check ms", "bare ms", "check/bare");
  for (int n : {50, 200, 400}) {
    const double c = g_seconds["check/" + std::to_string(n)];
    const double b = g_seconds["bare/" + std::to_string(n)];
    std::printf("%8d %12.2f %12.2f %12.2f\n", n, c * 1e3, b * 1e3, b > 0 ? c / b : 0);
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
