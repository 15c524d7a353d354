// Prefix matches and the two sets of functions on an SQL database's
// connections. A table of `rows` rows (200,000 by default) with an index on
// s and one on n (COLLATE NOCASE) is counted by a prefix GLOB (s glob 'AB*')
// and a prefix LIKE (n like 'ab%'):
//   - in process: the application's Query beside bare SQLite, the same
//     prepared statement on a connection of its own, and, for scale, the
//     same count under the data connection's policy, whose LIKE and GLOB
//     stop with their statement and read every row;
//   - through the server, as an admin over the local socket with the client
//     library: the prefix match beside an indexed round trip, the same count
//     by its range (s >= 'AB' and s < 'AC').
// Then the cost of a connection's change of functions: one thread's point
// reads and one-row updates, alternating between the application's calls
// and calls under the data policy, beside calls of one kind; and 8 threads
// updating, half of each kind, beside 8 of one kind. (A writer that has the
// bounded functions gets SQLite's own back by being opened anew.)
//
//   bench_sql_prefix [rows]
//
// QH_BENCH_DIR=/dev/shm measures the CPU side of the updates alone. The
// table shows medians of interleaved repetitions in microseconds per call
// (of all threads together where several run) and the ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/sql_guard.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/server/wire/sql_messages.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"
#include "server_peers.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace wire = quernhold::server::wire;
namespace client = quernhold::server::internal::client;

constexpr wire::Method kSQLOpen = 0x0401, kSQLQuery = 0x0403;
constexpr int kRepetitions = 5;

std::string g_dir;
std::int64_t g_rows = 200'000;

const char* const kSchema =
    "create table big(id integer primary key, s text not null, n text collate nocase not null, v integer not null "
    "default 0);"
    "create index big_s on big(s); create index big_n on big(n);";

// Six letters of A to Z each, upper case in s and lower case in n: about
// one row in 676 begins with a given pair.
std::string Fill() {
  const std::string letters = "char(65 + abs(random()) % 26, 65 + abs(random()) % 26, 65 + abs(random()) % 26, "
                              "65 + abs(random()) % 26, 65 + abs(random()) % 26, 65 + abs(random()) % 26)";
  return "insert into big(s, n) select " + letters + ", lower(" + letters +
         ") from (with recursive c(i) as (select 1 union all select i + 1 from c where i < " + std::to_string(g_rows) +
         ") select i from c)";
}

// A store directory whose database "big" holds the filled table.
void Make(const std::string& dir) {
  auto store = Open(Context(), dir);
  Must(store.has_value(), "open store");
  sqldb::MemoryScripts scripts({{"0001_big.sql", kSchema}});
  auto db = sqldb::Open(Context(), **store, "big", &scripts);
  Must(db.has_value(), db ? "" : db.error().Text());
  Error err = (*db)->Tx(Context(), [](sqldb::Tx& tx) -> Error {
    auto done = tx.Exec(Context(), Fill());
    return done ? Error() : done.error();
  });
  Must(!err, err.Text());
  Must(!(*store)->Close(Context()), "close store");
}

struct Query {
  const char* name;
  const char* prefix;  // the prefix match
  const char* range;   // the same count by the index's range
};
constexpr Query kQueries[] = {
    {"glob", "select count(*) from big where s glob 'AB*'", "select count(*) from big where s >= 'AB' and s < 'AC'"},
    {"like", "select count(*) from big where n like 'ab%'", "select count(*) from big where n >= 'ab' and n < 'ac'"},
};

