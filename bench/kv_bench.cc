// The key-value engine's Set and Get beside bare SQLite on the same schema.
// Set of 100-byte values from 1, 16 and 256 threads (each a grouped write)
// beside one thread upserting the same rows through a bare connection in
// transactions of 128 (the groups 256 writers with one write each in flight
// can form); Get from 1, 8 and 16 threads beside the engine's own point read
// prepared on bare connections, one per thread (the engine reads with 8).
// Both files run in WAL mode with synchronous FULL. Every case repeats
// (interleaved); after the run a table shows median ops/s, the ratio to the
// baseline and the process's peak memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "quernhold/base/context.h"
#include "quernhold/base/sync.h"
#include "quernhold/kv/kv.h"
#include "quernhold/kv/statements.h"
#include "quernhold/store.h"
#include "medians.h"

namespace quernhold::kv {
const internal::sqlite::Scripts& Migrations();
}

namespace {

using bench_medians::Must;

using namespace quernhold;

const std::string kValue(100, 'v');
constexpr int kKeys = 100'000;
constexpr int kBatch = 128;
constexpr int kRepetitions = 5;
constexpr int kPairedRepetitions = 9;

std::string g_dir;
std::string Schema() {
  auto text = quernhold::kv::Migrations().Read("0001_schema.sql");
  Must(text.has_value(), "schema");
  return *text;
}

struct KvEngine {
  std::unique_ptr<Store> store;
  std::shared_ptr<kv::Store> kv;
  kv::Bucket<std::string> bucket;
};
KvEngine& Kv() {
  static KvEngine* e = [] {
    auto* en = new KvEngine;
    auto s = Open(Context(), g_dir + "/store");
    Must(s.has_value(), "open store");
    en->store = std::move(*s);
    auto k = kv::Open(Context(), *en->store);
    Must(k.has_value(), "open kv");
    en->kv = *k;
    auto b = kv::OpenBucket<std::string>(Context(), *en->kv, "bench");
    Must(b.has_value(), "open bucket");
    en->bucket = *b;
    return en;
  }();
  return *e;
}

// A bare connection on the bare file, opened and set up as the engine opens
// its own: no connection mutex, WAL, synchronous FULL, the same cache; a
// reader is query-only.
sqlite3* Bare(bool create, bool reader = false) {
  sqlite3* db = nullptr;
  Must(sqlite3_open_v2((g_dir + "/bare.db").c_str(), &db,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
       "open bare");
  sqlite3_busy_timeout(db, 5000);
  const std::string setup = "pragma journal_mode=WAL; pragma synchronous=FULL; pragma foreign_keys=1;" +
                            std::string(reader ? " pragma cache_size=-1024; pragma query_only=1;"
                                               : " pragma cache_size=-4096;") +
                            std::string(create ? "pragma page_size=4096;" : "");
  Must(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "pragmas");
  if (create) {
    Must(sqlite3_exec(db, Schema().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "schema");
    Must(sqlite3_exec(db, "insert into buckets (id, name, kind) values (1, 'bench', 'values')", nullptr, nullptr,
                      nullptr) == SQLITE_OK,
         "bucket");
  }
  return db;
}

std::string Path(std::int64_t n) { return "\x02" + std::to_string(n); }

void Record(benchmark::State& state, double seconds) {
  state.counters["ops/s"] = static_cast<double>(state.iterations()) * state.threads() / seconds;
}

std::atomic<std::int64_t> g_next{0};

void BM_KvSet(benchmark::State& state) {
  KvEngine& e = Kv();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::int64_t k = g_next.fetch_add(1) % kKeys;
    Error err = e.bucket.Set(Context(), k, kValue);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  if (state.thread_index() == 0)
    Record(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

constexpr const char* kBareUpsert =
    "insert into cells (bucket, path, version, expires, value, spill) values (1, ?1, ?2, null, "
    "?3, null) on conflict (bucket, path) do update set version = excluded.version, "
    "expires = excluded.expires, value = excluded.value, spill = excluded.spill";

// The bare rows' versions, shared by every bare writer of the run. SQLite
// leaves a page clean when an update writes back the bytes its row already
// holds, so a writer that started its versions afresh would repeat an
// earlier writer's rows and commit nothing to the disk.
std::atomic<std::int64_t> g_bare_version{0};

// The bare writer: the upsert prepared once; each row takes the next
// version, and its key follows from it.
struct BareWriter {
  BareWriter() : db(Bare(false)) {
    Must(sqlite3_prepare_v2(db, kBareUpsert, -1, &st, nullptr) == SQLITE_OK, "prepare");
  }
  ~BareWriter() {
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // One upsert, beginning a transaction before the batch's first and
  // committing after its last.
  void Upsert() {
    if (in_batch == 0) sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    const std::int64_t version = g_bare_version.fetch_add(1) + 1;
    const std::string path = Path(version % kKeys);
    sqlite3_bind_blob(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, version);
    sqlite3_bind_blob(st, 3, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
    Must(sqlite3_step(st) == SQLITE_DONE, sqlite3_errmsg(db));
    sqlite3_reset(st);
    if (++in_batch == kBatch) Commit();
  }
  void Commit() {
    if (in_batch) sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    in_batch = 0;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  std::int64_t in_batch = 0;
};

void BM_BareSet(benchmark::State& state) {
  BareWriter w;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) w.Upsert();
  w.Commit();
  Record(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// kv Set from state.range(0) threads beside the bare upsert, in alternating
// slices of the same number of rows, so that both see the disk at the same
// pace; "ratio" is the kv rate over the bare rate within one repetition.
void BM_PairedSet(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kRows = 8192;
  const int each = kRows / threads;
  KvEngine& e = Kv();
  BareWriter bare;
  double bare_s = 0, kv_s = 0;
  std::atomic<int> failed{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRows; i++) bare.Upsert();
    bare.Commit();
    bare_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Signal go;
    WaitGroup done;
    done.Add(threads);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (int t = 0; t < threads; t++)
      pool.emplace_back([&] {
        go.Wait();
        for (int i = 0; i < each; i++)
          if (e.bucket.Set(Context(), g_next.fetch_add(1) % kKeys, kValue)) failed.fetch_add(1);
        done.Done();
      });
    t0 = std::chrono::steady_clock::now();
    go.Fire();
    done.Wait();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& t : pool) t.join();
    kv_s += s;
    state.SetIterationTime(s);
  }
  if (failed) state.SkipWithError("a set failed");
  const double n = static_cast<double>(state.iterations()) * kRows;
  state.counters["ops/s"] = static_cast<double>(state.iterations()) * each * threads / kv_s;
  state.counters["bare"] = n / bare_s;
  state.counters["ratio"] = (static_cast<double>(state.iterations()) * each * threads / kv_s) / (n / bare_s);
}

void BM_KvGet(benchmark::State& state) {
  KvEngine& e = Kv();
  std::int64_t k = state.thread_index() * 7919;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto got = e.bucket.Get(Context(), (k++ % kKeys));
    if (!got || !got->second) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  if (state.thread_index() == 0)
    Record(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_BareGet(benchmark::State& state) {
  sqlite3* db = Bare(false, true);
  sqlite3_stmt* st = nullptr;
  // The engine's own point read.
  Must(sqlite3_prepare_v2(db, kv::sql::kReadLive.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
  std::int64_t k = state.thread_index() * 7919;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string path = Path(k++ % kKeys);
    sqlite3_bind_int64(st, 1, 1);
    sqlite3_bind_blob(st, 2, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, 1);
    sqlite3_bind_int64(st, 4, 0);
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("bare get failed");
    std::string v(static_cast<const char*>(sqlite3_column_blob(st, 2)), static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
    benchmark::DoNotOptimize(v);
    sqlite3_reset(st);
  }
  if (state.thread_index() == 0)
    Record(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

BENCHMARK(BM_PairedSet)->Arg(256)->UseManualTime()->Iterations(6)->Repetitions(kPairedRepetitions);
BENCHMARK(BM_BareSet)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_KvSet)->Threads(1)->Threads(16)->Threads(256)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_BareGet)->Threads(1)->Threads(8)->Threads(16)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_KvGet)->Threads(1)->Threads(8)->Threads(16)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("qh_kv_bench");
  sqlite3_close(Bare(true));
  {
    // Fill every key in both files first.
    KvEngine& e = Kv();
    for (int from = 0; from < kKeys; from += 1000)
      Must(!e.kv->Tx(Context(),
                     [&](kv::Tx& tx) -> Error {
                       auto in = e.bucket.WithTx(tx);
                       for (int i = from; i < from + 1000 && i < kKeys; i++)
                         if (Error err = in.Set(Context(), i, kValue)) return err;
                       return {};
                     }),
           "fill kv");
    sqlite3* db = Bare(false);
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    for (int i = 0; i < kKeys; i++) {
      const std::string sql = "insert into cells (bucket, path, version, value) values (1, cast(x'02' || '" +
                              std::to_string(i) + "' as blob), " + std::to_string(i + 1) + ", zeroblob(100))";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  bench_medians::Reporter r("ops/s");
  bench_medians::Run(argc, argv, r);

  std::printf("\nmedians of %d repetitions\n%-6s %8s %14s %-16s %14s %8s\n", kRepetitions, "op", "threads",
              "kv ops/s", "bare", "bare ops/s", "kv/bare");
  auto row = [&r](const char* op, int threads, const std::string& kv, const std::string& bare) {
    const double k = r.Median(kv + "/threads:" + std::to_string(threads));
    const double b = r.Median(bare);
    std::printf("%-6s %8d %14.0f %-22s %14.0f %8.3f\n", op, threads, k, bare.c_str(), b, b > 0 ? k / b : 0);
  };
  row("Set", 1, "BM_KvSet", "BM_BareSet");
  row("Set", 16, "BM_KvSet", "BM_BareSet");
  row("Set", 256, "BM_KvSet", "BM_BareSet");
  row("Get", 1, "BM_KvGet", "BM_BareGet/threads:1");
  row("Get", 8, "BM_KvGet", "BM_BareGet/threads:8");
  row("Get", 16, "BM_KvGet", "BM_BareGet/threads:8");
  row("Get", 16, "BM_KvGet", "BM_BareGet/threads:16");
  std::printf("\npaired slices, Set from 256 threads beside the bare upsert committing every %d, medians of %d "
              "repetitions\n%14s %14s %8s\n",
              kBatch, kPairedRepetitions, "kv ops/s", "bare ops/s", "ratio");
  std::printf("%14.0f %14.0f %8.3f\n", r.Median("BM_PairedSet/256"), r.Median("BM_PairedSet/256", "bare"),
              r.Median("BM_PairedSet/256", "ratio"));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  if (Error err = Kv().store->Close(Context())) std::fprintf(stderr, "close: %s\n", err.Text().c_str());
  std::filesystem::remove_all(g_dir);
  return 0;
}
