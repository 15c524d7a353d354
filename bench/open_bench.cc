// Opening a store that is there already, alone, with kv, and with an SQL
// database (whose file lies in the folder sql), each closed again, beside
// the `bare` baseline: the directory's LOCK opened, locked and closed, the
// least an open of a store does. Repetitions run interleaved; after the run
// a table shows the medians of opens/s and the ratio to the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/kv/kv.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"

namespace {

using bench_medians::Must;

using namespace quernhold;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 9;
std::string g_dir;

void Count(benchmark::State& st, Clock::time_point start) {
  st.counters["opens/s"] = static_cast<double>(st.iterations()) /
                           std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Bare(benchmark::State& st) {
  const std::string lock = g_dir + "/LOCK";
  const auto start = Clock::now();
  for (auto _ : st) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Must(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0, "bare lock");
    Must(::close(fd) == 0, "bare close");
  }
  Count(st, start);
}

// Opens the store, then what open(ctx, store) opens on it, and closes both.
template <class OpenEngine>
void OpenClose(benchmark::State& st, OpenEngine&& open) {
  const Context ctx;
  const auto start = Clock::now();
  for (auto _ : st) {
    auto s = ::quernhold::Open(ctx, g_dir, {.Manual = true});
    Must(s.has_value(), "open the store");
    Must(open(ctx, **s), "open the engine");
    Must(!(*s)->Close(ctx), "close");
  }
  Count(st, start);
}

void BM_Store(benchmark::State& st) {
  OpenClose(st, [](const Context&, Store&) { return true; });
}

void BM_StoreKv(benchmark::State& st) {
  OpenClose(st, [](const Context& ctx, Store& s) { return kv::Open(ctx, s).has_value(); });
}

const sqldb::MemoryScripts& Migrations() {
  static const sqldb::MemoryScripts m{{"0001_t.sql", "create table t(k integer primary key);"}};
  return m;
}

void BM_StoreSql(benchmark::State& st) {
  OpenClose(st, [](const Context& ctx, Store& s) { return sqldb::Open(ctx, s, "db", &Migrations()).has_value(); });
}

BENCHMARK(BM_Bare)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Store)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_StoreKv)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_StoreSql)->UseRealTime()->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("bench_open") + "/store";
  {  // every case opens what is there already
    const Context ctx;
    auto s = ::quernhold::Open(ctx, g_dir, {.Manual = true});
    Must(s.has_value() && kv::Open(ctx, **s).has_value(), "make the store");
    Must(sqldb::Open(ctx, **s, "db", &Migrations()).has_value() && !(*s)->Close(ctx), "make the database");
  }
  bench_medians::Reporter r("opens/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians of %d repetitions\n%-18s %12s %12s %8s %12s\n", kRepetitions, "case", "opens/s", "bare/s",
              "ratio", "us an open");
  const double bare = r.Median("BM_Bare");
  for (const auto& [name, key] : {std::pair{"store", "BM_Store"}, std::pair{"store and kv", "BM_StoreKv"},
                                  std::pair{"store and sql", "BM_StoreSql"}}) {
    const double m = r.Median(key);
    if (m == 0 || bare == 0) continue;
    std::printf("%-18s %12.1f %12.1f %7.1f%% %12.1f\n", name, m, bare, 100 * m / bare, 1e6 / m);
  }
  std::filesystem::remove_all(std::filesystem::path(g_dir).parent_path());
  return 0;
}