// Calls per second, the counter the table reads.
void CountCalls(benchmark::State& state) {
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- in process ---------------------------------------------------------------

struct InProcess {
  std::unique_ptr<Store> store;
  std::shared_ptr<sqldb::DB> db;
};
InProcess& App() {
  static InProcess* p = [] {
    auto* in = new InProcess;
    auto store = Open(Context(), g_dir + "/app");
    Must(store.has_value(), "open store");
    in->store = std::move(*store);
    sqldb::MemoryScripts scripts({{"0001_big.sql", kSchema}});
    auto db = sqldb::Open(Context(), *in->store, "big", &scripts);
    Must(db.has_value(), db ? "" : db.error().Text());
    in->db = *db;
    return in;
  }();
  return *p;
}

std::int64_t CountOf(const Result<sqldb::Rows>& rows) {
  Must(rows.has_value() && rows->Values.size() == 1, rows ? "one row" : rows.error().Text());
  return rows->Values[0][0].integer;
}

void BM_App(benchmark::State& state) {
  const Query& q = kQueries[state.range(0)];
  sqldb::DB& db = *App().db;
  for (auto _ : state) benchmark::DoNotOptimize(CountOf(sqldb::Query(Context(), db, q.prefix)));
  CountCalls(state);
}

void BM_Data(benchmark::State& state) {
  const Query& q = kQueries[state.range(0)];
  sqldb::DB& db = *App().db;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        CountOf(sqldb::QueryChecked(Context(), db, q.prefix, {}, false, server::detail::DataPolicy())));
  CountCalls(state);
}

