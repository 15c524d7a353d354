// The work loop burning down a backlog of no-op jobs with 1, 8 and 64
// workers, beside a bare loop on one SQLite connection running the same
// statements: each transaction acknowledges the previous batch and claims
// the next one of 2 × workers jobs (as many as the work loop holds). Both
// files run in WAL mode with synchronous FULL. The job tables live in a
// file the benchmark opens itself (the job store hosted in it), so that a
// commit hook on its writer counts the transactions. Every case repeats
// (interleaved); the table shows median jobs/s, transactions per job and
// the ratio to the bare loop, then the process's peak memory.
//
// QH_BENCH_JOBS sets the backlog (100,000 by default), QH_BENCH_DIR where
// the files go.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/internal/sqlite/database.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/store.h"

namespace quernhold::jobs {
// Gives BM_Bare the job store's migration scripts, listed and read by name, so the bare file gets
// the same tables.
const internal::sqlite::Scripts& Migrations();
}

namespace {

using bench_medians::Must;

using namespace quernhold;
namespace sq = internal::sqlite;

// Each case runs three times, and the table reports medians over those runs.
constexpr int kRepetitions = 3;
// Overridden in main by QH_BENCH_JOBS, clamped to at least 1.
std::int64_t g_jobs = 100'000;
std::string g_dir;
// Bumped by every repetition of either case, so each run gets a fresh directory or file name.
int g_run = 0;
// Counts commits on every hooked connection; each case loads it before and after its timed part
// and keeps the difference, so setup commits are excluded.
std::atomic<std::int64_t> g_commits{0};

// Returning 0 lets the commit go through; a nonzero return would turn it into a rollback.
int CountCommit(void*) {
  g_commits.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The file that hosts the job tables, its writer's commits counted.
class Host final : public sq::Database {
 public:
  // The Connected callback installs the hook only on a connection whose main database is writable,
  // so reader connections add nothing to the count.
  explicit Host(const std::string& path) {
    auto f = sq::File::Open(Context(), path,
                            {.Readers = 4, .PageSize = 4096, .Connected = [](sqlite3* conn) -> Error {
                               if (sqlite3_db_readonly(conn, "main") == 0) sqlite3_commit_hook(conn, CountCommit, nullptr);
                               return {};
                             }});
    Must(f.has_value(), "open host");
    file_ = std::move(*f);
    // Aborts the run if Claim returns an error.
    Must(!file_->Claim(Context(), 0x5153514C), "claim host");
  }
  ~Host() override { (void)file_->Close(); }  // the benchmark's end: nothing to do about a failure
  // The override through which the job store, handed this Host as .In, reaches the host file.
  sq::File* SQLiteFile() override { return file_.get(); }

 private:
  std::unique_ptr<sq::File> file_;
};

// Manual time makes the measured span the iteration's time; e.g. 100,000 jobs in 4 s with 50,000
// commits gives 25,000 jobs/s and 0.5 tx/job.
void Record(benchmark::State& state, double jobs, double seconds, double commits) {
  state.SetIterationTime(seconds);
  state.counters["jobs/s"] = jobs / seconds;
  state.counters["tx/job"] = commits / jobs;
}

// Enqueues the backlog, then times Work with UntilIdle until it is gone.
void BM_Work(benchmark::State& state) {
  const std::int64_t workers = state.range(0);
  // Iterations(1) makes each repetition one full burn-down, with every file created and removed
  // inside it.
  for (auto _ : state) {
    const std::string dir = g_dir + "/work" + std::to_string(++g_run);
    auto store = Open(Context(), dir);
    Must(store.has_value(), "open store");
    double seconds = 0, commits = 0;
    {
      // Scoped so the host file closes after the job store and before the store it sits beside.
      Host host(dir + "/host.db");
      auto js = jobs::Open(Context(), **store, {.In = &host});
      Must(js.has_value(), "open jobs");
      auto q = jobs::OpenQueue<std::string>(Context(), **js, "bench");
      Must(q.has_value(), "open queue");
      // Enqueues in transactions of at most 10,000; a backlog of 25,000 goes as 10,000, 10,000 and
      // 5,000, clipped by the min below.
      for (std::int64_t from = 0; from < g_jobs; from += 10'000) {
        Error err = (*js)->Tx(Context(), [&](jobs::Tx& tx) -> Error {
          for (std::int64_t i = from; i < std::min(g_jobs, from + 10'000); ++i)
            if (Error e = q->WithTx(tx).Enqueue(Context(), "v")) return e;
          return {};
        });
        Must(!err, "enqueue");
      }
      // Counts handler calls across all workers; the handler always succeeds, so the count is
      // checked against the backlog afterwards.
      std::atomic<std::int64_t> ran{0};
      // Loaded after the backlog is enqueued, so its commits are not charged to Work.
      const std::int64_t before = g_commits.load();
      const auto start = std::chrono::steady_clock::now();
      Error err = q->Work(
          Context(),
          [&](const Context&, const jobs::Job<std::string>&) {
            ran.fetch_add(1, std::memory_order_relaxed);
            return Error();
          },
          jobs::Workers(workers), jobs::UntilIdle);
      // Taken before the error check so that the check stays outside the timed span.
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      commits = static_cast<double>(g_commits.load() - before);
      Must(!err, "work: " + err.Text());
      Must(ran.load() == g_jobs, "every job ran once");
      Must(!(*js)->Close(Context()), "close jobs");
    }
    Must(!(*store)->Close(Context()), "close store");
    std::filesystem::remove_all(dir);
    Record(state, static_cast<double>(g_jobs), seconds, commits);
  }
}

// Any failure aborts through Must with the statement text and SQLite's message.
void Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) Must(false, std::string(sql) + ": " + msg);
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be reused many times, which is the
  // case for every statement the loop steps.
  Must(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  return st;
}

// The same backlog through one bare connection: each transaction deletes
// the rows and leases of the batch claimed before and leases the next batch
// of 2 × workers due jobs, with the statements the work loop runs for plain
// acknowledgements and claims.
void BM_Bare(benchmark::State& state) {
  // 1 worker claims 2 jobs per transaction, 8 claim 16, 64 claim 128.
  const std::int64_t batch = 2 * state.range(0);
  for (auto _ : state) {
    const std::string path = g_dir + "/bare" + std::to_string(++g_run) + ".db";
    sqlite3* db = nullptr;
    Must(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "open bare");
    sqlite3_commit_hook(db, CountCommit, nullptr);
    // page_size takes effect only before the new file's first write, so it is set ahead of the
    // migrations.
    Exec(db, "pragma page_size=4096; pragma journal_mode=WAL; pragma synchronous=FULL; pragma foreign_keys=on");
    auto scripts = jobs::Migrations().List();
    Must(scripts.has_value(), "list migrations");
    for (const std::string& name : *scripts) {
      auto script = jobs::Migrations().Read(name);
      Must(script.has_value(), "read migration " + name);
      Exec(db, script->c_str());
    }
    Exec(db, "insert into _quernhold_jobs_queues (id, name, kind) values (1, 'bench', 'queue')");
    // The clock never advances, so every job is due from the start and a lease until now + 30,000
    // stays unexpired for the whole run.
    const std::int64_t now = 1'700'000'000'000;
    {
      // The backlog, ids 1 to g_jobs with a one-byte value, goes in one transaction before timing
      // starts.
      Exec(db, "begin");
      sqlite3_stmt* ins = Prepare(db,
                                  "insert into _quernhold_jobs (queue, next, id, key, at, attempt, value) values (1, ?1, "
                                  "?2, null, ?1, 0, x'76')");
      for (std::int64_t i = 1; i <= g_jobs; ++i) {
        sqlite3_bind_int64(ins, 1, now);
        sqlite3_bind_int64(ins, 2, i);
        Must(sqlite3_step(ins) == SQLITE_DONE, sqlite3_errmsg(db));
        sqlite3_reset(ins);
      }
      sqlite3_finalize(ins);
      Exec(db, "commit");
    }
    // Due jobs with no lease or an expired one, in (next, id) order, at most ?2 rows; the left
    // join leaves l.attempt NULL when no lease row exists.
    sqlite3_stmt* due = Prepare(db,
                                "select j.next, j.id, j.attempt, l.attempt from _quernhold_jobs as j left join "
                                "_quernhold_jobs_leases as l on l.id = j.id where j.queue = 1 and j.next <= ?1 and "
                                "(l.id is null or l.until <= ?1) order by j.next, j.id limit ?2");
    sqlite3_stmt* lease = Prepare(db,
                                  "insert into _quernhold_jobs_leases (id, queue, next, attempt, until, token) values "
                                  "(?1, 1, ?2, ?3, ?4, ?5)");
    sqlite3_stmt* release = Prepare(db,
                                    "update _quernhold_jobs_leases set next = ?2, until = ?3, attempt = ?4, token = ?5 "
                                    "where id = ?1");
    // Deletes only a plain job (no again, repeat or spill) and only while a lease carrying this
    // claim's token exists, so a change count of 1 proves both.
    sqlite3_stmt* done = Prepare(db,
                                 "delete from _quernhold_jobs where queue = 1 and next = ?1 and id = ?2 and again is "
                                 "null and repeat is null and spill is null and exists (select 1 from "
                                 "_quernhold_jobs_leases where id = ?2 and token = ?3)");
    sqlite3_stmt* unlease = Prepare(db, "delete from _quernhold_jobs_leases where id = ?1 and token = ?2");
    // A claimed job: its key, the attempt written into its lease, that lease's token, and whether
    // a lease row already existed.
    struct Held {
      std::int64_t next, id, attempt, token;
      bool leased;
    };
    std::vector<Held> held;
    std::int64_t acked = 0;
    // Increments per claim, so every lease gets a distinct token.
    std::int64_t tokens = 0;
    const std::int64_t before = g_commits.load();
    const auto start = std::chrono::steady_clock::now();
    // Each transaction acknowledges the previous batch, then claims the next; with 5 jobs and
    // batch 2 this gives claim 2, ack 2 claim 2, ack 2 claim 1, ack 1 claim 0: 4 commits, 0.8
    // tx/job.
    for (;;) {
      Exec(db, "begin immediate");
      for (const Held& h : held) {
        sqlite3_bind_int64(done, 1, h.next);
        sqlite3_bind_int64(done, 2, h.id);
        sqlite3_bind_int64(done, 3, h.token);
        // Both statements must change exactly one row, or the acknowledgement did not find what
        // was claimed.
        Must(sqlite3_step(done) == SQLITE_DONE && sqlite3_changes(db) == 1, "ack job");
        sqlite3_reset(done);
        sqlite3_bind_int64(unlease, 1, h.id);
        sqlite3_bind_int64(unlease, 2, h.token);
        Must(sqlite3_step(unlease) == SQLITE_DONE && sqlite3_changes(db) == 1, "ack lease");
        sqlite3_reset(unlease);
        ++acked;
      }
      // Cleared only after every acknowledgement, since the claim below refills the same vector.
      held.clear();
      sqlite3_bind_int64(due, 1, now);
      sqlite3_bind_int64(due, 2, batch);
      while (sqlite3_step(due) == SQLITE_ROW) {
        const bool leased = sqlite3_column_type(due, 3) != SQLITE_NULL;
        const std::int64_t attempt = sqlite3_column_int64(due, 2);
        // The new attempt is one past the larger of the job's and the lease's: job 0 with no lease
        // gives 1, job 1 with lease 3 gives 4.
        const std::int64_t old = leased ? sqlite3_column_int64(due, 3) : attempt;
        held.push_back({sqlite3_column_int64(due, 0), sqlite3_column_int64(due, 1), std::max(attempt, old) + 1,
                        ++tokens, leased});
      }
      // Reset after the last row so the next transaction can bind and step it again.
      sqlite3_reset(due);
      for (const Held& h : held) {
        // An existing lease row is updated in place; only a job without one gets an inserted
        // lease.
        sqlite3_stmt* put = h.leased ? release : lease;
        sqlite3_bind_int64(put, 1, h.id);
        sqlite3_bind_int64(put, 2, h.next);
        // The two statements take until and attempt in opposite parameter order, hence the swapped
        // binds.
        if (h.leased) {
          sqlite3_bind_int64(put, 3, now + 30'000);
          sqlite3_bind_int64(put, 4, h.attempt);
        } else {
          sqlite3_bind_int64(put, 3, h.attempt);
          sqlite3_bind_int64(put, 4, now + 30'000);
        }
        sqlite3_bind_int64(put, 5, h.token);
        Must(sqlite3_step(put) == SQLITE_DONE, "lease");
        sqlite3_reset(put);
      }
      // Acknowledgements and claims commit together, one transaction per round.
      Exec(db, "commit");
      // An empty claim means the backlog is gone; this last commit, which carried the final
      // acknowledgements, is still counted.
      if (held.empty()) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto commits = static_cast<double>(g_commits.load() - before);
    Must(acked == g_jobs, "every job acknowledged");
    // Every prepared statement is finalized before close, as sqlite3_close fails with SQLITE_BUSY
    // while any remain.
    for (sqlite3_stmt* st : {due, lease, release, done, unlease}) sqlite3_finalize(st);
    sqlite3_close(db);
    // The WAL and shared-memory files are removed by name along with the database.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    Record(state, static_cast<double>(g_jobs), seconds, commits);
  }
}

// Manual time with one iteration: each repetition is a single timed burn-down, reported through
// SetIterationTime.
BENCHMARK(BM_Bare)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_Work)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions);

// Prints as the console does and keeps the medians of both counters.
class Both final : public benchmark::ConsoleReporter {
 public:
  // Both median reporters write into sink_, so only the console reporter's output appears; they
  // exist to gather medians.
  Both() : rate_("jobs/s"), tx_("tx/job") {
    rate_.SetOutputStream(&sink_);
    rate_.SetErrorStream(&sink_);
    tx_.SetOutputStream(&sink_);
    tx_.SetErrorStream(&sink_);
  }
  // Each median reporter sees every run before the console prints it.
  void ReportRuns(const std::vector<Run>& runs) override {
    rate_.ReportRuns(runs);
    tx_.ReportRuns(runs);
    ConsoleReporter::ReportRuns(runs);
  }
  // Public so main can read the medians after the runs.
  bench_medians::Reporter rate_;
  bench_medians::Reporter tx_;

 private:
  std::ostringstream sink_;
};

}  // namespace

int main(int argc, char** argv) {
  // atoll returns 0 for text that is not a number, which the max turns into a backlog of 1.
  if (const char* n = std::getenv("QH_BENCH_JOBS")) g_jobs = std::max<std::int64_t>(1, std::atoll(n));
  // QH_BENCH_DIR chooses the file system (a tmpfs shows the cost without the disk's flushes).
  g_dir = bench_medians::TempDir("qh_jobs_work_bench");
  Both r;
  bench_medians::Run(argc, argv, r);

  std::printf("\n%lld no-op jobs; medians of %d repetitions; synchronous FULL\n", static_cast<long long>(g_jobs),
              kRepetitions);
  std::printf("%8s %12s %10s %12s %10s %12s\n", "workers", "Work jobs/s", "tx/job", "bare jobs/s", "tx/job",
              "Work/bare");
  for (int w : {1, 8, 64}) {
    const std::string arg = "/" + std::to_string(w);
    // Keys are the run names, such as "BM_Work/8"; when neither case of a worker count ran, both
    // medians are 0 and the row is skipped.
    const double work = r.rate_.Median("BM_Work" + arg);
    const double bare = r.rate_.Median("BM_Bare" + arg);
    if (work == 0 && bare == 0) continue;
    // The ratio prints 0 when the bare median is missing rather than dividing by zero.
    std::printf("%8d %12.0f %10.4f %12.0f %10.4f %12.3f\n", w, work, r.tx_.Median("BM_Work" + arg), bare,
                r.tx_.Median("BM_Bare" + arg), bare > 0 ? work / bare : 0);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss counts KiB on Linux, so dividing by 1024 gives MiB.
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::filesystem::remove_all(g_dir);
  return 0;
}
