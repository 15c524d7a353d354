// The metrics engine's maintenance: sealing and merging, beside bare SQLite
// writing the same rows; the bytes a sealed sample takes on disk; and the
// peak memory of ingest and of a maintenance pass as the store grows.
//
// Sealing: series whose heads hold 7,681 samples (one full group of 32
// blocks each to seal), regular or irregular scrapes (see Samples); each
// repetition times the passes that seal them all. Merging: series with one group of 4 blocks
// sealed and 961 samples more, whose pass seals 4 blocks and merges them
// with the 4 before. The baseline, run right after in the same repetition,
// writes in transactions of 8 series the rows the engine wrote (a group row
// with a directory of the same size, one payload row per external body of
// the same size, the clock, the head rewritten) and nothing else: the ratio
// is what sealing costs beyond storing its result.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/store.h"
#include "medians.h"
#include "scrape_mix.h"

namespace {

using bench_medians::Must;
using namespace quernhold;

constexpr int kRepetitions = 5;
constexpr int kSeries = 200;
constexpr std::int64_t kStep = 15'000;

std::string g_dir;
int g_run = 0;

// Samples of series i, of class i % 10 of the scrape mix.
std::vector<metrics::Sample> Samples(std::int64_t from, std::size_t n, bool irregular, int i) {
  scrape_mix::Draws draws(static_cast<std::uint64_t>(i) * 7919 + (irregular ? 1 : 0) + static_cast<std::uint64_t>(from));
  scrape_mix::Series series(i % 10, irregular, from);
  std::vector<metrics::Sample> out;
  out.reserve(n);
  while (out.size() < n) out.push_back(series.Next<metrics::Sample>(draws));
  return out;
}

struct Rig {
  SettableClock clock{Time::UnixMilli(1'700'000'000'000)};
  std::string dir;
  std::unique_ptr<Store> store;
  std::shared_ptr<metrics::Store> m;
  std::int64_t from = 0;

  explicit Rig(std::int64_t maintenance_series = 1'000) {
    dir = g_dir + "/run" + std::to_string(g_run++);
    auto st = Open(Context(), dir, {.Manual = true, .Clock = clock.AsClock()});
    Must(st.has_value(), "open store");
    store = std::move(*st);
    auto opened = metrics::Open(Context(), *store,
                                {.MaxHeadSamples = 10'000,
                                 .MaxHeadBytes = 1 << 20,
                                 .MaxBatchSamples = 1'000'000,
                                 .MaxBatchBytes = 256 << 20,
                                 .MaintenanceSeries = maintenance_series});
    Must(opened.has_value(), "open metrics");
    m = *opened;
    from = clock.Now().UnixMilli() - 20LL * 86'400'000;
  }
  ~Rig() {
    m.reset();
    Must(!store->Close(Context()), "close");
    std::filesystem::remove_all(dir);
  }

