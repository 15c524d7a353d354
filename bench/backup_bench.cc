// Backup and restore of a store-like directory (two SQLite files and a
// folder of SQL databases, about 1 GiB in all; QH_BACKUP_BENCH_MB sets
// another size in MiB), beside `bare`: a plain copy of the same files, each
// written and flushed with fdatasync. WriteSnapshot's archive is flushed the
// same way before its clock stops, and Restore syncs what it writes.
//
// The three run in interleaved rounds (QH_BACKUP_BENCH_ROUNDS, default 5) so
// that a noisy neighbour hurts all of them alike; the closing table shows the
// median MiB/s of each, its ratio to bare in the same run, and the peak
// resident memory each added over the process's resting size, which must not
// grow with the store.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quernhold/backup/backup.h"
#include "quernhold/internal/files/files.h"
#include "fd_writer.h"
#include "medians.h"

namespace {

using bench_medians::Must;

using namespace quernhold;
namespace fs = std::filesystem;

using bench_files::FdWriter;

// A kernel figure of /proc/self/status in KiB ("VmHWM", "VmRSS").
double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return 0;
}

// Sets the peak resident size back to the present one, so that the next
// reading of VmHWM is the peak of what runs in between.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Rows of 4 KiB, half random and half zeros, so Deflate has work to do.
void MakeSQLite(const std::string& path, std::int64_t bytes) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string sql =
      "pragma journal_mode=off; pragma synchronous=off;"
      "create table _quernhold_migrations(id integer primary key);"
      "insert into _quernhold_migrations default values;"
      "create table t(id integer primary key, v blob);"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
      std::to_string(bytes / 4200 + 1) + ") insert into t(v) select randomblob(2048) || zeroblob(2048) from n;";
  Must(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "making the store");
  sqlite3_close(db);
}

struct Fixture {
  std::string root;
  std::string snapshot;
  std::string archive;
  std::vector<SnapshotFile> files;
  std::int64_t bytes = 0;

  Fixture() {
    std::int64_t mb = 1024;
    if (const char* e = std::getenv("QH_BACKUP_BENCH_MB")) mb = std::max(1LL, std::atoll(e));
    const std::int64_t total = mb << 20;
    root = (fs::temp_directory_path() / ("qh-backup-bench-" + std::to_string(::getpid()))).string();
    snapshot = root + "/snapshot";
    archive = root + "/backup.zip";
    fs::create_directories(snapshot + "/sql");
    MakeSQLite(snapshot + "/kv.db", total / 2);
    MakeSQLite(snapshot + "/jobs.db", total * 3 / 8);
    MakeSQLite(snapshot + "/sql/app.db", total / 8);
    files = {{"kv.db", "kv", 1, false}, {"jobs.db", "jobs", 1, false}, {"sql/app.db", "sql", 1, false}};
    for (const auto& f : files) bytes += static_cast<std::int64_t>(fs::file_size(snapshot + "/" + f.Name));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& Store() {
  static Fixture f;
  return f;
}

struct Sample {
  std::vector<double> seconds;
  double peak_mib = 0;  // the largest peak over resting size of any round
};
std::map<std::string, Sample> g_samples;

void WriteArchive(const Fixture& f) {
  int out = ::open(f.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Must(out >= 0, "opening the archive");
  FdWriter w(out);
  Must(!backup::WriteSnapshot({}, f.snapshot, f.files, w, SystemNow()), "WriteSnapshot");
  Must(::fdatasync(out) == 0, "flushing the archive");
  ::close(out);
}

// Runs body once as the benchmark's one iteration, timing only body, and
// records its seconds and the memory it added at its peak.
template <typename Body, typename After>
void Round(benchmark::State& state, const std::string& name, Body body, After after) {
  auto& f = Store();
  for (auto _ : state) {
    const double resting = StatusMiB("VmRSS");
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    body(f);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peak = StatusMiB("VmHWM") - resting;
    state.SetIterationTime(secs);
    auto& s = g_samples[name];
    s.seconds.push_back(secs);
    s.peak_mib = std::max(s.peak_mib, peak);
    state.counters["peak_added_MiB"] = peak;
    state.PauseTiming();
    after(f);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(f.bytes * state.iterations());
  state.counters["store_MiB"] = static_cast<double>(f.bytes) / (1 << 20);
}

// Baseline: copy every file and flush it, without compression or digests.
void BM_Bare(benchmark::State& state) {
  std::string buf(256 << 10, '\0');
  Round(
      state, "bare",
      [&](Fixture& f) {
        const std::string out_dir = f.root + "/copy";
        fs::create_directories(out_dir + "/sql");
        for (const auto& file : f.files) {
          int in = ::open((f.snapshot + "/" + file.Name).c_str(), O_RDONLY);
          int out = ::open((out_dir + "/" + file.Name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          Must(in >= 0 && out >= 0, "opening the copy");
          FdWriter w(out);
          for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
            Must(!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))), "copying");
          Must(::fdatasync(out) == 0, "flushing the copy");
          ::close(in);
          ::close(out);
        }
      },
      [](Fixture& f) { fs::remove_all(f.root + "/copy"); });
}

void BM_WriteSnapshot(benchmark::State& state) {
  Round(state, "WriteSnapshot", [](Fixture& f) { WriteArchive(f); }, [](Fixture&) {});
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(Store().archive)) / (1 << 20);
}

void BM_Restore(benchmark::State& state) {
  if (!fs::exists(Store().archive)) WriteArchive(Store());
  Round(
      state, "Restore",
      [](Fixture& f) {
        int in = ::open(f.archive.c_str(), O_RDONLY);
        Must(in >= 0, "opening the archive");
        internal::files::FileReaderAt src(in);
        Error err = backup::Restore({}, f.root + "/restored", src, static_cast<std::int64_t>(fs::file_size(f.archive)));
        ::close(in);
        if (err) std::fprintf(stderr, "Restore: %s\n", err.Text().c_str());
        Must(!err, "Restore");
      },
      [](Fixture& f) { fs::remove_all(f.root + "/restored"); });
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  if (const char* e = std::getenv("QH_BACKUP_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
  for (int r = 0; r < rounds; ++r) {
    const std::string n = "/round:" + std::to_string(r + 1);
    benchmark::RegisterBenchmark(("bare" + n).c_str(), BM_Bare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("WriteSnapshot" + n).c_str(), BM_WriteSnapshot)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Restore" + n).c_str(), BM_Restore)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double mib = static_cast<double>(Store().bytes) / (1 << 20);
  const double bare = Median(g_samples["bare"].seconds);
  std::printf("\nstore %.0f MiB, medians of %d rounds\n%-14s %10s %10s %8s %16s\n", mib, rounds, "path", "MiB/s",
              "bare MiB/s", "ratio", "peak added MiB");
  for (const char* name : {"bare", "WriteSnapshot", "Restore"}) {
    const auto& s = g_samples[name];
    const double secs = Median(s.seconds);
    if (secs <= 0) continue;
    std::printf("%-14s %10.1f %10.1f %8.2f %16.1f\n", name, mib / secs, mib / bare, bare / secs, s.peak_mib);
  }
}
