// The records engine's write side against its baselines:
//
// - Append: batches of 100 records of about 200 bytes from 1 and 2
//   appenders over 1, 10 and 100 streams, in paired slices beside `bare`:
//   the same records as JSON text inserted into one SQLite table, one
//   transaction per batch, synchronous FULL. "ratio" is records/s over bare.
// - Seal: a 16,384-record head sealed into a segment (read, decode, encode,
//   publish) beside `bare`: zstd -3 over the same records as JSON lines;
//   records/s and bytes a record for both, and the peak heap of the pass.
// - Append p99 while a seal publishes, beside the p99 of the same appender
//   without one.
// - Retention of 1,000,000 expired head rows: the longest time an Append
//   waited for the writer meanwhile, and the records a logger beside it lost.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

#include "medians.h"
#include "quernhold/base/sync.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/records.h"
#include "quernhold/records/state.h"
#include "quernhold/store.h"

// Live and peak bytes from operator new, for a seal's peak memory.
static std::atomic<std::int64_t> g_live{0}, g_peak{0};
// Every allocation through operator new is counted by the bytes malloc actually gave, so the live
// total and its high-water mark cover what a seal pass holds on the heap.
__attribute__((noinline)) void* operator new(std::size_t n) {
  // A request of zero bytes still asks malloc for one byte, so new returns a distinct non-null
  // pointer and does not throw when malloc(0) would return null.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // The usable size is counted rather than n because unsized delete never learns n; both sides
  // read malloc_usable_size of the same pointer, so live returns to its earlier value after a
  // matching delete.
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads peak, so the loop ends once peak is at least this
  // live total or the store succeeds; relaxed order is enough because only the counters themselves
  // are read.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
// The sized form goes through the unsized one, so every delete subtracts by the same rule that new
// added.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace quernhold::records {
namespace {

using bench_medians::Must;
using Clock = std::chrono::steady_clock;
// Records per Append call in the engine cases and per SQLite transaction in the baseline, so both
// sides commit the same amount of work.
constexpr int kBatch = 100;
// Used both in the registration below and in main's table heading, so the printed count matches
// the runs.
constexpr int kPairedRepetitions = 7;

// Wall seconds since from, as a double.
double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Records of about 200 bytes of weight, like a web request's log line.
struct Batches {
  // The records and their text are built through this, and Stamp rewrites their times in place.
  testing::OwnedRecords owned;
  std::vector<std::string> json;  // each record as a JSON object
  // The same n, streams and seed give the same records, so each appender and each repetition sees
  // a fixed workload; stream names run svc0 to svc(streams-1), for example svc0 to svc9 for 10
  // streams.
  Batches(int n, int streams, unsigned seed) {
    std::mt19937_64 rng(seed);
    static const char* paths[] = {"/api/v1/users", "/api/v1/orders", "/healthz", "/login"};
    for (int i = 0; i < n; ++i) {
      Record& r = owned.Add(0, "http.request");
      r.Stream = owned.Text("svc" + std::to_string(rng() % streams));
      r.Level = 0;
      r.Body = owned.Text("request handled");
      // Attribute values are already JSON literals (quoted strings or bare numbers), so the JSON
      // line below can splice them in unquoted; about one status in ten is 404.
      r.Attrs = owned.Fields({{"method", "\"GET\""},
                              {"path", std::string("\"") + paths[rng() % 4] + "\""},
                              {"status", std::to_string(rng() % 10 ? 200 : 404)},
                              {"duration_ms", std::to_string(rng() % 250)},
                              {"user", "\"user" + std::to_string(rng() % 300) + "\""},
                              {"request_id", "\"" + std::to_string(rng()) + "\""}});
      // The JSON line carries the same stream, name, level, message and attributes as the record,
      // so the baseline stores the same content as text.
      std::string j = "{\"stream\":\"" + std::string(r.Stream) + "\",\"name\":\"" + std::string(r.Name) +
                      "\",\"level\":0,\"msg\":\"" + std::string(*r.Body) + "\"";
      for (const Field& f : r.Attrs) j += ",\"" + std::string(f.Key) + "\":" + std::string(f.Value);
      json.push_back(j + "}");
    }
  }
  // Gives records [from, from + n) one shared current time just before they are appended; from + n
  // must not pass the number of records.
  void Stamp(std::size_t from, std::size_t n) {
    const Time now = SystemNow();
    for (std::size_t i = from; i < from + n; ++i) owned.records[i].At = now;
  }
};

struct Engine {
  std::string dir;
  std::unique_ptr<::quernhold::Store> store;
  std::shared_ptr<Store> rec;
  // Each engine gets its own temporary directory; the store is opened manual unless told
  // otherwise, and opts go to the records engine.
  explicit Engine(Options opts = {}, bool manual = true) {
    dir = bench_medians::TempDir("qh_records_bench");
    auto s = ::quernhold::Open(Context(), dir, {.Manual = manual});
    Must(s.has_value(), "open store");
    store = std::move(*s);
    auto r = Open(Context(), *store, opts);
    Must(r.has_value(), "open records");
    rec = *r;
  }
  // Closes the store, failing the run if that returns an error, then deletes the whole directory.
  ~Engine() {
    Must(!store->Close(Context()), "close");
    std::string cmd = "rm -rf " + dir;
    (void)std::system(cmd.c_str());
  }
};

// The baseline: JSON text into one table, one transaction a batch.
struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  // Every appender opens its own connection to the same file; the 10 s busy timeout makes a second
  // connection wait for the write lock instead of failing.
  explicit Bare(const std::string& path) {
    Must(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "bare open");
    sqlite3_busy_timeout(db, 10000);
    // WAL with synchronous FULL makes each commit sync the log, the durability the baseline pays
    // for per batch.
    sqlite3_exec(db, "pragma journal_mode = wal; pragma synchronous = full;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "create table if not exists records (id integer primary key, line text not null)", nullptr,
                 nullptr, nullptr);
    Must(sqlite3_prepare_v2(db, "insert into records (line) values (?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
  }
  ~Bare() {
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }
  void Batch(const std::vector<std::string>& json, std::size_t from, std::size_t n) {
    // Taking the write lock at begin makes concurrent appenders queue up here rather than fail
    // when a read transaction tries to become a write.
    Must(sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    for (std::size_t i = from; i < from + n; ++i) {
      // SQLITE_STATIC binds without a copy; the strings in json stay alive through step and reset.
      sqlite3_bind_text(ins, 1, json[i].data(), static_cast<int>(json[i].size()), SQLITE_STATIC);
      Must(sqlite3_step(ins) == SQLITE_DONE, "insert");
      // Reset lets the same prepared insert run again for the next record.
      sqlite3_reset(ins);
    }
    Must(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  }
};

// Append from state.range(0) appenders over state.range(1) streams, in
// alternating slices with the bare baseline.
void BM_PairedAppend(benchmark::State& state) {
  const int appenders = static_cast<int>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  // Each slice is 20 × 100 = 2,000 records per appender, exactly the records made for it, reused
  // every iteration with fresh times.
  constexpr int kSliceBatches = 20;  // per appender
  Engine e;
  const std::string bare_path = e.dir + "/bare.db";
  std::vector<std::unique_ptr<Batches>> data;
  std::vector<std::unique_ptr<Bare>> bares;
  for (int a = 0; a < appenders; ++a) {
    data.push_back(std::make_unique<Batches>(kBatch * kSliceBatches, streams, 11 + a));
    bares.push_back(std::make_unique<Bare>(bare_path));
  }
  double bare_s = 0, rec_s = 0;
  std::atomic<int> failed{0};
  // Starts one thread per appender, each making kSliceBatches calls of one with offsets 0, 100, …,
  // 1900, and returns the wall time from before the threads start until all have joined.
  auto run = [&](auto&& one) {
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int a = 0; a < appenders; ++a)
      pool.emplace_back([&, a] {
        for (int b = 0; b < kSliceBatches; ++b) one(a, static_cast<std::size_t>(b) * kBatch);
      });
    for (auto& t : pool) t.join();
    return Seconds(t0);
  };
  for (auto _ : state) {
    // The bare slice runs right before the engine slice in the same iteration, so both meet the
    // same machine conditions.
    bare_s += run([&](int a, std::size_t from) { bares[a]->Batch(data[a]->json, from, kBatch); });
    const double s = run([&](int a, std::size_t from) {
      data[a]->Stamp(from, kBatch);
      // An append error is counted rather than stopping the slice, so the threads always finish
      // and join.
      if (e.rec->Append(Context(), std::span<const Record>(data[a]->owned.records).subspan(from, kBatch)))
        failed.fetch_add(1);
    });
    rec_s += s;
    // With manual time only the engine slice becomes the iteration's time; the bare slice is
    // measured but left out.
    state.SetIterationTime(s);
  }
  if (failed) state.SkipWithError("an append failed");
  // For example 5 iterations × 2 appenders × 20 × 100 gives 20,000 records on each side.
  const double n = static_cast<double>(state.iterations()) * appenders * kSliceBatches * kBatch;
  state.counters["records/s"] = n / rec_s;
  state.counters["bare"] = n / bare_s;
  // Above 1 means the engine appended faster than the baseline.
  state.counters["ratio"] = (n / rec_s) / (n / bare_s);
}

// 16,384 records of one stream as head rows, sealed by one pass.
void BM_Seal(benchmark::State& state) {
  constexpr int kRecords = 16384;
  Batches data(kRecords, 1, 5);
  std::string lines;
  // The baseline input: the same records as newline-ended JSON.
  for (const auto& j : data.json) lines += j + "\n";
  std::int64_t seal_ns = 0, zstd_ns = 0, seg_bytes = 0, peak = 0;
  std::size_t zstd_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // A new engine each iteration, so every timed pass seals a head of exactly these 16,384
      // records.
      Engine e({.SealAge = std::chrono::hours(1)});
      for (int from = 0; from < kRecords; from += 1024) {
        data.Stamp(from, 1024);
        Must(!e.rec->Append(Context(), std::span<const Record>(data.owned.records).subspan(from, 1024)), "fill");
      }
      // Resetting the peak to the live total just before the pass makes g_peak minus live the
      // extra heap the pass reached.
      const std::int64_t live = g_live.load();
      g_peak.store(live);
      auto t0 = Clock::now();
      state.ResumeTiming();
      Maintained m;
      // A pass that errs or seals any other count of records stops the benchmark.
      Must(!e.rec->Maintain(Context(), m) && m.SealedRecords == kRecords, "seal");
      state.PauseTiming();
      seal_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      peak = std::max(peak, g_peak.load() - live);
      seg_bytes = 0;
      sqlite3* db = nullptr;
      // Stored size is the summed body lengths of segments and blocks; if either table has no rows
      // its sum is NULL, the addition yields NULL, and the column reads as 0.
      sqlite3_open((e.dir + "/records.db").c_str(), &db);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db,
                         "select (select sum(length(body)) from segments) + (select sum(length(body)) from blocks)",
                         -1, &st, nullptr);
      if (sqlite3_step(st) == SQLITE_ROW) seg_bytes = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      sqlite3_close(db);
      auto z0 = Clock::now();
      // ZSTD_compressBound is the worst-case output size, so compression cannot run out of room.
      std::string out(ZSTD_compressBound(lines.size()), '\0');
      zstd_bytes = ZSTD_compress(out.data(), out.size(), lines.data(), lines.size(), 3);
      zstd_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - z0).count();
    }
    state.ResumeTiming();
  }
  const double it = static_cast<double>(state.iterations());
  // For example 3 iterations taking 150 ms of sealing in all give 3 × 16,384 / 0.15 ≈ 327,680
  // records/s.
  state.counters["records/s"] = it * kRecords / (seal_ns / 1e9);
  state.counters["bare"] = it * kRecords / (zstd_ns / 1e9);
  // Seal and baseline run back to back in every iteration: their ratio
  // within a repetition is the figure a shared machine's swings touch least.
  state.counters["speed"] = static_cast<double>(zstd_ns) / static_cast<double>(seal_ns);
  state.counters["bytes/record"] = static_cast<double>(seg_bytes) / kRecords;
  state.counters["bare bytes/record"] = static_cast<double>(zstd_bytes) / kRecords;
  // Peak heap bytes above the pre-pass level, in MiB.
  state.counters["peak MiB"] = static_cast<double>(peak) / (1 << 20);
}

