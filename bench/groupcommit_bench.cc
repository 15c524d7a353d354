// Grouped single writes (File::UpdateGrouped) from 1 to 512 writer threads,
// each inserting one small row per call, beside two bare baselines on one
// SQLite connection and one thread: each row in a savepoint of its own with a
// commit every N/2 rows (the most N writers with one write each in flight can
// share), and plain inserts committed every 1024 rows. All run in WAL mode
// with synchronous FULL. Every case repeats (interleaved); after the run a
// table shows the medians and the grouped rate over each baseline.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/base/sync.h"
#include "medians.h"

namespace {

using namespace quernhold;
using namespace quernhold::internal::sqlite;

constexpr std::string_view kSchema = "create table if not exists t(id integer primary key, v text not null)";
constexpr std::string_view kInsert = "insert into t(v) values(?)";
const std::string kValue(24, 'v');
constexpr int kBaselineRows = 16384;
constexpr int kRepetitions = 5;
constexpr int kPairedRepetitions = 9;

std::atomic<std::int64_t> g_commits{0};

std::string TempDir() { return bench_medians::TempDir("qh_groupcommit_bench"); }

void Must(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  Must(rc == SQLITE_OK, sql, msg ? msg : "");
  sqlite3_free(msg);
}

void SetCounters(benchmark::State& state, double writes, double commits, double seconds) {
  state.counters["writes/s"] = writes / seconds;
  state.counters["commits/s"] = commits / seconds;
  state.counters["group"] = commits > 0 ? writes / commits : 0;
}

// Inserts rows through st on db, batch rows a transaction, each in a
// savepoint of its own when asked; the seconds it took.
double BareRows(sqlite3* db, sqlite3_stmt* st, int rows, int batch, bool savepoints) {
  const auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < rows / batch; ++b) {
    Exec(db, "BEGIN IMMEDIATE");
    for (int i = 0; i < batch; ++i) {
      if (savepoints) Exec(db, "SAVEPOINT grouped");
      sqlite3_bind_text(st, 1, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
      Must(sqlite3_step(st) == SQLITE_DONE, "insert", sqlite3_errmsg(db));
      sqlite3_reset(st);
      if (savepoints) Exec(db, "RELEASE grouped");
    }
    Exec(db, "COMMIT");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bare file of the baselines: a connection and its prepared insert.
struct BareFile {
  BareFile() : dir(TempDir()) {
    Must(sqlite3_open((dir + "/base.db").c_str(), &db) == SQLITE_OK, "open", dir);
    Exec(db, "pragma journal_mode=WAL; pragma synchronous=FULL; pragma fullfsync=1; pragma checkpoint_fullfsync=1;");
    Exec(db, std::string(kSchema).c_str());
    Must(sqlite3_prepare_v2(db, kInsert.data(), static_cast<int>(kInsert.size()), &st, nullptr) == SQLITE_OK,
         "prepare", sqlite3_errmsg(db));
  }
  ~BareFile() {
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
};

// The baselines: one bare connection, a prepared insert, state.range(0)
// rows per explicit transaction; with state.range(1) each row in a
// savepoint of its own, as a grouped write runs.
void BM_Bare(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const bool savepoints = state.range(1) != 0;
  BareFile bare;
  double writes = 0, commits = 0, seconds = 0;
  for (auto _ : state) {
    const double s = BareRows(bare.db, bare.st, kBaselineRows, batch, savepoints);
    state.SetIterationTime(s);
    seconds += s;
    writes += kBaselineRows;
    commits += kBaselineRows / batch;
  }
  SetCounters(state, writes, commits, seconds);
}

// A thread with a small stack, so that thousands of writers fit.
class SmallThread {
 public:
  explicit SmallThread(std::function<void()> fn) : fn_(std::move(fn)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 << 10);
    Must(pthread_create(&id_, &attr, &Run, this) == 0, "pthread_create", "");
    pthread_attr_destroy(&attr);
  }
  ~SmallThread() { pthread_join(id_, nullptr); }

 private:
  static void* Run(void* self) {
    static_cast<SmallThread*>(self)->fn_();
    return nullptr;
  }
  std::function<void()> fn_;
  pthread_t id_{};
};

// A File for grouped writes with a commit counter, and slices of writes on
// it from many threads.
struct GroupedFile {
  GroupedFile() : dir(TempDir()) {
    Config c;
    c.Readers = 1;
    c.Connected = [](sqlite3* db) -> Error {
      sqlite3_commit_hook(
          db, [](void*) -> int { g_commits.fetch_add(1, std::memory_order_relaxed); return 0; }, nullptr);
      return {};
    };
    auto f = File::Open(Context(), dir + "/grouped.db", c);
    Must(f.has_value(), "open", f ? "" : f.error().Text());
    file = std::move(*f);
    Error err = file->UpdatePrepared(Context(), [](Writer& w) -> Error {
      auto r = w.ExecContext(Context(), kSchema);
      return r ? Error() : r.error();
    });
    Must(!err, "schema", err.Text());
  }
  ~GroupedFile() {
    if (Error err = file->Close()) std::fprintf(stderr, "close: %s\n", err.Text().c_str());
    std::filesystem::remove_all(dir);
  }

  // threads writers, each inserting each rows one UpdateGrouped call at a
  // time: the seconds from the start signal to the last write's return
  // (before the joins), and the commits made.
  std::pair<double, double> Slice(int threads, int each) {
    Signal go;
    WaitGroup done;
    done.Add(threads);
    std::chrono::steady_clock::time_point start, end;
    std::int64_t commits_before = 0;
    {
      std::vector<std::unique_ptr<SmallThread>> pool;
      pool.reserve(threads);
      for (int t = 0; t < threads; ++t)
        pool.push_back(std::make_unique<SmallThread>([&] {
          const Context ctx;
          go.Wait();
          for (int i = 0; i < each; ++i) {
            Error e = file->UpdateGrouped(ctx, 64, [&](Writer& w) -> Error {
              auto r = w.ExecContext(ctx, kInsert, {Arg(kValue)});
              return r ? Error() : r.error();
            });
            if (e) failed.fetch_add(1, std::memory_order_relaxed);
          }
          done.Done();
        }));
      commits_before = g_commits.load();
      start = std::chrono::steady_clock::now();
      go.Fire();
      done.Wait();
      end = std::chrono::steady_clock::now();
    }
    return {std::chrono::duration<double>(end - start).count(),
            static_cast<double>(g_commits.load() - commits_before)};
  }

  std::string dir;
  std::unique_ptr<File> file;
  std::atomic<int> failed{0};
};

// The grouped path: state.range(0) threads, each inserting its share of the
// rows one UpdateGrouped call at a time.
void BM_Grouped(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int each = threads == 1 ? 256 : std::max(8, 16384 / threads);
  GroupedFile g;
  double writes = 0, commits = 0, seconds = 0;
  for (auto _ : state) {
    const auto [s, c] = g.Slice(threads, each);
    state.SetIterationTime(s);
    seconds += s;
    writes += static_cast<double>(threads) * each;
    commits += c;
  }
  if (g.failed) state.SkipWithError("a grouped write failed");
  SetCounters(state, writes, commits, seconds);
}

// The paired case: N writers beside the bare loop that commits every N/2
// rows, each row in its own savepoint, in alternating slices of the same
// rows, so that both see the disk at the same pace. Its "ratio" is the
// grouped rate over the bare rate within one repetition.
void BM_Paired(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int rows = std::max(4096, threads * 16);
  const int each = rows / threads;
  BareFile bare;
  GroupedFile g;
  // One slice of each first, unmeasured: files and caches warm.
  BareRows(bare.db, bare.st, threads * 2, threads / 2, true);
  (void)g.Slice(threads, 2);
  double bare_s = 0, grouped_s = 0, commits = 0, writes = 0;
  for (auto _ : state) {
    const double b = BareRows(bare.db, bare.st, rows, threads / 2, true);
    const auto [s, c] = g.Slice(threads, each);
    state.SetIterationTime(b + s);
    bare_s += b;
    grouped_s += s;
    commits += c;
    writes += static_cast<double>(threads) * each;
  }
  if (g.failed) state.SkipWithError("a grouped write failed");
  SetCounters(state, writes, commits, grouped_s);
  const double bare_rate = static_cast<double>(rows) * static_cast<double>(state.iterations()) / bare_s;
  state.counters["bare"] = bare_rate;
  state.counters["ratio"] = writes / grouped_s / bare_rate;
}

BENCHMARK(BM_Bare)
    ->Args({32, 1})
    ->Args({128, 1})
    ->Args({256, 1})
    ->Args({1024, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_Grouped)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->Arg(512)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_Paired)
    ->Arg(64)
    ->Arg(256)
    ->Arg(512)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->Repetitions(kPairedRepetitions);

}  // namespace

int main(int argc, char** argv) {
  bench_medians::Reporter r("writes/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians of %d repetitions, writes/s\n", kRepetitions);
  std::printf("%8s %12s %22s %8s %16s %8s\n", "writers", "grouped", "bare savepoints N/2", "ratio", "bare 1024 plain",
              "ratio");
  const double plain = r.Median("BM_Bare/1024/0");
  for (int threads : {1, 8, 64, 256, 512}) {
    const double g = r.Median("BM_Grouped/" + std::to_string(threads));
    const double b = threads >= 64 ? r.Median("BM_Bare/" + std::to_string(threads / 2) + "/1") : 0;
    std::printf("%8d %12.0f %22.0f %8.3f %16.0f %8.3f\n", threads, g, b, b > 0 ? g / b : 0, plain,
                plain > 0 ? g / plain : 0);
  }
  std::printf("\npaired slices, medians of %d repetitions (ratio: each repetition's grouped rate over its bare rate)\n",
              kPairedRepetitions);
  std::printf("%8s %12s %22s %8s %8s\n", "writers", "grouped", "bare savepoints N/2", "ratio", "group");
  for (int threads : {64, 256, 512}) {
    const std::string name = "BM_Paired/" + std::to_string(threads);
    std::printf("%8d %12.0f %22.0f %8.3f %8.1f\n", threads, r.Median(name), r.Median(name, "bare"),
                r.Median(name, "ratio"), r.Median(name, "group"));
  }
  return 0;
}
