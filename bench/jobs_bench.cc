// The job queue's Enqueue beside bare SQLite inserting the same job rows.
// Enqueue of a 100-byte value from 1, 64 and 256 threads (each a grouped
// write) beside one thread inserting the same rows (job row and the queue's
// count through the schema's trigger) through a bare connection, committing
// every N/2 rows for N writers, as a group commit of N writers at best
// would. Both files run in WAL mode with synchronous FULL. After the run a
// table shows enqueues per second and the ratio to the bare loop.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/scripts.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/store.h"
#include "medians.h"

namespace quernhold::jobs {
// Gives Bare the schema script the job store's own file starts from, read by name, so both files
// carry the same tables and trigger.
const internal::sqlite::Scripts& Migrations();
}

namespace {

using bench_medians::Must;

using namespace quernhold;

// Bound with SQLITE_STATIC in the bare loop, which requires the bytes to outlive each step; a
// namespace-scope constant does.
const std::string kValue(100, 'v');

// Made by main before any benchmark runs; Jobs and Bare both build their paths from it.
std::string g_dir;
// Guards g_rates, which Record writes from benchmark threads; main reads the map only after every
// run has finished.
std::mutex g_mu;
// Keyed "enqueue/N" and "bare/N" by the thread or writer count N, so main can pair the two cases
// for each N.
std::map<std::string, double> g_rates;

// The queue is optional because it can only be assigned once both stores are open.
struct JobsEngine {
  std::unique_ptr<Store> store;
  std::shared_ptr<jobs::Store> jobs;
  std::optional<jobs::Queue<std::string>> queue;
};
// Opens the engine on first call only (function-local static initialisation is thread-safe), so
// every thread of every enqueue case shares one store and queue; the object is never deleted, and
// main closes the stores it holds.
JobsEngine& Jobs() {
  static JobsEngine* e = [] {
    auto* en = new JobsEngine;
    auto s = Open(Context(), g_dir + "/store");
    Must(s.has_value(), "open store");
    en->store = std::move(*s);
    auto j = jobs::Open(Context(), *en->store);
    Must(j.has_value(), "open jobs");
    en->jobs = *j;
    auto q = jobs::OpenQueue<std::string>(Context(), *en->jobs, "bench");
    Must(q.has_value(), "open queue");
    en->queue = *q;
    return en;
  }();
  return *e;
}

sqlite3* Bare() {
  sqlite3* db = nullptr;
  // Checked before sqlite3_open, which would create the file; the file persists across the 1, 64
  // and 256 runs, so schema and queue row are written once.
  const bool create = !std::filesystem::exists(g_dir + "/bare.db");
  Must(sqlite3_open((g_dir + "/bare.db").c_str(), &db) == SQLITE_OK, "open bare");
  // synchronous applies per connection, so it is set on every open, not only on creation.
  Must(sqlite3_exec(db, "pragma journal_mode=WAL; pragma synchronous=FULL;", nullptr, nullptr, nullptr) == SQLITE_OK,
       "pragmas");
  if (create) {
    auto schema = jobs::Migrations().Read("0001_schema.sql");
    Must(schema.has_value(), "schema");
    Must(sqlite3_exec(db, schema->c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "schema");
    // Queue id 1 is the value the bare insert writes into the queue column.
    Must(sqlite3_exec(db, "insert into _quernhold_jobs_queues (id, name, kind) values (1, 'bench', 'queue')", nullptr,
                      nullptr, nullptr) == SQLITE_OK,
         "queue");
  }
  return db;
}

// The rate is iterations × threads / seconds: 64 threads of 1,000 iterations each over 2 s gives
// 32,000 ops/s; for the bare loop threads() is 1.
void Record(benchmark::State& state, const std::string& name, double seconds) {
  const double rate = static_cast<double>(state.iterations()) * state.threads() / seconds;
  state.counters["ops/s"] = rate;
  std::lock_guard lock(g_mu);
  g_rates[name] = rate;
}

// Each thread times its own loop, and only thread 0 records, so its elapsed time stands for all
// threads.
void BM_Enqueue(benchmark::State& state) {
  JobsEngine& e = Jobs();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Error err = e.queue->Enqueue(Context(), kValue);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  if (state.thread_index() == 0)
    Record(state, "enqueue/" + std::to_string(state.threads()),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// Shared by all three bare runs, so each run's ids continue past the rows earlier runs left in the
// persistent file.
std::atomic<std::int64_t> g_bare_id{1'000'000'000};

// The bare loop for N writers: the rows an enqueue writes, committed every N/2.
void BM_BareInsert(benchmark::State& state) {
  const std::int64_t writers = state.range(0);
  // N = 1 commits every row, 64 every 32, 256 every 128.
  const std::int64_t batch = std::max<std::int64_t>(1, writers / 2);
  sqlite3* db = Bare();
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db,
                          "insert into _quernhold_jobs (queue, next, id, key, at, attempt, repeat, value, spill) "
                          "values (1, ?1, ?2, null, ?1, 0, null, ?3, null)",
                          -1, &st, nullptr) == SQLITE_OK,
       "prepare");
  std::int64_t in_batch = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // "begin immediate" takes the write lock at the start of each batch rather than at its first
    // insert.
    if (in_batch == 0) sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    // ?1 fills both next and at with one fixed timestamp.
    sqlite3_bind_int64(st, 1, 1'700'000'000'000);
    sqlite3_bind_int64(st, 2, g_bare_id.fetch_add(1));
    sqlite3_bind_blob(st, 3, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
    Must(sqlite3_step(st) == SQLITE_DONE, sqlite3_errmsg(db));
    sqlite3_reset(st);
    if (++in_batch == batch) {
      sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
      in_batch = 0;
    }
  }
  // Commits a partial last batch inside the timed span, so its flush is counted and every row is
  // on disk before close.
  if (in_batch) sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  // Recorded before finalize and close, so teardown stays out of the time.
  Record(state, "bare/" + std::to_string(writers),
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The Arg is the writer count the batch size models; the loop itself always runs on one thread.
BENCHMARK(BM_BareInsert)->Arg(1)->Arg(64)->Arg(256)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Enqueue)->Threads(1)->Threads(64)->Threads(256)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the created directory's name.
  char tmpl[] = "/tmp/qh_jobs_bench.XXXXXX";
  Must(mkdtemp(tmpl) != nullptr, "mkdtemp");
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%8s %16s %16s %10s\n", "threads", "enqueue ops/s", "bare ops/s", "ratio");
  for (int n : {1, 64, 256}) {
    // operator[] yields 0 for a case that did not run, and the ratio then prints 0 instead of
    // dividing by zero.
    const double q = g_rates["enqueue/" + std::to_string(n)];
    const double b = g_rates["bare/" + std::to_string(n)];
    std::printf("%8d %16.0f %16.0f %10.2f\n", n, q, b, b > 0 ? q / b : 0);
  }
  // Jobs() opens the engine here if no enqueue case ran; the job store closes before the store it
  // lives in.
  if (Error err = Jobs().jobs->Close(Context())) std::fprintf(stderr, "close: %s\n", err.Text().c_str());
  if (Error err = Jobs().store->Close(Context())) std::fprintf(stderr, "close: %s\n", err.Text().c_str());
  std::filesystem::remove_all(g_dir);
  return 0;
}