void BM_Bare(benchmark::State& state) {
  const Query& q = kQueries[state.range(0)];
  App();  // the file is made and migrated
  sqlite3* db = nullptr;
  Must(sqlite3_open_v2((g_dir + "/app/sql/big.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
       "open bare");
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, q.prefix, -1, &st, nullptr) == SQLITE_OK, "prepare bare");
  for (auto _ : state) {
    Must(sqlite3_step(st) == SQLITE_ROW, "bare step");
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  CountCalls(state);
}

// ---- through the server -----------------------------------------------------------

std::string g_endpoint;

struct Served {
  client::Conn conn;
  std::uint64_t handle = 0;
};
Served& Admin() {
  static Served* s = [] {
    auto c = client::Dial(Context(), g_endpoint, {.Client = "bench"});
    Must(c.has_value(), "dial");
    auto body = c->Call(Context(), kSQLOpen, wire::SQLDatabase{.Name = "big"});
    Must(body.has_value(), "open the database");
    wire::Handle h;
    Must(!h.Decode(*body), "a handle");
    return new Served{std::move(*c), h.Handle};
  }();
  return *s;
}

std::int64_t ServedCount(const std::string& sql) {
  Served& s = Admin();
  auto st = s.conn.Open(Context(), kSQLQuery, wire::SQLStatement{.Handle = s.handle, .SQL = sql}, true);
  Must(st.has_value(), "open a stream");
  Must(st->Response(Context()).has_value(), "columns");
  std::int64_t n = -1;
  for (;;) {
    auto chunk = st->Next(Context());
    Must(chunk.has_value(), "a row");
    if (chunk->last) break;
    wire::SQLRow row;
    Must(!row.Decode(chunk->body), "decode a row");
    n = std::get<std::int64_t>(row.Values.at(0));
  }
  return n;
}

// The prefix match (range 1 is 0), or its count by the index's range.
void BM_Served(benchmark::State& state) {
  const Query& q = kQueries[state.range(0)];
  const std::string sql = state.range(1) == 0 ? q.prefix : q.range;
  for (auto _ : state) benchmark::DoNotOptimize(ServedCount(sql));
  CountCalls(state);
}

// ---- changes of functions ---------------------------------------------------------

// Kinds of a run of calls: the application's alone, the data policy's
// alone, or each thread alternating (one thread), or half the threads each
// (several).
enum Kind { kApp = 0, kDataOnly = 1, kMixed = 2 };

// Whether call i of a thread is the data policy's.
bool IsData(int kind, int thread, int threads, std::int64_t i) {
  if (kind == kApp) return false;
  if (kind == kDataOnly) return true;
  return threads == 1 ? i % 2 == 1 : thread % 2 == 1;
}

// A point read (range 1 is 0) or a one-row update, each under the
// caller's policy or the data connection's.
void BM_Calls(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool write = state.range(1) == 1;
  sqldb::DB& db = *App().db;
  std::int64_t i = state.thread_index() * 7919;
  for (auto _ : state) {
    const sqldb::Arg args[] = {sqldb::Arg(i % g_rows + 1)};
    const auto& policy = IsData(kind, state.thread_index(), state.threads(), i) ? server::detail::DataPolicy()
                                                                                : sqldb::CallerPolicy();
    if (write) {
      auto done = sqldb::ExecChecked(Context(), db, "update big set v = v + 1 where id = ?", args, policy);
      Must(done.has_value(), done ? "" : done.error().Text());
    } else {
      auto rows = sqldb::QueryChecked(Context(), db, "select s from big where id = ?", args, false, policy);
      Must(rows.has_value() && rows->Values.size() == 1, rows ? "a row" : rows.error().Text());
    }
    i++;
  }
  CountCalls(state);
}

BENCHMARK(BM_App)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Bare)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Data)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Served)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Calls)->ArgsProduct({{kApp, kDataOnly, kMixed}, {0}})->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Calls)
    ->ArgsProduct({{kApp, kDataOnly, kMixed}, {1}})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && argv[1][0] != '-') {
    g_rows = std::atoll(argv[1]);
    Must(g_rows > 0, "rows above 0");
    argv[1] = argv[0];
    argv++;
    argc--;
  }
  g_dir = bench_medians::TempDir("qh_sql_prefix_bench");
  // Both stores made before the serving child forks: no thread runs yet.
  Make(g_dir + "/app");
  Make(g_dir + "/served");
  bench_peers::Child child([] { return bench_peers::ServeStore(g_dir + "/served"); });
  g_endpoint = child.endpoint();

  bench_medians::Reporter reporter("ops/s");
  bench_medians::Run(argc, argv, reporter);
  auto us = [&](const std::string& name) {
    const double rate = reporter.Median(name);
    return rate > 0 ? 1e6 / rate : 0.0;
  };
  std::printf("\n%lld rows; medians of %d repetitions, microseconds per call\n", static_cast<long long>(g_rows),
              kRepetitions);
  std::printf("%-6s %12s %12s %8s %12s %8s %14s %14s %8s\n", "match", "app", "bare", "app/bare", "data", "data/app",
              "server prefix", "server range", "ratio");
  for (int q = 0; q < 2; q++) {
    const std::string a = "/" + std::to_string(q);
    const double app = us("BM_App" + a), bare = us("BM_Bare" + a), data = us("BM_Data" + a);
    const double prefix = us("BM_Served" + a + "/0"), range = us("BM_Served" + a + "/1");
    std::printf("%-6s %12.2f %12.2f %8.2f %12.1f %8.0f %14.1f %14.1f %8.2f\n", kQueries[q].name, app, bare,
                bare > 0 ? app / bare : 0, data, app > 0 ? data / app : 0, prefix, range, range > 0 ? prefix / range : 0);
  }
  std::printf("\n%-28s %12s %12s %12s %12s %12s\n", "calls", "app only", "data only", "alternating", "alt/app",
              "alt/data");
  auto mode = [&](const char* what, const std::string& write, const std::string& threads) {
    auto at = [&](int kind) { return us("BM_Calls/" + std::to_string(kind) + "/" + write + threads); };
    const double app = at(kApp), data = at(kDataOnly), mixed = at(kMixed);
    std::printf("%-28s %12.2f %12.2f %12.2f %12.2f %12.2f\n", what, app, data, mixed, app > 0 ? mixed / app : 0,
                data > 0 ? mixed / data : 0);
  };
  mode("point reads, 1 thread", "0", "");
  mode("updates, 1 thread", "1", "/threads:1");
  mode("updates, 8 threads", "1", "/threads:8");
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024.0);
  child.Stop();
  (void)App().store->Close(Context());  // the run is over; its outcome changes no figure
  std::filesystem::remove_all(g_dir);
  return 0;
}
