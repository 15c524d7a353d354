// What the guard on FTS5's query texts costs: full-text queries on a
// guarded connection beside the same queries on a bare SQLite connection
// ("bare") over the same file, the opening of a connection with and
// without the guard (which opens the private connection that keeps FTS5's
// state), and a row inserted into a table whose triggers keep an
// external-content FTS5 index, as SQLite's documentation shows it (each in
// one open transaction, so that only the statement's own work is timed;
// each run inserts the same 20,000 rows into a new file).
// The table prints each path's median time and its ratio to bare.
//
//   bench_sql_fts5 [--benchmark_repetitions=N]
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "medians.h"
#include "quernhold/internal/sqlite/fts5_guard.h"

namespace {

using bench_medians::Must;
namespace sqlite = quernhold::internal::sqlite;

std::string path;

std::string Word(int i) { return "w" + std::to_string(i); }

void Setup() {
  path = bench_medians::TempDir("bench_sql_fts5") + "/fts.db";
  sqlite3* db = nullptr;
  Must(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "open");
  Must(sqlite3_exec(db, "create virtual table docs using fts5(body); begin", nullptr, nullptr, nullptr) == SQLITE_OK,
       "create");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "insert into docs(body) values (?)", -1, &st, nullptr);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(0, 999);
  for (int d = 0; d < 20000; d++) {
    std::string body;
    for (int w = 0; w < 12; w++) body += Word(word(rng)) + " ";
    sqlite3_bind_text(st, 1, body.c_str(), -1, SQLITE_TRANSIENT);
    Must(sqlite3_step(st) == SQLITE_DONE, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Must(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  sqlite3_close(db);
}

sqlite3* Open(bool guarded) {
  sqlite3* db = nullptr;
  Must(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK, "open");
  if (guarded) Must(!sqlite::GuardFts5(db), "guard");
  return db;
}

std::string Query(int kind) {
  switch (kind) {
    case 0: return Word(1);
    case 1: {  // a chain of 200 NOTs
      std::string q = Word(1);
      for (int i = 2; i < 202; i++) q += " NOT " + Word(i);
      return q;
    }
    default: {  // 600 words ORed, a 5 kB text
      std::string q = Word(0);
      for (int i = 1; i < 600; i++) q += " OR " + Word(i);
      return q;
    }
  }
}

void BM_Match(benchmark::State& state, bool guarded) {
  sqlite3* db = Open(guarded);
  const std::string q = Query(static_cast<int>(state.range(0)));
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, "select count(*) from docs where docs match ?", -1, &st, nullptr) == SQLITE_OK,
       "prepare");
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_STATIC);
    Must(sqlite3_step(st) == SQLITE_ROW, "match");
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Open(benchmark::State& state, bool guarded) {
  for (auto _ : state) sqlite3_close(Open(guarded));
  state.counters["us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One insert a run into docs, which its trigger carries into docs_fts.
void BM_TriggerInsert(benchmark::State& state, bool guarded) {
  const std::string dir = bench_medians::TempDir("bench_sql_fts5_kept"), file = dir + "/kept.db";
  sqlite3* db = nullptr;
  Must(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                       nullptr) == SQLITE_OK,
       "open");
  if (guarded) Must(!sqlite::GuardFts5(db), "guard");
  Must(sqlite3_exec(db,
                    "pragma journal_mode = wal;"
                    "create table docs(id integer primary key, body text not null);"
                    "create virtual table docs_fts using fts5(body, content='docs', content_rowid='id');"
                    "create trigger docs_ai after insert on docs begin "
                    "insert into docs_fts(rowid, body) values (new.id, new.body); end;"
                    "begin",
                    nullptr, nullptr, nullptr) == SQLITE_OK,
       "schema");
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, "insert into docs(body) values (?)", -1, &st, nullptr) == SQLITE_OK, "prepare");
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(0, 999);
  std::vector<std::string> bodies(1024);
  for (std::string& body : bodies)
    for (int w = 0; w < 12; w++) body += Word(word(rng)) + " ";
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& body = bodies[i++ % bodies.size()];
    sqlite3_bind_text(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    Must(sqlite3_step(st) == SQLITE_DONE, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Must(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  state.counters["us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_Match, bare, false)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Match, guarded, true)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Open, bare, false);
BENCHMARK_CAPTURE(BM_Open, guarded, true);
BENCHMARK_CAPTURE(BM_TriggerInsert, bare, false)->Iterations(20000);
BENCHMARK_CAPTURE(BM_TriggerInsert, guarded, true)->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
  Setup();
  bench_medians::Reporter r("us");
  bench_medians::Run(argc, argv, r);
  std::printf("\n%-26s %12s %12s %8s\n", "case", "bare µs", "guarded µs", "ratio");
  const char* names[] = {"one word", "200 NOTs", "600 words ORed"};
  for (int k = 0; k < 3; k++) {
    const double bare = r.Median("BM_Match/bare/" + std::to_string(k));
    const double guarded = r.Median("BM_Match/guarded/" + std::to_string(k));
    std::printf("%-26s %12.2f %12.2f %8.3f\n", names[k], bare, guarded, bare > 0 ? guarded / bare : 0);
  }
  const double bare = r.Median("BM_Open/bare"), guarded = r.Median("BM_Open/guarded");
  std::printf("%-26s %12.2f %12.2f %8.3f\n", "open a connection", bare, guarded, bare > 0 ? guarded / bare : 0);
  const double kept_bare = r.Median("BM_TriggerInsert/bare"), kept = r.Median("BM_TriggerInsert/guarded");
  std::printf("%-26s %12.2f %12.2f %8.3f\n", "insert kept by a trigger", kept_bare, kept,
              kept_bare > 0 ? kept / kept_bare : 0);
  return 0;
}