// The peak heap of one pass that seals state.range(0) full heads (16,384
// records each): flat in the number of records a pass seals.
void BM_SealPeak(benchmark::State& state) {
  const int heads = static_cast<int>(state.range(0));
  Batches data(16384, 1, 6);
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Engine e({.SealAge = std::chrono::hours(1)});
    for (int h = 0; h < heads; ++h)
      for (int from = 0; from < 16384; from += 1024) {
        data.Stamp(from, 1024);
        Must(!e.rec->Append(Context(), std::span<const Record>(data.owned.records).subspan(from, 1024)), "fill");
      }
    const std::int64_t live = g_live.load();
    g_peak.store(live);
    state.ResumeTiming();
    Maintained m;
    // One pass must seal all heads × 16,384 records, for example 131,072 for 8 heads.
    Must(!e.rec->Maintain(Context(), m) && m.SealedRecords == 16384 * heads, "seal");
    state.PauseTiming();
    peak = std::max(peak, g_peak.load() - live);
    state.ResumeTiming();
  }
  state.counters["peak MiB"] = static_cast<double>(peak) / (1 << 20);
}

// The p99 of an appender's batches, without (range 0) and while a pass
// seals eight full heads of another stream (range 1).
void BM_AppendP99(benchmark::State& state) {
  const bool sealing = state.range(0) == 1;
  // bulk fills the heads to be sealed; mine holds 200 batches of 100 records for the measured
  // appender.
  Batches bulk(16384, 1, 9), mine(kBatch * 200, 1, 10);
  // All bulk records go to one stream, apart from the appender's svc0.
  for (auto& r : bulk.owned.records) r.Stream = "bulk";
  std::vector<double> lat;
  for (auto _ : state) {
    state.PauseTiming();
    Engine e({.SealAge = std::chrono::hours(1)});
    // The same 16,384 records are appended eight times with new times, 131,072 bulk records in
    // all.
    for (int round = 0; round < 8; ++round)
      for (int from = 0; from < 16384; from += 1024) {
        bulk.Stamp(from, 1024);
        Must(!e.rec->Append(Context(), std::span<const Record>(bulk.owned.records).subspan(from, 1024)), "fill");
      }
    // Seal the appender's own stream out of the way first.
    std::atomic<bool> done{false};
    std::thread sealer;
    state.ResumeTiming();
    if (sealing)
      sealer = std::thread([&] {
        Must(!e.rec->Maintain(Context()), "seal");
        done.store(true);
      });
    const auto t0 = Clock::now();
    // While sealing, batches continue until the seal is done but never fewer than 20, so a fast
    // seal still leaves samples; without sealing they stop at 200 batches or 30 s.
    for (int b = 0; b < 200 && (sealing ? !done.load() || b < 20 : Seconds(t0) < 30); ++b) {
      mine.Stamp(static_cast<std::size_t>(b) * kBatch, kBatch);
      const auto a0 = Clock::now();
      Must(!e.rec->Append(Context(), std::span<const Record>(mine.owned.records).subspan(b * kBatch, kBatch)),
           "append");
      // Each append's latency in milliseconds, gathered across all iterations of the case.
      lat.push_back(Seconds(a0) * 1e3);
    }
    if (sealer.joinable()) sealer.join();
    state.PauseTiming();
    state.ResumeTiming();
  }
  std::sort(lat.begin(), lat.end());
  // The index is size × 99 / 100, for example 198 of 200 sorted samples; the median below takes
  // index 100.
  state.counters["p99 ms"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  state.counters["p50 ms"] = lat.empty() ? 0 : lat[lat.size() / 2];
}

// 1,000,000 expired head rows, one maintenance pass, and beside it an
// appender (how long it waits for the writer) and a logger sending 20,000
// records a second through the queue (how many it loses).
void BM_Retention(benchmark::State& state) {
  constexpr int kRows = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir;
    {
      Engine e;
      dir = e.dir;
      // The store is closed before records.db is written directly, and reopened after.
      Must(!e.store->Close(Context()), "close");
      sqlite3* db = nullptr;
      sqlite3_open((dir + "/records.db").c_str(), &db);
      // One transaction adds a stream, 1,000,000 head rows whose times run from 1 to 1,000,000
      // with 120 random body bytes each, and a matching head_state row.
      Must(sqlite3_exec(db,
                        "begin; insert into streams (id, name) values (1, 'old');"
                        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000) "
                        "insert into heads (stream, late, first_at, last_at, levels, count, input, size, written_at, "
                        "body) select 1, 0, i, i, 1, 1, 200, 120, i, randomblob(120) from n;"
                        "insert into head_state values (1, 0, 1000000, 200000000, 1); commit;",
                        nullptr, nullptr, nullptr) == SQLITE_OK,
           "fill");
      sqlite3_close(db);
      // Drops the closed store before a new one opens the same directory, this time with default
      // options.
      e.store = nullptr;
      auto s = ::quernhold::Open(Context(), dir, {});
      Must(s.has_value(), "reopen");
      e.store = std::move(*s);
      auto r = Open(Context(), *e.store, {});
      Must(r.has_value(), "reopen records");
      e.rec = *r;
      Batches logs(20000, 4, 3), mine(kBatch * 1000, 1, 4);
      std::atomic<bool> done{false};
      double longest = 0;
      // One record per 50 µs, 20,000 a second, cycling through the 20,000 made records; sleeping
      // until an absolute deadline lets a late send be made up instead of shifting every later
      // one.
      std::thread logger([&] {
        const auto t0 = Clock::now();
        for (int i = 0; !done.load(); ++i) {
          logs.Stamp(i % 20000, 1);
          // The logger goes through the queue rather than Append, so a full queue shows up as
          // DroppedFull.
          e.rec->state()->Enqueue(logs.owned.records[i % 20000]);
          std::this_thread::sleep_until(t0 + std::chrono::microseconds(50) * (i + 1));
        }
      });
      // One batch every 10 ms, cycling through 1,000 batches; longest is written only by this
      // thread and read after it joins.
      std::thread appender([&] {
        for (int b = 0; !done.load(); b = (b + 1) % 1000) {
          mine.Stamp(static_cast<std::size_t>(b) * kBatch, kBatch);
          const auto a0 = Clock::now();
          Must(!e.rec->Append(Context(), std::span<const Record>(mine.owned.records).subspan(b * kBatch, kBatch)),
               "append");
          longest = std::max(longest, Seconds(a0));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      // Two quiet seconds first: what the logger loses without retention.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // DroppedFull is read here and again at the end; the difference covers the pass and the 1.5
      // s after it.
      const double quiet = static_cast<double>(e.rec->Stats().DroppedFull);
      state.ResumeTiming();
      const auto t0 = Clock::now();
      Maintained m;
      // The pass must expire exactly the 1,000,000 inserted rows.
      Must(!e.rec->Maintain(Context(), m) && m.ExpiredHeads == kRows, "expire");
      const double took = Seconds(t0);
      state.PauseTiming();
      // Keeps the logger and appender running after the pass, so effects just after it are counted
      // too.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      done.store(true);
      logger.join();
      appender.join();
      state.counters["pass s"] = took;
      state.counters["longest append s"] = longest;
      state.counters["dropped"] = static_cast<double>(e.rec->Stats().DroppedFull) - quiet;
      state.counters["dropped quiet 2 s"] = quiet;
      // The logger's pacing rate, reported for the table.
      state.counters["sent/s"] = 20000;
      state.ResumeTiming();
    }
  }
}

// Six cases, appenders 1 or 2 by streams 1, 10 or 100, named like BM_PairedAppend/2/10, the keys
// main reads back.
BENCHMARK(BM_PairedAppend)
    ->ArgsProduct({{1, 2}, {1, 10, 100}})
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(kPairedRepetitions);
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(9);
BENCHMARK(BM_SealPeak)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_AppendP99)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Retention)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

}  // namespace
}  // namespace quernhold::records

