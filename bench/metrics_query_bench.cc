// The metrics engine's queries on a store of 10,000 counter series x one day
// at 15 s (57.6 M samples) after maintenance, generated once and kept under
// $QH_BENCH_DIR (default /tmp) in "qh_metrics_query_v1":
//
//   read      Read of one series over the day (latency), beside the bare
//             SQLite point reads of the same rows (its group row, its payload
//             rows, its head).
//   aggregate sum and increase by 5-minute buckets over every series and the
//             day, and sum by 1-hour buckets (blocks answered from their
//             summaries): samples/s, beside the codec's own decode rate on one
//             core (Codec::Decode of the same series' samples in 240-sample
//             blocks), with the share of blocks answered from summaries.
//   match     label matching over 100,000 series (a second generated store)
//             with one_of, none_of and prefix conditions (latency), beside a
//             bare SQLite statement that finds the same series.
//   add       Counter::Add at 1 and 8 threads (ns/op), beside a bare relaxed
//             fetch_add on one atomic word.
// After the benchmarks: the peak memory of each query (the rise of the
// resident set's high-water mark) beside the memory the query reserves
// from the store's budget for its limits.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "medians.h"
#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/codec/codec.h"
#include "quernhold/metrics/group_rows.h"
#include "quernhold/metrics/matching.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/query_budget.h"
#include "quernhold/metrics/state.h"
#include "quernhold/store.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace qm = quernhold::metrics;
using namespace std::chrono_literals;

// Every benchmark runs this many times, and main prints the median of those runs through the
// reporter.
constexpr int kRepetitions = 5;
// Series in the day store; Aggregate expects one result per series and counts kSeries × kPerDay
// samples per iteration.
constexpr int kSeries = 10'000;
// One day at kStep: 86,400,000 ms / 15,000 ms = 5,760 samples, so the day store holds 10,000 ×
// 5,760 = 57.6 M samples.
constexpr int kPerDay = 5'760;
constexpr std::int64_t kStep = 15'000;
constexpr std::int64_t kNow = 1'700'000'000'000;
// One day before kNow; Day's last sample is at kDay0 + 5,759 × 15,000 = kNow − 15,000.
constexpr std::int64_t kDay0 = kNow - 86'400'000;
// Series in the matching store, numbered 0..99,999, so every host name keeps five digits.
constexpr int kMatchSeries = 100'000;

// An unset or empty QH_BENCH_DIR both fall back to /tmp.
std::string Root() {
  const char* root = getenv("QH_BENCH_DIR");
  return std::string(root && *root ? root : "/tmp");
}

// Zero-padded to five digits, so names sort as their numbers do: 4,242 becomes h04242, and the
// prefix h012 covers exactly h01200..h01299, the range the bare statement takes as v.value>='h012'
// and <'h013'.
std::string HostName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "h%05d", i);
  return buf;
}

