// The metrics engine's Ingest beside bare SQLite. Two shapes of call:
// scrape (10,000 series, one sample each, every series' head already
// holding some samples) and backfill (100 series, 1,000 samples each, heads
// drained by a maintenance pass between calls, outside the timing). The
// baseline rewrites one blob row per series per call with the bytes of that
// series' head, in one transaction per call, on a file set up as the
// engine's (WAL, synchronous FULL). Both run in alternating slices, call for
// call, so both see the disk at the same pace; the table shows medians of
// samples/s, the ratio of the engine's rate of series written to the bare
// loop's rate of rows rewritten, and the process's peak memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/store.h"
#include "medians.h"

namespace {

using bench_medians::Must;
using namespace quernhold;

constexpr int kRepetitions = 7;
constexpr std::int64_t kStep = 15'000;  // a scrape interval

struct Shape {
  const char* name;
  int series;
  int samples;       // per series per call
  int prefill;       // samples per series before the first measured call
  bool drain;        // a maintenance pass after each call, not timed
};
constexpr Shape kScrape{"scrape", 10'000, 1, 120, false};
constexpr Shape kBackfill{"backfill", 100, 1'000, 0, true};

std::string g_dir;

// One engine and its bare twin for one shape.
struct Rig {
  const Shape& shape;
  SettableClock clock{Time::UnixMilli(1'700'000'000'000)};
  std::unique_ptr<Store> store;
  std::shared_ptr<metrics::Store> m;
  std::vector<metrics::Labels> labels;
  std::vector<double> values;  // each series' last value
  std::int64_t next = 0;  // the time of the next call's first sample
  std::mt19937_64 rng{42};
  sqlite3* bare = nullptr;
  sqlite3_stmt* rewrite = nullptr;
  std::vector<std::string> tails;

  explicit Rig(const Shape& s) : shape(s) {
    const std::string dir = g_dir + "/" + s.name;
    auto st = Open(Context(), dir, {.Manual = true, .Clock = clock.AsClock()});
    Must(st.has_value(), "open store");
    store = std::move(*st);
    auto opened = metrics::Open(Context(), *store,
                                {.MaxHeadSamples = 8'192,
                                 .MaxHeadBytes = 1 << 20,
                                 .MaxBatchSamples = 1'000'000,
                                 .MaxBatchBytes = 64 << 20,
                                 .MaintenanceSeries = 1'000});
    Must(opened.has_value(), "open metrics");
    m = *opened;
    values.assign(static_cast<std::size_t>(s.series), 100);
    for (int i = 0; i < s.series; ++i)
      labels.push_back({{"instance", "host-" + std::to_string(i % 100) + ":9100"},
                        {"job", "node"},
                        {"series", std::to_string(i)}});
    next = clock.Now().UnixMilli() - 20LL * 86'400'000;
    for (int done = 0; done < s.prefill;) {
      const int n = std::min(s.prefill - done, 100);
      Must(!m->Ingest(Context(), Call(n)), "prefill");
      done += n;
    }
    // The bare twin holds each series' head as it stands.
    Must(sqlite3_open_v2((dir + "/bare.db").c_str(), &bare, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                         nullptr) == SQLITE_OK,
         "open bare");
    Must(sqlite3_exec(bare,
                      "pragma journal_mode=WAL; pragma synchronous=FULL; pragma foreign_keys=1;"
                      "create table heads (series_id integer primary key, tail blob) strict;",
                      nullptr, nullptr, nullptr) == SQLITE_OK,
         "bare schema");
    Must(!m->Ingest(Context(), Call(s.samples)), "warm");
    if (s.drain) Drain();
    ReadTails();
    Must(sqlite3_prepare_v2(bare, "update heads set tail=? where series_id=?", -1, &rewrite, nullptr) == SQLITE_OK,
         "prepare bare");
  }
  ~Rig() {
    sqlite3_finalize(rewrite);
    sqlite3_close(bare);
    Must(!store->Close(Context()), "close");
  }

  // The next call: every series, `n` samples each at the next times.
  std::vector<metrics::Batch> Call(int n) {
    std::vector<metrics::Batch> batches;
    batches.reserve(static_cast<std::size_t>(shape.series));
    for (int i = 0; i < shape.series; ++i) {
      // Half counters that grow by hundredths, half gauges that wander.
      const bool counter = i % 2 == 0;
      metrics::Batch b{{counter ? "node_cpu_seconds_total" : "node_memory_active_ratio", counter ? "counter" : "gauge",
                        labels[static_cast<std::size_t>(i)]},
                       {}};
      b.Samples.reserve(static_cast<std::size_t>(n));
      double& v = values[static_cast<std::size_t>(i)];
      for (int j = 0; j < n; ++j) {
        const double step = static_cast<double>(rng() % 1'000) / 100;
        v = counter ? v + step : std::max(0.0, v + step - 5);
        b.Samples.push_back({next + j * kStep, std::round(v * 100) / 100});
      }
      batches.push_back(std::move(b));
    }
    next += n * kStep;
    clock.Set(Time::UnixMilli(next));
    return batches;
  }

  void Drain() {
    metrics::Maintained counts;
    Must(!m->Maintain(Context(), counts), "maintain");
  }

  // The engine's heads, as the rows the bare loop rewrites.
  void ReadTails() {
    sqlite3* db = nullptr;
    Must(sqlite3_open_v2((g_dir + "/" + shape.name + "/metrics.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
             SQLITE_OK,
         "open metrics.db");
    sqlite3_stmt* st = nullptr;
    Must(sqlite3_prepare_v2(db, "select tail from series_state order by series_id", -1, &st, nullptr) == SQLITE_OK,
         "prepare tails");
    while (sqlite3_step(st) == SQLITE_ROW)
      tails.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    Must(static_cast<int>(tails.size()) == shape.series, "one head per series");
    sqlite3_exec(bare, "begin", nullptr, nullptr, nullptr);
    for (std::size_t i = 0; i < tails.size(); ++i) {
      const std::string sql = "insert into heads values (" + std::to_string(i + 1) + ", zeroblob(1))";
      sqlite3_exec(bare, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(bare, "commit", nullptr, nullptr, nullptr);
  }

  // One bare call: every series' row rewritten with its head's bytes. Each
  // call flips one bit of every head first, as an ingest changes every head:
  // SQLite leaves a page clean when a row is written back as it stands, and a
  // commit of clean pages neither writes nor syncs.
  void BareCall() {
    sqlite3_exec(bare, "begin immediate", nullptr, nullptr, nullptr);
    for (std::size_t i = 0; i < tails.size(); ++i) {
      if (!tails[i].empty()) tails[i].back() ^= 1;
      sqlite3_bind_blob(rewrite, 1, tails[i].data(), static_cast<int>(tails[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(rewrite, 2, static_cast<std::int64_t>(i + 1));
      Must(sqlite3_step(rewrite) == SQLITE_DONE, sqlite3_errmsg(bare));
      sqlite3_reset(rewrite);
    }
    Must(sqlite3_exec(bare, "commit", nullptr, nullptr, nullptr) == SQLITE_OK, "bare commit");
  }
};

std::unique_ptr<Rig> g_scrape, g_backfill;

Rig& RigOf(const Shape& s) {
  std::unique_ptr<Rig>& r = &s == &kScrape ? g_scrape : g_backfill;
  if (!r) r = std::make_unique<Rig>(s);
  return *r;
}

// Alternating slices: one bare call, then one engine call (its batches built
// outside the timing), per iteration.
void BM_Paired(benchmark::State& state, const Shape* shape) {
  Rig& rig = RigOf(*shape);
  double bare_s = 0, engine_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    rig.BareCall();
    bare_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto batches = rig.Call(shape->samples);
    t0 = std::chrono::steady_clock::now();
    if (Error err = rig.m->Ingest(Context(), batches)) state.SkipWithError(err.Text().c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    engine_s += s;
    state.SetIterationTime(s);
    if (shape->drain) rig.Drain();
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["samples/s"] = calls * shape->series * shape->samples / engine_s;
  state.counters["bare rows/s"] = calls * shape->series / bare_s;
  state.counters["ratio"] = bare_s / engine_s;
}

BENCHMARK_CAPTURE(BM_Paired, scrape, &kScrape)->UseManualTime()->Iterations(12)->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_Paired, backfill, &kBackfill)->UseManualTime()->Iterations(12)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("qh_metrics_ingest_bench");
  bench_medians::Reporter r("samples/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians of %d repetitions, alternating slices of one call each (synchronous FULL)\n"
              "%-9s %8s %8s %14s %16s %8s\n",
              kRepetitions, "shape", "series", "samples", "samples/s", "bare rows/s", "ratio");
  for (const Shape* s : {&kScrape, &kBackfill}) {
    const std::string key = std::string("BM_Paired/") + s->name;
    std::printf("%-9s %8d %8d %14.0f %16.0f %8.3f\n", s->name, s->series, s->samples, r.Median(key),
                r.Median(key, "bare rows/s"), r.Median(key, "ratio"));
  }
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024.0);
  g_scrape.reset();
  g_backfill.reset();
  std::filesystem::remove_all(g_dir);
  return 0;
}