int main(int argc, char** argv) {
  bench_medians::Reporter r("records/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nAppend, batches of %d records, paired slices, medians of %d repetitions\n%9s %7s %12s %12s %7s\n",
              quernhold::records::kBatch, quernhold::records::kPairedRepetitions, "appenders", "streams",
              "records/s", "bare", "ratio");
  // These loops match the argument product above, so every key names a registered case.
  for (int a : {1, 2})
    for (int s : {1, 10, 100}) {
      const std::string k = "BM_PairedAppend/" + std::to_string(a) + "/" + std::to_string(s);
      std::printf("%9d %7d %12.0f %12.0f %7.3f\n", a, s, r.Median(k), r.Median(k, "bare"), r.Median(k, "ratio"));
    }
  const std::string seal = "BM_Seal";
  std::printf("\nSeal of a 16,384-record head, medians (speed: of the per-repetition ratios)\n%12s %12s %7s %14s "
              "%14s %7s %10s\n",
              "records/s", "zstd -3", "speed", "bytes/record", "zstd bytes/rec", "bytes", "peak MiB");
  const double rs = r.Median(seal), zs = r.Median(seal, "bare"), b = r.Median(seal, "bytes/record"),
               zb = r.Median(seal, "bare bytes/record");
  // The zb > 0 guard keeps an empty baseline from dividing by zero; the ratio is engine bytes per
  // zstd byte.
  std::printf("%12.0f %12.0f %7.3f %14.1f %14.1f %7.3f %10.1f\n", rs, zs, r.Median(seal, "speed"), b, zb,
              zb > 0 ? b / zb : 0, r.Median(seal, "peak MiB"));
  std::printf("peak heap of one pass (MiB): sealing 1 head %.1f, sealing 8 heads %.1f (24 MiB reserved a seal)\n",
              r.Median("BM_SealPeak/1", "peak MiB"), r.Median("BM_SealPeak/8", "peak MiB"));
  const double q = r.Median("BM_AppendP99/0", "p99 ms"), s = r.Median("BM_AppendP99/1", "p99 ms");
  // The guard keeps a zero quiet p99 from dividing by zero.
  std::printf("\nAppend p99 (ms), medians: quiet %.2f, while a seal publishes %.2f, ratio %.2f\n", q, s,
              q > 0 ? s / q : 0);
  std::printf("\nRetention of 1,000,000 expired head rows beside a logger of 20,000 records/s (Buffer 1024): pass "
              "%.2f s, longest append %.3f s, queue drops %.0f during the pass, %.0f in 2 quiet seconds before\n",
              r.Median("BM_Retention", "pass s"), r.Median("BM_Retention", "longest append s"),
              r.Median("BM_Retention", "dropped"), r.Median("BM_Retention", "dropped quiet 2 s"));
  // Peak resident set of the whole process, converted from KiB to MiB.
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024.0);
  return 0;
}