// A counter's day: requests counted in hundredths, now and then restarted.
std::vector<metrics::Sample> Day(int series) {
  // Seeded by series number, so a regenerated store gets the same samples; series 0 gets seed 1.
  std::mt19937_64 rng(static_cast<std::uint64_t>(series) * 7919 + 1);
  std::vector<metrics::Sample> out;
  out.reserve(kPerDay);
  // The starting value is between 0 and 999.99.
  double v = static_cast<double>(rng() % 100'000) / 100;
  for (int i = 0; i < kPerDay; ++i) {
    // Each step adds 0 to 19.99 and rounds to hundredths, so the value only falls at a reset.
    v = std::round((v + static_cast<double>(rng() % 2'000) / 100) * 100) / 100;
    // A reset has a chance of 1 in 20,000 per sample, about 0.29 per series-day (5,760 / 20,000).
    if (rng() % 20'000 == 0) v = 0;
    out.push_back({kDay0 + i * kStep, v});
  }
  return out;
}

// Store-wide query limits given to both stores and to the budget BM_Match builds; MemoryTable fits
// its own limits to each query's plan instead.
const metrics::Limits kLimits{.Series = 100'000,
                              .Blocks = 1 << 20,
                              .PayloadBytes = std::int64_t{1} << 30,
                              .DecodedSamples = std::int64_t{1} << 27,
                              .OutputSamples = std::int64_t{1} << 24};

// Opens a store in manual mode on a settable clock fixed at kNow, then the metrics engine over it;
// both instances in this file are function statics, so they stay open until the process exits.
struct Opened {
  SettableClock clock{Time::UnixMilli(kNow)};
  std::unique_ptr<Store> store;
  std::shared_ptr<metrics::Store> m;

  // MaxSeries lets the match store hold all 100,000 series, and MaxBatchSamples of 4 M covers one
  // DayStore batch of 500 × 5,760 = 2,880,000 samples.
  explicit Opened(const std::string& dir) {
    auto st = Open(Context(), dir, {.Manual = true, .Clock = clock.AsClock()});
    Must(st.has_value(), "open store");
    store = std::move(*st);
    auto opened = metrics::Open(Context(), *store,
                                {.MaxSeries = kMatchSeries,
                                 .MaxHeadSamples = 10'000,
                                 .MaxHeadBytes = 1 << 20,
                                 .MaxBatchSamples = 4'000'000,
                                 .MaxBatchBytes = 512 << 20,
                                 .MaintenanceSeries = 1'000,
                                 .SnapshotTimeout = 600s,
                                 .Limits = kLimits});
    // opened.error() is read only when there is no value.
    Must(opened.has_value(), opened ? "" : opened.error().Text());
    m = *opened;
  }
  // The engine is released before the store under it is closed.
  ~Opened() {
    m.reset();
    Must(!store->Close(Context()), "close");
  }
};

// The day store, generated once.
std::string DayStore() {
  // The store is kept between runs; the "complete" marker is written only after generation ends,
  // so a half-generated directory has no marker and is wiped and rebuilt here.
  const std::string dir = Root() + "/qh_metrics_query_v1";
  if (std::filesystem::exists(dir + "/complete")) return dir;
  std::filesystem::remove_all(dir);
  std::fprintf(stderr, "generating %s ...\n", dir.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  {
    Opened o(dir);
    // Twenty batches of 500 series; after each, passes run until one seals nothing, so each
    // batch's heads are sealed before the next batch is ingested.
    for (int first = 0; first < kSeries; first += 500) {
      std::vector<metrics::Batch> batches;
      for (int i = first; i < first + 500; ++i)
        batches.push_back({{"requests_total", "counter", {{"host", HostName(i)}, {"job", "bench"}}}, Day(i)});
      Error err = o.m->Ingest(Context(), batches);
      Must(!err, err.Text());
      for (;;) {
        metrics::Maintained counts;
        Must(!o.m->Maintain(Context(), counts), "maintain");
        if (counts.sealed == 0) break;
      }
    }
  }
  // Written after the Opened scope has closed the store, so the marker stands for a closed, fully
  // maintained store.
  std::ofstream(dir + "/complete") << "done\n";
  std::fprintf(stderr, "generated in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return dir;
}

// The matching store: 100,000 series of one sample, host h00000..h99999, ten
// zones and a hundred apps.
std::string MatchStore() {
  // Built like DayStore but never maintained: each series keeps its one sample, at kNow − 1000, in
  // its head.
  const std::string dir = Root() + "/qh_metrics_match_v1";
  if (std::filesystem::exists(dir + "/complete")) return dir;
  std::filesystem::remove_all(dir);
  {
    Opened o(dir);
    for (int first = 0; first < kMatchSeries; first += 10'000) {
      std::vector<metrics::Batch> batches;
      // zone i % 10 and app i % 100 give 10,000 series per zone and 1,000 per app.
      for (int i = first; i < first + 10'000; ++i)
        batches.push_back({{"up",
                            "gauge",
                            {{"host", HostName(i)},
                             {"zone", "z" + std::to_string(i % 10)},
                             {"app", "app" + std::to_string(i % 100)}}},
                           {{kNow - 1000, 1}}});
      Error err = o.m->Ingest(Context(), batches);
      Must(!err, err.Text());
    }
  }
  std::ofstream(dir + "/complete") << "done\n";
  return dir;
}

// Generates the day store if needed and opens it on first use; every later caller shares that one
// instance.
Opened& DayOpen() {
  static Opened o(DayStore());
  return o;
}
// The same single shared instance for the matching store.
Opened& Match() {
  static Opened o(MatchStore());
  return o;
}

// Mean microseconds per iteration, stored as "us", the counter main's reporter takes by default.
void Micros(benchmark::State& state, double seconds) {
  state.counters["us"] = seconds * 1e6 / static_cast<double>(state.iterations());
}

// Only the time spent inside f is summed, so setup outside f stays out of the "us" counter.
template <class F>
void Latency(benchmark::State& state, F&& f) {
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Micros(state, seconds);
}

// --- read of one series ---------------------------------------------------

const metrics::Range kOne{.Name = "requests_total", .Labels = {{"host", "h04242"}}, .From = kDay0, .To = kNow};

// Reads host h04242 over the whole day through the engine; the check after the loop requires the
// last read to return all 5,760 samples.
void BM_ReadOne(benchmark::State& state) {
  Opened& o = DayOpen();
  std::size_t samples = 0;
  Latency(state, [&] {
    auto got = o.m->Read(Context(), kOne);
    Must(got && got->size() == 1, "read one");
    samples = (*got)[0].Samples.size();
  });
  Must(samples == kPerDay, "a whole day");
}

// The same rows by bare SQLite point reads: the series' group rows, each
// payload of its blocks, its head.
void BM_BareReadOne(benchmark::State& state) {
  // Setup runs inside the engine's read transaction: it finds the series id through the
  // host=h04242 posting, opens its first group and keeps the nonzero payload ids of its blocks for
  // the timed loop.
  Opened& o = DayOpen();
  qm::detail::State& s = *o.m->state();
  std::int64_t id = 0;
  std::vector<std::int64_t> payloads;
  Error err = s.file().ViewPrepared(Context(), [&](internal::sqlite::Reader& r) -> Error {
    auto rows = r.QueryContext(Context(), "select s.id from series s join postings p on p.series_id=s.id join "
                                          "label_values v on v.id=p.label_id where v.name='host' and v.value='h04242'");
    // Scan returns an Error, so !Scan(id) means the id was read.
    Must(rows.has_value() && rows->Next() && !rows->Scan(id), "the series");
    (void)rows->Close();
    // Only the first group's blocks give payload ids, while the timed loop reads every group row
    // of the series.
    auto row = qm::firstGroup(Context(), r, id);
    Must(row && *row, "its group");
    auto g = qm::openGroup(Context(), r, id, **row, *s.metadata);
    Must(g.has_value(), "open its group");
    for (const qm::storedBlock& b : g->blocks)
      if (b.payload) payloads.push_back(b.payload);
    return {};
  });
  Must(!err, "bare setup");
  sqlite3* db = nullptr;
  // A separate read-only SQLite connection, so the timed reads go through no engine code.
  Must(sqlite3_open_v2((DayStore() + "/metrics.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
  sqlite3_stmt *group, *payload, *head;
  sqlite3_prepare_v2(db, "select start_ts,end_ts,directory,clock_id from groups where series_id=?", -1, &group, nullptr);
  sqlite3_prepare_v2(db, "select body from payloads where id=?", -1, &payload, nullptr);
  sqlite3_prepare_v2(db, "select head_count,head_start,head_end,tail from series_state where series_id=?", -1, &head,
                     nullptr);
  std::size_t bytes = 0;
  Latency(state, [&] {
    // One explicit transaction per iteration, so the group, payload and head reads share one
    // snapshot and one begin and commit.
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(group, 1, id);
    while (sqlite3_step(group) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(group, 2));
    sqlite3_reset(group);
    for (std::int64_t p : payloads) {
      sqlite3_bind_int64(payload, 1, p);
      if (sqlite3_step(payload) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(payload, 0));
      sqlite3_reset(payload);
    }
    sqlite3_bind_int64(head, 1, id);
    if (sqlite3_step(head) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(head, 3));
    sqlite3_reset(head);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  });
  // Keeps the byte total live, so the timed reads cannot be dropped.
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(group);
  sqlite3_finalize(payload);
  sqlite3_finalize(head);
  sqlite3_close(db);
}

// --- aggregates -------------------------------------------------------------

metrics::AggregateRange Everything(const char* op, Duration width) {
  // No labels, so the range takes every requests_total series over the whole day, bucketed by
  // width.
  return {.Range = {.Name = "requests_total", .From = kDay0, .To = kNow}, .Width = width, .Op = op};
}

// Explains the query once before timing; the plan gives the share of blocks answered from
// summaries (Summarized / Blocks). Each iteration counts all 57.6 M samples of the day, whether
// decoded or not.
void Aggregate(benchmark::State& state, const char* op, Duration width) {
  Opened& o = DayOpen();
  const auto a = Everything(op, width);
  auto plan = o.m->ExplainAggregate(Context(), a);
  // A plan that stops would end at a limit, and the rate would count samples never reached.
  Must(plan && !plan->Stops, "a plan that runs to the end");
  double samples = 0;
  for (auto _ : state) {
    auto got = o.m->Aggregate(Context(), a);
    // One result per series: 10,000.
    Must(got && got->size() == kSeries, got ? "every series" : got.error().Text());
    samples += static_cast<double>(kSeries) * kPerDay;
  }
  // kIsRate divides the summed samples by the benchmark's measured time.
  state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["summarized"] = static_cast<double>(plan->Summarized) / static_cast<double>(plan->Blocks);
}

void BM_SumBy5Minutes(benchmark::State& state) { Aggregate(state, "sum", 5min); }
void BM_IncreaseBy5Minutes(benchmark::State& state) { Aggregate(state, "increase", 5min); }
void BM_SumByHour(benchmark::State& state) { Aggregate(state, "sum", 1h); }

// The codec's own decode rate on the same samples: 100 series' days in
// blocks of 240, each block decoded and every sample touched.
void BM_CodecDecode(benchmark::State& state) {
  // Encodes the days of series 0, 97, ..., 9,603 once, cut into blocks of codec::kMaxSamples; each
  // iteration decodes the next block in turn.
  auto codec = std::move(*codec::Codec::New());
  std::vector<codec::Encoded> blocks;
  for (int series = 0; series < 100; ++series) {
    const auto day = Day(series * 97);
    // Each subspan stays inside the day only while i + kMaxSamples ≤ 5,760; with the 240 of the
    // header a day is 24 blocks, 2,400 blocks in all.
    for (int i = 0; i < kPerDay; i += codec::kMaxSamples)
      blocks.push_back(*codec->Encode(std::span(day).subspan(i, codec::kMaxSamples)));
  }
  double samples = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& e = blocks[i++ % blocks.size()];
    auto it = codec->Decode(e.head, e.body);
    std::uint64_t seen = 0;
    while (it->Next()) {
      const codec::Sample s = it->Current();
      std::uint64_t bits;
      // memcpy reads the double's bits, and the XOR with the timestamp makes every decoded value
      // and time feed the result.
      std::memcpy(&bits, &s.Value, 8);
      seen += bits ^ static_cast<std::uint64_t>(s.At);
    }
    benchmark::DoNotOptimize(seen);
    // The block's sample count, added to the rate's total.
    samples += e.head.Count;
  }
  state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
}

// --- label matching ---------------------------------------------------------

struct MatchCase {
  // The name printed for the case in the results.
  const char* what;
  metrics::Range range;
  const char* bare;  // a statement that counts the same series
  // The series count both the engine and the bare statement must return.
  std::int64_t want;
};

// n names from `from` in steps of step: Hosts(7, 100, 997) gives h00007, h01004, ..., h98710 (7 +
// 99 × 997), all below 100,000, so all 100 exist.
std::vector<std::string> Hosts(int from, int n, int step) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(HostName(from + i * step));
  return out;
}

// Built once; the vector's order is the DenseRange index that BM_Match, BM_BareMatch and main's
// "/i" keys use.
const std::vector<MatchCase>& MatchCases() {
  static const std::vector<MatchCase> cases = [] {
    std::string in;
    // Builds the quoted list 'h00007','h01004',... for the bare statement's IN clause.
    for (const std::string& h : Hosts(7, 100, 997)) in += (in.empty() ? "'" : ",'") + h + "'";
    std::vector<MatchCase> c;
    c.push_back({"one_of 100 hosts",
                 {.Name = "up", .Where = {{"host", metrics::OneOf(Hosts(7, 100, 997))}}},
                 nullptr,
                 100});
    // The bare statement is assembled at run time from the same hosts, and strdup gives c.bare
    // storage that outlives the temporary string.
    c.back().bare = strdup(("select count(*) from label_values v join postings p on p.label_id=v.id where "
                            "v.name='host' and v.value in (" + in + ")").c_str());
    // Excluding nine of the ten zones leaves z0, the series where i % 10 == 0: 10,000.
    c.push_back({"none_of 9 zones",
                 {.Name = "up", .Where = {{"zone", metrics::NoneOf({"z1", "z2", "z3", "z4", "z5", "z6", "z7", "z8", "z9"})}}},
                 "select count(*) from postings p where p.label_id=(select id from label_values where name='__name__' "
                 "and value='up') and not exists(select 1 from postings q join label_values v on v.id=q.label_id "
                 "where q.series_id=p.series_id and v.name='zone' and v.value in "
                 "('z1','z2','z3','z4','z5','z6','z7','z8','z9'))",
                 10'000});
    // h01200..h01299: 100 series.
    c.push_back({"prefix h012",
                 {.Name = "up", .Where = {{"host", metrics::Prefix("h012")}}},
                 "select count(*) from label_values v join postings p on p.label_id=v.id where v.name='host' and "
                 "v.value>='h012' and v.value<'h013'",
                 100});
    // No metric name, so only labels match: hosts h0xxxx are series 0..9,999, and apps app3 and
    // app4 (i % 100 of 3 or 4) hold 100 each of those, 200 in all.
    c.push_back({"prefix h0 and one_of app",
                 {.Where = {{"host", metrics::Prefix("h0")}, {"app", metrics::OneOf({"app3", "app4"})}}},
                 "select count(*) from label_values v join postings p on p.label_id=v.id where v.name='host' and "
                 "v.value>='h0' and v.value<'h1' and exists(select 1 from postings q join label_values w on "
                 "w.id=q.label_id where q.series_id=p.series_id and w.name='app' and w.value in ('app3','app4'))",
                 200});
    return c;
  }();
  return cases;
}

// Times only matching, inside a read transaction: keptLabels from the name and labels, checkWhere
// for the conditions, a budget from kLimits, then matchSeries; no samples are read.
void BM_Match(benchmark::State& state) {
  Opened& o = Match();
  const MatchCase& c = MatchCases()[static_cast<std::size_t>(state.range(0))];
  qm::detail::State& s = *o.m->state();
  Latency(state, [&] {
    // The matching step alone, inside a read transaction as a query runs it.
    Error err = s.file().ViewPrepared(Context(), [&](internal::sqlite::Reader& r) -> Error {
      auto labels = qm::keptLabels(c.range.Name, c.range.Labels);
      auto conditions = qm::checkWhere(c.range.Where, *labels);
      qm::queryBudget budget(kLimits);
      auto got = qm::matchSeries(Context(), r, *labels, budget, *conditions);
      Must(got && static_cast<std::int64_t>(got->size()) == c.want, got ? "the matched count" : got.error().Text());
      return {};
    });
    Must(!err, "match");
  });
}

// Opens the engine on the match store as BM_Match does, then times one prepared statement on a
// separate read-only connection, stepped once and reset per iteration.
void BM_BareMatch(benchmark::State& state) {
  const MatchCase& c = MatchCases()[static_cast<std::size_t>(state.range(0))];
  Match();
  sqlite3* db = nullptr;
  Must(sqlite3_open_v2((MatchStore() + "/metrics.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, c.bare, -1, &st, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  Latency(state, [&] {
    Must(sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == c.want, "the bare count");
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// --- instruments ------------------------------------------------------------

std::shared_ptr<metrics::Counter> g_counter;
// The single atomic every BM_BareAdd thread adds to, so at 8 threads all of them share one word.
std::atomic<std::uint64_t> g_word{0};

// Times 1,000 Adds per iteration; ns per Add = seconds × 1e9 / 1,000 / iterations, so 0.002 s over
// 1,000 iterations is 2 ns. kAvgThreads averages the threads' values, and all threads share
// g_counter, made in main before Run.
void BM_CounterAdd(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) g_counter->Add(1);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["ns"] = benchmark::Counter(seconds * 1e9 / 1000 / static_cast<double>(state.iterations()),
                                            benchmark::Counter::kAvgThreads);
}

void BM_BareAdd(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) g_word.fetch_add(1, std::memory_order_relaxed);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["ns"] = benchmark::Counter(seconds * 1e9 / 1000 / static_cast<double>(state.iterations()),
                                            benchmark::Counter::kAvgThreads);
}

// Each repetition runs for at least 0.5 s of iterations; the aggregate benchmarks below run one
// iteration each, since one covers 57.6 M samples.
BENCHMARK(BM_ReadOne)->MinTime(0.5)->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareReadOne)->MinTime(0.5)->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumBy5Minutes)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncreaseBy5Minutes)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumByHour)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecDecode)->MinTime(0.5)->Repetitions(kRepetitions);
// Runs the four match cases, named "/0" to "/3" as main expects.
BENCHMARK(BM_Match)->DenseRange(0, 3)->MinTime(0.5)->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareMatch)->DenseRange(0, 3)->MinTime(0.5)->Repetitions(kRepetitions)->Unit(benchmark::kMicrosecond);
// The names get "/threads:1" and "/threads:8", the keys main reads.
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(8)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_BareAdd)->Threads(1)->Threads(8)->MinTime(0.3)->Repetitions(kRepetitions);

// --- peak memory --------------------------------------------------------------

long StatusKiB(const char* field) {
  // The number after field in /proc/self/status, in kB, or 0 if the field is absent; stol skips
  // the spaces before it.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

// The rise of the resident high-water mark while f runs, in MiB; memory
// freed before is given back first, so that f's allocations show.
template <class F>
double PeakMiB(F&& f) {
  // malloc_trim hands freed heap back to the system, and writing 5 to clear_refs resets VmHWM to
  // the current resident size (Linux), so VmHWM afterwards is the peak while f ran; minus the RSS
  // before gives the rise.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKiB("VmRSS:");
  f();
  return static_cast<double>(StatusKiB("VmHWM:") - before) / 1024.0;
}

// The limits a query needs and nothing more, as a caller would set them.
metrics::Limits Fitted(std::int64_t series, std::int64_t blocks, std::int64_t bytes, std::int64_t samples,
                       std::int64_t output) {
  // Maps the plan's counts one to one onto the limit fields.
  return {.Series = series, .Blocks = blocks, .PayloadBytes = bytes, .DecodedSamples = samples, .OutputSamples = output};
}

// For each query: explain it, fit limits to the plan's series, blocks, bytes and decoded samples
// plus the expected output, take the aggregate or read reservation of those limits, run the query
// under them and print peak, reservation and peak / reservation.
void MemoryTable() {
  Opened& o = DayOpen();
  std::printf("\npeak memory of each query, limits fitted to it (MiB)\n%-28s %10s %12s %8s\n", "query", "peak",
              "reservation", "share");
  auto row = [&](const char* what, const metrics::Plan& plan, std::int64_t output, bool aggregate, auto&& run) {
    const metrics::Limits l = Fitted(plan.Series, plan.Blocks, plan.Bytes, plan.Decoded, output);
    const auto reserved = aggregate ? qm::aggregateReservation(l) : qm::readReservation(l);
    const double peak = PeakMiB([&] { run(l); });
    // 1,048,576 bytes to a MiB.
    const double budget = static_cast<double>(*reserved) / 1048576.0;
    std::printf("%-28s %10.1f %12.1f %8.3f\n", what, peak, budget, peak / budget);
  };
  {
    auto plan = o.m->ExplainRead(Context(), kOne);
    row("read one series, a day", *plan, kPerDay, false, [&](const metrics::Limits& l) {
      metrics::Range r = kOne;
      r.Limits = l;
      Must(o.m->Read(Context(), r).has_value(), "read within its limits");
    });
  }
  // 24 h / 5 min = 288 buckets and 24 h / 1 h = 24; the output limit is buckets × 10,000 series,
  // e.g. 2,880,000 for 5 minutes.
  for (auto [what, op, width, buckets] : {std::tuple{"sum by 5 min, all", "sum", Duration(5min), 288},
                                          std::tuple{"increase by 5 min, all", "increase", Duration(5min), 288},
                                          std::tuple{"sum by 1 h, all", "sum", Duration(1h), 24}}) {
    auto a = Everything(op, width);
    auto plan = o.m->ExplainAggregate(Context(), a);
    row(what, *plan, static_cast<std::int64_t>(buckets) * kSeries, true, [&](const metrics::Limits& l) {
      // a is captured by reference, so the query runs with the fitted limits set here.
      a.Range.Limits = l;
      auto got = o.m->Aggregate(Context(), a);
      Must(got.has_value(), got ? "" : got.error().Text());
    });
  }
  Opened& m = Match();
  for (const MatchCase& c : MatchCases()) {
    metrics::Range r = c.range;
    // From the one sample's time, so each matched series returns its single sample and the output
    // fits c.want.
    r.From = kNow - 1000;
    auto plan = m.m->ExplainRead(Context(), r);
    Must(plan.has_value(), "match plan");
    row(c.what, *plan, c.want, false, [&](const metrics::Limits& l) {
      r.Limits = l;
      auto got = m.m->Read(Context(), r);
      Must(got && static_cast<std::int64_t>(got->size()) == c.want,
           got ? std::string(c.what) + ": matched " + std::to_string(got->size()) : got.error().Text());
    });
  }
}

}  // namespace

// Both stores are generated before any benchmark runs, so generation time falls into no timing;
// the counter is made once on the day store.
int main(int argc, char** argv) {
  // QH_BENCH_NO_MEMORY=1 leaves the memory table out (a partial run).
  const char* no_memory = getenv("QH_BENCH_NO_MEMORY");
  // Any non-empty value whose first character isn't '0' leaves the table out.
  const bool filtered = no_memory && *no_memory && *no_memory != '0';
  DayStore();
  MatchStore();
  g_counter = *DayOpen().m->NewCounter("bench_adds");
  bench_medians::Reporter r("us");
  bench_medians::Run(argc, argv, r);
  // A zero or missing median in the divisor gives 0 instead of a division by zero.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };

  std::printf("\nmedians of %d repetitions; %d series x %d samples (%.1f M) after maintenance\n", kRepetitions, kSeries,
              kPerDay, kSeries * static_cast<double>(kPerDay) / 1e6);
  std::printf("\n%-34s %12s %12s %8s\n", "latency (us)", "engine", "bare", "ratio");
  std::printf("%-34s %12.1f %12.1f %8.2f\n", "read one series over the day", r.Median("BM_ReadOne"),
              r.Median("BM_BareReadOne"), ratio(r.Median("BM_ReadOne"), r.Median("BM_BareReadOne")));
  for (std::size_t i = 0; i < MatchCases().size(); ++i) {
    const std::string arg = "/" + std::to_string(i);
    std::printf("%-34s %12.1f %12.1f %8.2f\n", ("match: " + std::string(MatchCases()[i].what)).c_str(),
                r.Median("BM_Match" + arg), r.Median("BM_BareMatch" + arg),
                ratio(r.Median("BM_Match" + arg), r.Median("BM_BareMatch" + arg)));
  }
  // The codec's one-core rate is the reference every aggregate row is compared with.
  const double codec = r.Median("BM_CodecDecode", "samples/s");
  std::printf("\n%-34s %14s %14s %8s %12s\n", "aggregate (samples/s)", "engine", "codec decode", "ratio",
              "summarized");
  for (auto [what, key] : {std::pair{"sum by 5 minutes", "BM_SumBy5Minutes"},
                           std::pair{"increase by 5 minutes", "BM_IncreaseBy5Minutes"},
                           std::pair{"sum by 1 hour", "BM_SumByHour"}}) {
    const double rate = r.Median(key, "samples/s");
    // The summarized share is printed as a percentage.
    std::printf("%-34s %14.0f %14.0f %8.3f %11.1f%%\n", what, rate, codec, ratio(rate, codec),
                100 * r.Median(key, "summarized"));
  }
  std::printf("\n%-34s %12s %12s %8s\n", "Counter::Add (ns/op)", "engine", "bare", "ratio");
  for (const char* t : {"threads:1", "threads:8"}) {
    // Medians of the "ns" counter for the same thread count, engine and bare.
    const double e = r.Median(std::string("BM_CounterAdd/") + t, "ns"), b = r.Median(std::string("BM_BareAdd/") + t, "ns");
    std::printf("%-34s %12.2f %12.2f %8.2f\n", t, e, b, ratio(e, b));
  }
  // Read before MemoryTable runs, so it covers the benchmarks only.
  std::printf("\npeak memory of the run (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024.0);
  // Last, so its allocations do not raise the run's peak printed above.
  if (!filtered) MemoryTable();
}
