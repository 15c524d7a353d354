// SQL databases' Query and Exec beside bare SQLite on the same table. Query
// of one row by key from 1 and 8 threads beside a bare prepared statement
// (one connection per thread); Exec inserts of one row from 1, 16 and 256
// threads (each a grouped write) beside one thread inserting through a bare
// connection in transactions of 256 rows, what 256 writers can share per
// sync. Both files run in WAL mode with synchronous FULL. After the run a
// table shows median ops/s of interleaved repetitions, the ratio to the
// baseline and the peak memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"
#include "medians.h"

namespace {

using bench_medians::Must;

using namespace quernhold;

// The schema is run twice: once on the bare file from main and once through the sqldb migration
// scripts, so both engines read and write the same table shape.
constexpr const char* kSchema = "create table items(id integer primary key, name text not null, value blob);";
// Each engine is filled with exactly kRows rows, so ids 1..kRows exist. Query keys use k % kRows +
// 1: thread 1 starts at k = 7919 and first reads id 7920, and keys wrap instead of running past
// the table.
constexpr int kRows = 100'000;
// The bare baseline commits every 256 inserts. This matches the largest thread count that
// BM_SqlExec runs.
constexpr int kBatch = 256;
// It is 100 bytes, the same size as the zeroblob(100) values written by the fill.
const std::string kValue(100, 'v');

std::string g_dir;
std::mutex g_mu;
// The key is "name/threads" and is guarded by g_mu. Each repetition appends one rate, so a key
// ends with kRepetitions entries.
std::map<std::string, std::vector<double>> g_rates;  // each repetition's rate
constexpr int kRepetitions = 5;

struct Engine {
  std::unique_ptr<Store> store;
  std::shared_ptr<sqldb::DB> db;
};
// It builds the one shared Engine on its first call. A function-local static initializer runs once
// even if benchmark threads race, and the Engine is never freed, so it outlives every benchmark.
// g_dir must already be set when this first runs.
Engine& Sql() {
  static Engine* e = [] {
    auto* en = new Engine;
    auto s = Open(Context(), g_dir + "/store", {.Memory = 256 << 20});
    Must(s.has_value(), "open store");
    en->store = std::move(*s);
    internal::sqlite::MemoryScripts scripts(std::map<std::string, std::string>{{"0001.sql", kSchema}});
    auto db = sqldb::Open(Context(), *en->store, "bench", &scripts);
    Must(db.has_value(), db ? "" : db.error().Text());
    en->db = *db;
    return en;
  }();
  return *e;
}

// Every call opens a separate connection to the same file: one per benchmark thread. The busy
// timeout lets writers and readers wait on each other's locks rather than fail at once.
sqlite3* Bare(bool create) {
  sqlite3* db = nullptr;
  Must(sqlite3_open((g_dir + "/bare.db").c_str(), &db) == SQLITE_OK, "open bare");
  sqlite3_busy_timeout(db, 5000);
  Must(sqlite3_exec(db, "pragma journal_mode=WAL; pragma synchronous=FULL;", nullptr, nullptr, nullptr) == SQLITE_OK,
       "pragmas");
  // Only main passes true. It does so once, before the fill.
  if (create) Must(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK, "schema");
  return db;
}

// Example: 10,000 iterations on each of 8 threads in 2 seconds gives 10,000 × 8 / 2 = 40,000
// ops/s. The caller's own wall time stands for all the threads.
void Record(benchmark::State& state, const std::string& name, double seconds) {
  const double rate = static_cast<double>(state.iterations()) * state.threads() / seconds;
  state.counters["ops/s"] = rate;
  std::lock_guard lock(g_mu);
  g_rates[name + "/" + std::to_string(state.threads())].push_back(rate);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SqlQuery(benchmark::State& state) {
  Engine& e = Sql();
  // The starting offset depends on the thread index, so concurrent threads begin on different ids.
  std::int64_t k = state.thread_index() * 7919;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto rows = sqldb::Query(Context(), *e.db, "select name, value from items where id = ?", {k++ % kRows + 1});
    if (!rows || rows->Values.size() != 1) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(rows);
  }
  // Only thread 0 records. Otherwise one run would add one rate per thread under the same key.
  if (state.thread_index() == 0) Record(state, "query sqldb", Since(start));
}

void BM_BareQuery(benchmark::State& state) {
  sqlite3* db = Bare(false);
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, "select name, value from items where id = ?", -1, &st, nullptr) == SQLITE_OK, "prepare");
  std::int64_t k = state.thread_index() * 7919;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, k++ % kRows + 1);
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("bare query failed");
    std::string name(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    std::string value(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                      static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(value);
    // After SQLITE_ROW the statement is still mid-step. The reset lets the next bind and step
    // start over.
    sqlite3_reset(st);
  }
  if (state.thread_index() == 0) Record(state, "query bare", Since(start));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_SqlExec(benchmark::State& state) {
  Engine& e = Sql();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The inserts grow the table past kRows across repetitions. Queries only read ids 1..kRows, so
    // their results stay the same.
    auto res = e.db->Exec(Context(), "insert into items(name, value) values (?, ?)", {"name", sqldb::Blob{kValue}});
    if (!res) state.SkipWithError(res.error().Text().c_str());
  }
  if (state.thread_index() == 0) Record(state, "exec sqldb", Since(start));
}

