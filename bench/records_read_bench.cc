// The records engine's read side against its baselines, over one generated
// store of 1,000,000 records in 20 streams (most sealed, the newest waiting
// in head rows):
//
// - Search for a rare word over every record, page after page, beside
//   `bare`: `zstd -dc | grep -F` over the same records kept as zstd -3 JSON
//   lines (and `grep -iF`, which is case-insensitive like the search).
//   "speed" is bare's time over the search's (goal at least 0.5).
// - One trace id: the sources read (sealed blocks and head rows) against all
//   of them, and the page's time against the full search's (goal under
//   1/20, with at most 5% of the blocks read).
// - The newest 100 records of one stream beside `bare`: a plain SQLite table
//   of the same records as JSON lines indexed by (stream, time). "ratio" is
//   the page's time over bare's (goal at most 5).
// - Follow: 100 followers polling once a (simulated) second a stream that
//   seals once a minute: the cache's hit rate (goal at least 95%) and the
//   followers' CPU time per second (goal under 5% of a core).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "medians.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/records.h"
#include "quernhold/records/state.h"
#include "quernhold/store.h"

namespace quernhold::records {
namespace {

using bench_medians::Must;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000000;
constexpr int kStreams = 20;
constexpr int kWaiting = 15000;  // the newest records, left in head rows
constexpr int kHeadBatch = 250;  // records of one stream a head row
constexpr const char* kRare = "xylophone";

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The counter "s": seconds an iteration (the manual time where a case
// keeps one).
void PerIteration(benchmark::State& state) {
  state.counters["s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Record i of the generated store, deterministic in i: a web service's
// request lines, spread over the 12 hours before start, four records of
// four streams a trace, a rare word in one record of 50,000.
struct Generator {
  Time start;
  static constexpr std::int64_t kStep = 43'200'000;  // 12 h over a million records

  TraceID TraceOf(int i) const {
    std::mt19937_64 rng(static_cast<std::uint64_t>(i / 4) * 7919 + 1);
    TraceID t;
    for (auto& b : t) b = static_cast<std::uint8_t>(rng());
    return t;
  }

  Record& Make(testing::OwnedRecords& o, int i, std::string& json) const {
    static const char* names[] = {"http.request", "http.request", "http.request", "db.query", "job.done"};
    static const char* paths[] = {"/api/v1/users", "/api/v1/orders", "/api/v1/cart", "/healthz", "/login",
                                  "/static/app.js"};
    static const char* words[] = {"handled", "served", "completed", "answered", "processed"};
    std::mt19937_64 rng(static_cast<std::uint64_t>(i) * 104729 + 3);
    const std::int64_t at = UnixNanos(start) - std::int64_t{12} * 3600 * 1'000'000'000 + i * kStep;
    Record& r = o.Add(at, names[rng() % 5]);
    r.Stream = o.Text(Sprintf("svc%02d", i % kStreams));
    const int level = rng() % 100 < 90 ? 0 : rng() % 3 ? 4 : 8;
    r.Level = level;
    const char* path = paths[rng() % 6];
    const std::uint64_t user = rng() % 5000, ms = rng() % 900;
    std::string body = Sprintf("GET %s %s in %d ms for user%d", path, words[rng() % 5], ms, user);
    if (i % 50000 == 777) body += std::string(" after a ") + kRare + " note";
    if (level == 8) body += ": upstream timed out";
    r.Body = o.Text(body);
    r.TraceID = TraceOf(i);
    for (auto& b : r.SpanID) b = static_cast<std::uint8_t>(rng());
    const std::string region = rng() % 2 ? "\"eu\"" : "\"us\"";
    r.Context = o.Fields({{"region", region}});
    const std::string request = Sprintf("\"req-%016x\"", rng());
    r.Attrs = o.Fields({{"method", "\"GET\""},
                        {"path", Sprintf("\"%s\"", path)},
                        {"status", std::to_string(rng() % 20 ? 200 : 500)},
                        {"duration_ms", std::to_string(ms)},
                        {"user", Sprintf("\"user%d\"", user)},
                        {"request_id", request}});
    json = Sprintf("{\"time\":\"%s\",\"stream\":\"%s\",\"name\":\"%s\",\"level\":%d,\"msg\":\"%s\",\"trace_id\":\"%s\","
                   "\"span_id\":\"%s\",\"region\":%s",
                   r.At.RFC3339Nano(), r.Stream, r.Name, level, body, Hex(r.TraceID), Hex(r.SpanID), region);
    for (const Field& f : r.Attrs) json += Sprintf(",\"%s\":%s", f.Key, f.Value);
    json += "}\n";
    return r;
  }
};

// The generated store, its JSON lines under zstd -3, and the bare table.
struct Data {
  std::string dir;
  Generator gen;
  std::unique_ptr<::quernhold::Store> store;
  std::shared_ptr<Store> rec;
  std::int64_t blocks = 0, head_rows = 0;
  sqlite3* bare = nullptr;
  sqlite3_stmt* newest = nullptr;

  bool kept = false;  // a generated store of an earlier run, kept for profiling

  Data() {
    // QH_RECORDS_READ_DIR keeps the generated store (and reuses it when
    // complete), so that profiles of a read need not generate it again.
    const char* keep = std::getenv("QH_RECORDS_READ_DIR");
    kept = keep && *keep;
    dir = kept ? keep : bench_medians::TempDir("qh_records_read");
    if (std::FILE* done = kept ? std::fopen((dir + "/generated").c_str(), "r") : nullptr) {
      long long start = 0;
      Must(std::fscanf(done, "%lld", &start) == 1, "generated");
      std::fclose(done);
      gen.start = Time::UnixNano(start);
      Must(sqlite3_open((dir + "/bare.db").c_str(), &bare) == SQLITE_OK, "bare open");
      Finish();
      Open({});
      return;
    }
    (void)std::system(("mkdir -p " + dir).c_str());
    gen.start = SystemNow();
    const auto t0 = Clock::now();
    FILE* lines = popen(("zstd -3 -q -o " + dir + "/records.jsonl.zst").c_str(), "w");
    Must(lines != nullptr, "zstd");
    Must(sqlite3_open((dir + "/bare.db").c_str(), &bare) == SQLITE_OK, "bare open");
    sqlite3_exec(bare, "pragma journal_mode = wal; create table records (stream text not null, at integer not null, "
                       "line text not null); create index records_by_time on records (stream, at)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    Must(sqlite3_prepare_v2(bare, "insert into records values (?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");

    // Sealed: every record but the newest, appended a stream's batch at a
    // time and sealed at once; then the newest into head rows.
    Open({.SealAge = std::chrono::nanoseconds(1)});
    std::vector<std::vector<int>> pending(kStreams);
    auto flush = [&](int stream) {
      testing::OwnedRecords o;
      std::string json;
      Must(sqlite3_exec(bare, "begin", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
      for (int i : pending[stream]) {
        Record& r = gen.Make(o, i, json);
        Must(std::fwrite(json.data(), 1, json.size(), lines) == json.size(), "write lines");
        json.pop_back();
        sqlite3_bind_text(ins, 1, r.Stream.data(), static_cast<int>(r.Stream.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 2, UnixNanos(r.At));
        sqlite3_bind_text(ins, 3, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
        Must(sqlite3_step(ins) == SQLITE_DONE, "insert");
        sqlite3_reset(ins);
      }
      Must(sqlite3_exec(bare, "commit", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
      Error err = rec->Append(Context(), o.records);
      Must(!err, err.Text());
      pending[stream].clear();
    };
    for (int i = 0; i < kRecords; ++i) {
      if (i == kRecords - kWaiting) {
        for (int s = 0; s < kStreams; ++s) flush(s);
        Must(!rec->Maintain(Context()), "seal");
        Close();
        Open({});
      }
      const int s = i % kStreams;
      pending[s].push_back(i);
      if (pending[s].size() == static_cast<std::size_t>(i < kRecords - kWaiting ? 4096 : kHeadBatch)) flush(s);
    }
    for (int s = 0; s < kStreams; ++s)
      if (!pending[s].empty()) flush(s);
    sqlite3_finalize(ins);
    Must(pclose(lines) == 0, "zstd");
    Finish();
    std::fprintf(stderr, "generated %d records in %.1f s: %lld blocks, %lld head rows, %lld segments\n", kRecords,
                 Seconds(t0), static_cast<long long>(blocks), static_cast<long long>(head_rows),
                 static_cast<long long>(CountIn("select count(*) from segments")));
    if (std::FILE* done = kept ? std::fopen((dir + "/generated").c_str(), "w") : nullptr) {
      std::fprintf(done, "%lld\n", static_cast<long long>(UnixNanos(gen.start)));
      std::fclose(done);
    }
  }
  ~Data() {
    sqlite3_finalize(newest);
    sqlite3_close(bare);
    Close();
    if (!kept) (void)std::system(("rm -rf " + dir).c_str());
  }
  void Finish() {
    Must(sqlite3_prepare_v2(bare, "select line from records where stream = ? order by at desc limit 100", -1, &newest,
                            nullptr) == SQLITE_OK,
         "prepare newest");
    blocks = CountIn("select count(*) from blocks");
    head_rows = CountIn("select count(*) from heads");
  }
  void Open(Options opts) {
    auto s = ::quernhold::Open(Context(), dir, {.Manual = true});
    Must(s.has_value(), "open store");
    store = std::move(*s);
    auto r = records::Open(Context(), *store, opts);
    Must(r.has_value(), "open records");
    rec = *r;
  }
  void Close() {
    if (store) Must(!store->Close(Context()), "close");
    rec.reset();
    store.reset();
  }
  std::int64_t CountIn(const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/records.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
};

Data& TheData() {
  static Data d;
  return d;
}

// Every match of q, page after page: the records found.
std::size_t ScanAll(Store& rec, Query q) {
  std::size_t n = 0;
  while (true) {
    auto page = rec.Scan(Context(), q);
    Must(page.has_value(), page ? "" : page.error().Text());
    n += page->Records.size();
    if (!page->More) return n;
    q = page->Next;
  }
}

std::size_t Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  Must(p != nullptr, "popen");
  char buf[65536];
  std::size_t lines = 0, n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  Must(pclose(p) == 0, cmd);
  return lines;
}

void BM_Search(benchmark::State& state) {
  Data& d = TheData();
  std::size_t found = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    found = ScanAll(*d.rec, {.Search = kRare});
    state.SetIterationTime(Seconds(t0));
  }
  Must(found == kRecords / 50000, "the rare word's records");
  PerIteration(state);
}

void BM_SearchBare(benchmark::State& state) {
  Data& d = TheData();
  const std::string cmd = std::string("zstd -dc ") + d.dir + "/records.jsonl.zst | grep " +
                          (state.range(0) ? "-iF " : "-F ") + kRare;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    found = Shell(cmd);
    state.SetIterationTime(Seconds(t0));
  }
  Must(found == kRecords / 50000, "grep's lines");
  PerIteration(state);
}

void BM_Trace(benchmark::State& state) {
  Data& d = TheData();
  const TraceID trace = d.gen.TraceOf(500002);
  std::uint64_t read = 0;
  for (auto _ : state) {
    const std::uint64_t before = d.rec->Stats().ReadBlocks;
    const auto t0 = Clock::now();
    const std::size_t found = ScanAll(*d.rec, {.TraceID = trace});
    state.SetIterationTime(Seconds(t0));
    read = d.rec->Stats().ReadBlocks - before;
    Must(found == 4, "the trace's records");
  }
  PerIteration(state);
  state.counters["sources read"] = static_cast<double>(read);
}

void BM_Newest(benchmark::State& state) {
  Data& d = TheData();
  const Query q{.Streams = std::vector<std::string>{"svc07"}, .Newest = true, .Limit = 100};
  const std::uint64_t before = d.rec->Stats().ReadBlocks;
  for (auto _ : state) {
    auto page = d.rec->Scan(Context(), q);
    Must(page && page->Records.size() == 100, "newest page");
    benchmark::DoNotOptimize(page->Records.data());
  }
  PerIteration(state);
  state.counters["sources read"] =
      static_cast<double>(d.rec->Stats().ReadBlocks - before) / static_cast<double>(state.iterations());
}

void BM_NewestBare(benchmark::State& state) {
  Data& d = TheData();
  std::vector<std::string> lines;
  for (auto _ : state) {
    lines.clear();
    sqlite3_bind_text(d.newest, 1, "svc07", 5, SQLITE_STATIC);
    while (sqlite3_step(d.newest) == SQLITE_ROW)
      lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(d.newest, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(d.newest, 0)));
    sqlite3_reset(d.newest);
    Must(lines.size() == 100, "bare newest");
  }
  PerIteration(state);
}

// 100 followers polling once a second, on a store of its own whose stream
// gets 20 records a second and seals once a minute; simulated time.
void BM_Follow(benchmark::State& state) {
  constexpr int kFollowers = 100, kMinutes = 20, kPerSecond = 20;
  double cpu = 0, hit_rate = 0;
  for (auto _ : state) {
    const std::string dir = bench_medians::TempDir("qh_records_follow");
    SettableClock clock(SystemNow());
    auto store = ::quernhold::Open(Context(), dir, {.Manual = true, .Clock = clock.AsClock()});
    Must(store.has_value(), "open store");
    auto rec = Open(Context(), **store, {.SealAge = std::chrono::minutes(1)});
    Must(rec.has_value(), "open records");
    Generator gen{clock.Now()};
    std::vector<Cursor> cursors(kFollowers);
    std::string json;
    std::size_t read = 0;
    const detail::FollowCache& cache = (*rec)->state()->cache;
    const std::uint64_t hits0 = cache.hits(), misses0 = cache.misses();
    double spent = 0;
    int i = 0;
    for (int second = 0; second < kMinutes * 60; ++second) {
      testing::OwnedRecords o;
      for (int k = 0; k < kPerSecond; ++k) {
        Record& r = gen.Make(o, i++, json);
        r.At = clock.Now();
        r.Stream = "app";
      }
      Must(!(*rec)->Append(Context(), o.records), "append");
      if (second % 60 == 59) Must(!(*rec)->Maintain(Context()), "seal");
      const double c0 = CpuSeconds();
      for (Cursor& c : cursors) {
        auto f = (*rec)->Follow(Context(), c, 0);
        Must(f.has_value(), f ? "" : f.error().Text());
        read += f->Records.size();
        c = f->Next;
      }
      spent += CpuSeconds() - c0;
      clock.Advance(std::chrono::seconds(1));
    }
    const double gets = static_cast<double>(cache.hits() - hits0 + cache.misses() - misses0);
    hit_rate = gets > 0 ? static_cast<double>(cache.hits() - hits0) / gets : 0;
    cpu = spent / (kMinutes * 60.0);
    // A poll takes at most 1000 records: what the last seal left behind.
    for (Cursor& c : cursors)
      for (bool more = true; more;) {
        auto f = (*rec)->Follow(Context(), c, 0);
        Must(f.has_value(), "drain");
        read += f->Records.size();
        more = !f->Records.empty();
        c = f->Next;
      }
    Must(read == static_cast<std::size_t>(kFollowers) * (kMinutes - 0) * 60 * kPerSecond, "followed records");
    Must(!(*store)->Close(Context()), "close");
    (void)std::system(("rm -rf " + dir).c_str());
    state.SetIterationTime(spent);
  }
  PerIteration(state);
  state.counters["cpu share"] = cpu;
  state.counters["hit rate"] = hit_rate;
}

BENCHMARK(BM_Search)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_SearchBare)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_Trace)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20)->Repetitions(7);
BENCHMARK(BM_Newest)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(7);
BENCHMARK(BM_NewestBare)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(7);
BENCHMARK(BM_Follow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace
}  // namespace quernhold::records

int main(int argc, char** argv) {
  using quernhold::records::TheData;
  bench_medians::Reporter r("s");
  TheData();
  bench_medians::Run(argc, argv, r);
  const auto& d = TheData();
  const double search = r.Median("BM_Search"), grep = r.Median("BM_SearchBare/0"), grep_i = r.Median("BM_SearchBare/1");
  std::printf("\nSearch for a rare word over %d records (%lld blocks, %lld head rows), medians\n%12s %14s %14s %9s %9s\n",
              quernhold::records::kRecords, static_cast<long long>(d.blocks), static_cast<long long>(d.head_rows),
              "search s", "zstd|grep -F", "zstd|grep -iF", "speed -F", "speed -iF");
  std::printf("%12.3f %14.3f %14.3f %9.2f %9.2f\n", search, grep, grep_i, search > 0 ? grep / search : 0,
              search > 0 ? grep_i / search : 0);
  const double trace = r.Median("BM_Trace"), sources = r.Median("BM_Trace", "sources read");
  const double blocks_read = sources - static_cast<double>(d.head_rows);
  std::printf("\nOne trace id, medians\n%12s %14s %14s %14s %16s\n", "page ms", "of search", "sources read",
              "blocks read", "of all blocks");
  std::printf("%12.3f %14.4f %14.0f %14.0f %15.2f%%\n", trace * 1e3, search > 0 ? trace / search : 0, sources,
              blocks_read, 100.0 * blocks_read / static_cast<double>(d.blocks));
  const double newest = r.Median("BM_Newest"), bare = r.Median("BM_NewestBare");
  std::printf("\nNewest 100 records of one stream, medians\n%12s %12s %7s %14s\n%12.1f %12.1f %7.2f %14.1f\n", "scan us",
              "bare us", "ratio", "sources read", newest * 1e6, bare * 1e6, bare > 0 ? newest / bare : 0,
              r.Median("BM_Newest", "sources read"));
  std::printf("\nFollow: 100 followers polling once a second, a seal a minute, medians\n%12s %14s\n%11.2f%% %13.3f%%\n",
              "hit rate", "CPU of a core", 100 * r.Median("BM_Follow", "hit rate"),
              100 * r.Median("BM_Follow", "cpu share"));
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024.0);
  return 0;
}
