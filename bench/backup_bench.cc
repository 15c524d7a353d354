// Backup and restore of a store-like directory (two SQLite files and a
// folder of SQL databases, about 1 GiB in all; QH_BACKUP_BENCH_MB sets
// another size in MiB), beside a plain copy of the same files. Each reports
// MB/s and the process's peak resident memory, which must stay the same
// whatever the store's size.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quernhold/backup/backup.h"
#include "quernhold/internal/files/files.h"

namespace {

using namespace quernhold;
namespace fs = std::filesystem;

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override { return internal::files::WriteAll(fd_, data, "backup"); }

 private:
  int fd_;
};

double PeakMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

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
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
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

void Report(benchmark::State& state, std::int64_t bytes) {
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["store_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = PeakMiB();
}

// Baseline: copy every file and flush it, without compression or digests.
void BM_PlainCopy(benchmark::State& state) {
  auto& f = Store();
  std::string buf(256 << 10, '\0');
  for (auto _ : state) {
    const std::string out_dir = f.root + "/copy";
    fs::create_directories(out_dir + "/sql");
    for (const auto& file : f.files) {
      int in = ::open((f.snapshot + "/" + file.Name).c_str(), O_RDONLY);
      int out = ::open((out_dir + "/" + file.Name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      FdWriter w(out);
      for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
        if (w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) std::abort();
      ::fsync(out);
      ::close(in);
      ::close(out);
    }
    fs::remove_all(out_dir);
  }
  Report(state, f.bytes);
}

void BM_WriteSnapshot(benchmark::State& state) {
  auto& f = Store();
  for (auto _ : state) {
    int out = ::open(f.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FdWriter w(out);
    if (Error err = backup::WriteSnapshot({}, f.snapshot, f.files, w, SystemNow())) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    ::close(out);
  }
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(f.archive)) / (1 << 20);
  Report(state, f.bytes);
}

void BM_Restore(benchmark::State& state) {
  auto& f = Store();
  if (!fs::exists(f.archive)) {
    int out = ::open(f.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FdWriter w(out);
    if (backup::WriteSnapshot({}, f.snapshot, f.files, w, SystemNow())) std::abort();
    ::close(out);
  }
  for (auto _ : state) {
    const std::string target = f.root + "/restored";
    int in = ::open(f.archive.c_str(), O_RDONLY);
    internal::files::FileReaderAt src(in);
    Error err = backup::Restore({}, target, src, static_cast<std::int64_t>(fs::file_size(f.archive)));
    ::close(in);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  Report(state, f.bytes);
}

BENCHMARK(BM_PlainCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Restore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
