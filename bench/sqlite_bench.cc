// Point reads by key through the SQLite access layer (File::Lookup, the
// reader's statement cache, QueryRowByKey) beside the same read through a
// bare prepared SQLite statement on one connection. The run ends with the
// layer's time per read over the bare statement's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/statement_cache.h"

namespace {

using namespace quernhold;
using namespace quernhold::internal::sqlite;

constexpr int kRows = 1000;
constexpr std::string_view kQuery = "select v from kv where k = ?";
std::string g_path;
std::unique_ptr<File> g_file;
// The keys are built before the run, so no string formatting is timed.
std::string g_keys[kRows];

// It must run before any benchmark starts. It creates a fresh temp directory, opens the File with
// 8 readers and fills the table in one update.
void Setup() {
  char tmpl[] = "/tmp/qh_sqlite_bench.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_path = std::string(tmpl) + "/bench.db";
  Config c;
  c.Readers = 8;
  auto f = File::Open(Context(), g_path, c);
  if (!f) {
    std::fprintf(stderr, "open: %s\n", f.error().Text().c_str());
    std::abort();
  }
  g_file = std::move(*f);
  // 7919 shares no factor with 100000, so the 1000 keys are distinct, which the primary key
  // requires. For example, i = 13 gives 102947 % 100000 = 2947, so the key is "key-2947".
  for (int i = 0; i < kRows; ++i) g_keys[i] = "key-" + std::to_string(i * 7919 % 100000);
  // The first failing statement returns its error. That error ends the fill and comes back as err.
  Error err = g_file->UpdatePrepared(Context(), [](Writer& w) -> Error {
    if (auto r = w.ExecContext(Context(), "create table kv(k text primary key, v blob not null) strict"); !r)
      return r.error();
    std::string value(100, 'v');
    for (int i = 0; i < kRows; ++i)
      if (auto r = w.ExecContext(Context(), "insert into kv values(?, ?)", {Arg(g_keys[i]), Arg(Blob{value})}); !r)
        return r.error();
    return {};
  });
  if (err) {
    std::fprintf(stderr, "fill: %s\n", err.Text().c_str());
    std::abort();
  }
}

// The layer: a read slot, the last returned reader, its cached statement,
// one row by key.
void BM_FileLookup(benchmark::State& state) {
  const Context ctx;
  // Each thread starts 131 keys further on, so threads read different rows.
  std::size_t n = static_cast<std::size_t>(state.thread_index()) * 131;
  std::uint64_t bytes = 0;
  auto read = [&] {
    RawBytes v;
    Error err = g_file->Lookup(ctx, [&](Reader& r) {
      return QueryRowByKey(ctx, r, kQuery, {Arg(g_keys[n++ % kRows])}).Scan(v);
    });
    if (err) state.SkipWithError(err.Text().c_str());
    // The sum keeps each read's result in use across iterations.
    bytes += v.data.size();
  };
  // Warm up: every reader connection prepares its statement once.
  for (int i = 0; i < 64; ++i) read();
  // The count is taken after the warm-up. A nonzero difference means statements were prepared
  // inside the timed loop.
  const std::uint64_t prepared = CachePrepares();
  for (auto _ : state) read();
  if (state.thread_index() == 0)
    state.counters["prepares_after_warmup"] = static_cast<double>(CachePrepares() - prepared);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLookup)->Threads(1)->Threads(8)->UseRealTime();

// The baseline: one connection, one prepared statement, bind, step, read,
// reset.
void BM_BareStatement(benchmark::State& state) {
  sqlite3* db = nullptr;
  // The connection is read-only through the URI, and NOMUTEX is used because a single thread uses
  // it.
  std::string uri = "file:" + g_path + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    state.SkipWithError("open");
    return;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v3(db, kQuery.data(), static_cast<int>(kQuery.size()), 0, &st, nullptr);
  std::size_t n = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const std::string& key = g_keys[n++ % kRows];
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    // Bytes are counted only when the key's row is found.
    if (sqlite3_step(st) == SQLITE_ROW) bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(st, 0));
    sqlite3_reset(st);
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareStatement)->UseRealTime();

// Prints the usual table, then the layer's time per read over the bare
// statement's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // It keeps the per-iteration real time of plain iteration runs, skipping aggregates and runs
  // that erred.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto bare = ns_.find("BM_BareStatement/real_time");
    auto one = ns_.find("BM_FileLookup/real_time/threads:1");
    auto eight = ns_.find("BM_FileLookup/real_time/threads:8");
    // It prints nothing extra when either figure is missing, for example when a filter skipped
    // that benchmark.
    if (bare == ns_.end() || one == ns_.end()) return;
    std::printf("\nbare statement: %.0f reads/s (%.0f ns/read)\n", 1e9 / bare->second, bare->second);
    // Example: 300 ns per read over a bare 100 ns gives 3.00x.
    std::printf("File, 1 thread:  %.0f reads/s (%.0f ns/read), %.2fx the bare statement's time\n", 1e9 / one->second,
                one->second, one->second / bare->second);
    if (eight != ns_.end())
      std::printf("File, 8 threads: %.0f reads/s in all\n", 1e9 / eight->second);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // It closes before the reset and only reports a failure.
  if (Error err = g_file->Close()) std::fprintf(stderr, "close: %s\n", err.Text().c_str());
  g_file.reset();
  std::error_code ec;
  // This removes the whole mkdtemp directory. The error_code overload reports failure instead of
  // throwing.
  std::filesystem::remove_all(std::filesystem::path(g_path).parent_path(), ec);
  return 0;
}