void BM_BareExec(benchmark::State& state) {
  sqlite3* db = Bare(false);
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, "insert into items(name, value) values (?, ?)", -1, &st, nullptr) == SQLITE_OK,
       "prepare");
  int in_batch = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (in_batch == 0) sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    // SQLITE_STATIC is valid because the literal and kValue outlive every step.
    sqlite3_bind_text(st, 1, "name", 4, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
    Must(sqlite3_step(st) == SQLITE_DONE, sqlite3_errmsg(db));
    sqlite3_reset(st);
    if (++in_batch == kBatch) {
      sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
      in_batch = 0;
    }
  }
  // This commits the last partial batch when the iteration count is not a multiple of kBatch.
  if (in_batch) sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  // It records unconditionally. The benchmark runs on one thread only, so the key is always "exec
  // bare/1".
  Record(state, "exec bare", Since(start));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// UseRealTime measures wall time, which is the figure that counts when threads contend.
// Repetitions gives each key its kRepetitions rates.
BENCHMARK(BM_BareQuery)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0)->Repetitions(kRepetitions);
BENCHMARK(BM_SqlQuery)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0)->Repetitions(kRepetitions);
BENCHMARK(BM_BareExec)->UseRealTime()->MinTime(1.0)->Repetitions(kRepetitions);
BENCHMARK(BM_SqlExec)->Threads(1)->Threads(16)->Threads(256)->UseRealTime()->MinTime(1.0)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("qh_sqldb_bench");
  sqlite3* bare = Bare(true);
  // The recursive CTE counts from 1 to kRows, and each count inserts one row with a 100-byte
  // zeroblob. The same text fills both engines.
  const std::string fill = "with recursive c(x) as (select 1 union all select x + 1 from c limit " +
                           std::to_string(kRows) + ") insert into items(name, value) select 'name', zeroblob(100) from c";
  Must(sqlite3_exec(bare, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "fill bare");
  sqlite3_close(bare);
  {
    // This is the first call to Sql(), so the store and database open here, before any benchmark
    // thread exists.
    auto res = Sql().db->Exec(Context(), fill);
    Must(res.has_value(), "fill sqldb");
  }
  bench_medians::Reporter reporter("ops/s");
  bench_medians::Run(argc, argv, reporter);
  auto median = [](const std::string& key) {
    // operator[] adds an empty entry for a key that never ran. The check below then gives 0.
    std::vector<double> v = g_rates[key];
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // With an even count it averages the middle two: {1, 2, 3, 4} gives 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("\nmedians of %d repetitions", kRepetitions);

  std::printf("\n%-8s %8s %14s %14s %10s\n", "op", "threads", "sqldb ops/s", "bare ops/s", "sqldb/bare");
  auto row = [&median](const char* op, int threads, const std::string& mine, const std::string& bare) {
    const double m = median(mine + "/" + std::to_string(threads));
    const double b = median(bare);
    // The ratio prints as 0 when the baseline is missing.
    std::printf("%-8s %8d %14.0f %14.0f %10.2f\n", op, threads, m, b, b > 0 ? m / b : 0);
  };
  row("Query", 1, "query sqldb", "query bare/1");
  row("Query", 8, "query sqldb", "query bare/8");
  // Every Exec row, at any thread count, is compared with the single-thread batched bare insert.
  row("Exec", 1, "exec sqldb", "exec bare/1");
  row("Exec", 16, "exec sqldb", "exec bare/1");
  row("Exec", 256, "exec sqldb", "exec bare/1");
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  (void)Sql().store->Close(Context());  // the run is over; its outcome changes no figure
  std::filesystem::remove_all(g_dir);
  return 0;
}