  void Ingest(int series, std::size_t n, bool irregular, std::int64_t at, int first = 0) {
    for (int from = first; from < first + series; from += 100) {
      std::vector<metrics::Batch> batches;
      for (int i = from; i < std::min(from + 100, first + series); ++i)
        batches.push_back({{"bench", "", {{"series", std::to_string(i)}, {"job", "bench"}}},
                           Samples(at, n, irregular, i)});
      Error err = m->Ingest(Context(), batches);
      Must(!err, err.Text());
    }
  }
  // Passes until one seals nothing; the blocks sealed.
  std::int64_t SealAll() {
    std::int64_t sealed = 0;
    for (;;) {
      metrics::Maintained counts;
      Must(!m->Maintain(Context(), counts), "maintain");
      Must(counts.conflicts == 0 && counts.suspended == 0, "a clean pass");
      if (counts.sealed == 0) return sealed;
      sealed += counts.sealed;
    }
  }
  std::string File() const { return dir + "/metrics.db"; }
};

// The rows a pass wrote, by series: sizes of the directory, the payloads and
// the clock, and the head that remained.
struct Written {
  std::vector<std::int64_t> directories, clocks, heads, heads_before;
  std::vector<std::vector<std::int64_t>> payloads;
};

std::int64_t One(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

// The rows of the pass that wrote payloads past `after` (the payloads of
// earlier passes stay where they are).
// The length of every series' head now.
std::vector<std::int64_t> HeadSizes(const std::string& file, int series) {
  sqlite3* db = nullptr;
  Must(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open metrics.db");
  std::vector<std::int64_t> out;
  for (int id = 1; id <= series; ++id)
    out.push_back(One(db, "select coalesce(length(tail),0) from series_state where series_id=" + std::to_string(id)));
  sqlite3_close(db);
  return out;
}

Written ReadWritten(const std::string& file, int series, std::vector<std::int64_t> heads_before, std::int64_t after = 0) {
  sqlite3* db = nullptr;
  Must(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open metrics.db");
  Written w;
  w.heads_before = std::move(heads_before);
  for (int id = 1; id <= series; ++id) {
    const std::string s = std::to_string(id);
    w.directories.push_back(One(db, "select sum(length(directory)) from groups where series_id=" + s));
    w.clocks.push_back(One(db, "select sum(length(c.body)) from groups g join clocks c on c.id=g.clock_id where series_id=" + s));
    w.heads.push_back(One(db, "select coalesce(length(tail),0) from series_state where series_id=" + s));
  }
  // Payload sizes, spread evenly over the series (their ids do not say whose).
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, ("select length(body) from payloads where id>" + std::to_string(after) + " order by id").c_str(),
                          -1, &st, nullptr) == SQLITE_OK,
       "payloads");
  w.payloads.resize(static_cast<std::size_t>(series));
  std::size_t i = 0;
  while (sqlite3_step(st) == SQLITE_ROW) w.payloads[i++ % w.payloads.size()].push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return w;
}

// Writes the same rows as the engine did, 8 series a transaction; seconds.
double BareWrite(const Written& w) {
  const std::string file = g_dir + "/bare" + std::to_string(g_run++) + ".db";
  sqlite3* db = nullptr;
  Must(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) ==
           SQLITE_OK,
       "open bare");
  Must(sqlite3_exec(db,
                    "pragma journal_mode=WAL; pragma synchronous=FULL;"
                    "create table groups (series_id integer, start_ts integer, directory blob, primary key (series_id, "
                    "start_ts)) strict, without rowid;"
                    "create table payloads (id integer primary key, body blob not null) strict;"
                    "create table clocks (id integer primary key, body blob not null) strict;"
                    "create table heads (series_id integer primary key, tail blob) strict;",
                    nullptr, nullptr, nullptr) == SQLITE_OK,
       "bare schema");
  for (std::size_t i = 0; i < w.heads.size(); ++i)
    sqlite3_exec(db,
                 ("insert into heads values (" + std::to_string(i + 1) + ", zeroblob(" +
                  std::to_string(w.heads_before[i]) + "))")
                     .c_str(),
                 nullptr, nullptr, nullptr);
  sqlite3_stmt *group = nullptr, *payload = nullptr, *clock = nullptr, *head = nullptr;
  sqlite3_prepare_v2(db, "insert into groups values (?, ?, ?)", -1, &group, nullptr);
  sqlite3_prepare_v2(db, "insert into payloads (body) values (?)", -1, &payload, nullptr);
  sqlite3_prepare_v2(db, "insert into clocks (body) values (?)", -1, &clock, nullptr);
  sqlite3_prepare_v2(db, "update heads set tail=? where series_id=?", -1, &head, nullptr);
  const std::string bytes(100'000, 'x');
  auto blob = [&](sqlite3_stmt* st, int at, std::int64_t n) {
    sqlite3_bind_blob(st, at, bytes.data(), static_cast<int>(std::max<std::int64_t>(n, 0)), SQLITE_STATIC);
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < w.heads.size(); ++i) {
    if (i % 8 == 0) sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    for (std::int64_t n : w.payloads[i]) {
      blob(payload, 1, n);
      sqlite3_step(payload);
      sqlite3_reset(payload);
    }
    blob(clock, 1, w.clocks[i]);
    sqlite3_step(clock);
    sqlite3_reset(clock);
    sqlite3_bind_int64(group, 1, static_cast<std::int64_t>(i));
    sqlite3_bind_int64(group, 2, 0);
    blob(group, 3, w.directories[i]);
    sqlite3_step(group);
    sqlite3_reset(group);
    blob(head, 1, w.heads[i]);
    sqlite3_bind_int64(head, 2, static_cast<std::int64_t>(i + 1));
    sqlite3_step(head);
    sqlite3_reset(head);
    if (i % 8 == 7 || i + 1 == w.heads.size()) sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (sqlite3_stmt* st : {group, payload, clock, head}) sqlite3_finalize(st);
  sqlite3_close(db);
  std::filesystem::remove(file);
  std::filesystem::remove(file + "-wal");
  std::filesystem::remove(file + "-shm");
  return s;
}

double g_bytes_per_sample[2] = {0, 0};
// The same by table, and the clock bodies' own bytes (no page overhead):
// groups, payloads, clocks (with their digest index), clock bodies. An
// irregular series' clock lists its gaps one by one: gaps of 15 s with
// +-20 ms of jitter have no common divisor above 1, each takes a two-byte
// varint, and no run or base gap repeats often enough to be shorter, so its
// clock alone costs about 2 bytes a sample, shared with no other series.
double g_bytes_by_table[2][4] = {};

void Record(benchmark::State& state, std::int64_t samples, double engine_s, double bare_s) {
  state.counters["samples/s"] = static_cast<double>(samples) / engine_s;
  state.counters["bare samples/s"] = static_cast<double>(samples) / bare_s;
  state.counters["ratio"] = bare_s / engine_s;
}

void BM_Seal(benchmark::State& state) {
  const bool irregular = state.range(0) != 0;
  double engine_s = 0, bare_s = 0;
  std::int64_t samples = 0;
  for (auto _ : state) {
    Rig rig;
    rig.Ingest(kSeries, 7'681, irregular, rig.from);
    auto heads = HeadSizes(rig.File(), kSeries);
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t sealed = rig.SealAll();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Must(sealed == 32 * kSeries, "one full group a series");
    engine_s += s;
    samples += 7'680 * kSeries;
    state.SetIterationTime(s);
    bare_s += BareWrite(ReadWritten(rig.File(), kSeries, std::move(heads)));
    // On disk: the sealed rows' pages, over the samples they hold.
    sqlite3* db = nullptr;
    sqlite3_open_v2(rig.File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::int64_t bytes = One(db,
                                   "select sum(pgsize) from dbstat where name in ('groups', 'payloads', 'clocks', "
                                   "'sqlite_autoindex_clocks_1')");
    const double per = 7'680.0 * kSeries;
    double* by = g_bytes_by_table[irregular];
    by[0] = static_cast<double>(One(db, "select sum(pgsize) from dbstat where name='groups'")) / per;
    by[1] = static_cast<double>(One(db, "select sum(pgsize) from dbstat where name='payloads'")) / per;
    by[2] = static_cast<double>(One(db,
                                    "select sum(pgsize) from dbstat where name in ('clocks', "
                                    "'sqlite_autoindex_clocks_1')")) /
            per;
    by[3] = static_cast<double>(One(db, "select sum(length(body)) from clocks")) / per;
    sqlite3_close(db);
    g_bytes_per_sample[irregular] = static_cast<double>(bytes) / per;
  }
  Record(state, samples, engine_s, bare_s);
}

void BM_Merge(benchmark::State& state) {
  const bool irregular = state.range(0) != 0;
  double engine_s = 0, bare_s = 0;
  std::int64_t samples = 0;
  for (auto _ : state) {
    Rig rig;
    rig.Ingest(kSeries, 961, irregular, rig.from);
    Must(rig.SealAll() == 4 * kSeries, "the first groups");
    sqlite3* first = nullptr;
    sqlite3_open_v2(rig.File().c_str(), &first, SQLITE_OPEN_READONLY, nullptr);
    const std::int64_t earlier = One(first, "select max(id) from payloads");
    sqlite3_close(first);
    rig.Ingest(kSeries, 961, irregular, rig.from + 980 * kStep);  // after the first, missed scrapes and all
    auto heads = HeadSizes(rig.File(), kSeries);
    const auto t0 = std::chrono::steady_clock::now();
    Must(rig.SealAll() == 4 * kSeries, "merged groups");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    engine_s += s;
    samples += 960 * kSeries;
    state.SetIterationTime(s);
    sqlite3* db = nullptr;
    sqlite3_open_v2(rig.File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    Must(One(db, "select count(*) from groups") == kSeries, "one group a series");
    sqlite3_close(db);
    bare_s += BareWrite(ReadWritten(rig.File(), kSeries, std::move(heads), earlier));
  }
  Record(state, samples, engine_s, bare_s);
}

BENCHMARK(BM_Seal)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_Merge)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions);

// The peak resident memory of fn, in KiB: the high-water mark is reset first.
long PeakDuring(const std::function<void()>& fn) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  fn();
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Peak memory of one ingest call of 1,000 series and of one maintenance
// pass (64 series), in a store holding `stored` series with heads of 300
// samples: the resident set before, and its high-water mark during each.
void MemoryRow(int stored) {
  Rig rig(64);
  rig.Ingest(stored, 300, false, rig.from);
  malloc_trim(0);
  const long before = RssKiB();
  const long ingest = PeakDuring([&] { rig.Ingest(1'000, 1, false, rig.from + 300 * kStep); });
  const long pass = PeakDuring([&] {
    metrics::Maintained counts;
    Must(!rig.m->Maintain(Context(), counts), "maintain");
    Must(counts.sealed == 64, "a pass of 64 series");
  });
  std::printf("%14d %14.1f %18.1f %18.1f\n", stored, before / 1024.0, ingest / 1024.0, pass / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("qh_metrics_maintain_bench");
  // Memory first, in a process that has not yet held anything larger.
  std::printf("resident memory (MiB): before, and at its peak during one call\n%14s %14s %18s %18s\n",
              "series stored", "RSS before", "ingest of 1,000", "maintenance pass");
  for (int stored : {1'000, 10'000, 30'000}) MemoryRow(stored);
  bench_medians::Reporter r("samples/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians of %d repetitions, %d series, synchronous FULL\n%-8s %-10s %14s %18s %8s\n", kRepetitions,
              kSeries, "pass", "series", "samples/s", "bare samples/s", "ratio");
  for (const char* pass : {"BM_Seal", "BM_Merge"})
    for (int irregular : {0, 1}) {
      const std::string key = std::string(pass) + "/" + std::to_string(irregular);
      std::printf("%-8s %-10s %14.0f %18.0f %8.3f\n", pass + 3, irregular ? "irregular" : "regular", r.Median(key),
                  r.Median(key, "bare samples/s"), r.Median(key, "ratio"));
    }
  std::printf("\nbytes per sealed sample on disk (pages of groups, payloads, clocks): regular %.3f, irregular %.3f\n",
              g_bytes_per_sample[0], g_bytes_per_sample[1]);
  std::printf("%-10s %10s %10s %10s %14s\n", "by table", "groups", "payloads", "clocks", "clock bodies");
  for (int irregular : {0, 1}) {
    const double* by = g_bytes_by_table[irregular];
    std::printf("%-10s %10.3f %10.3f %10.3f %14.3f\n", irregular ? "irregular" : "regular", by[0], by[1], by[2], by[3]);
  }
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024.0);
  std::filesystem::remove_all(g_dir);
  return 0;
}
