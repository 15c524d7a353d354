// The quernhold command, run as a user runs it (a process per command):
//   - a command on a stopped store that starts the directory's sidecar
//     (backup of a small store to standard output), beside the same command
//     with the sidecar already serving, and beside `quernhold version` and
//     `quernhold status` on the stopped store (bare process starts);
//   - a backup of a store of about 1 GiB (QH_CLI_BENCH_MB sets another size
//     in MiB) through the command and its server, beside the library's own
//     Snapshot and WriteSnapshot into a file in this process, both flushed;
//   - the resident memory of an idle `serve --local`, beside a bare process
//     (cat waiting on a pipe).
// Rounds run interleaved (QH_CLI_BENCH_ROUNDS, default 5); the closing table
// shows medians and the ratios measured in the same run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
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
#include <thread>
#include <vector>

#include "quernhold/backup/backup.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/store.h"
#include "medians.h"

extern char** environ;

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace fs = std::filesystem;

pid_t Spawn(std::vector<std::string> args, const std::string& out = "/dev/null", int in_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Must(posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) == 0, "starting a process");
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int WaitFor(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs the program to its end; its wall time in seconds.
double Time(std::vector<std::string> args, const std::string& out = "/dev/null") {
  args.insert(args.begin(), QH_PROGRAM);
  const auto start = std::chrono::steady_clock::now();
  const int code = WaitFor(Spawn(args, out));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (code != 0) std::fprintf(stderr, "%s %s: exit %d\n", args[0].c_str(), args[1].c_str(), code);
  Must(code == 0, "the command");
  return secs;
}

void Quiet(std::vector<std::string> args) {
  args.insert(args.begin(), QH_PROGRAM);
  (void)WaitFor(Spawn(args));
}

// A kernel figure of a process's status in KiB ("VmRSS").
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return 0;
}

struct Fixture {
  std::string root, small, big, archive;
  std::int64_t bytes = 0;

  Fixture() {
    std::int64_t mb = 1024;
    if (const char* e = std::getenv("QH_CLI_BENCH_MB")) mb = std::max(1LL, std::atoll(e));
    root = bench_medians::TempDir("cli");
    small = root + "/small";
    big = root + "/big";
    archive = root + "/big.zip";
    for (const std::string& dir : {small, big}) {
      auto store = Open({}, dir);
      Must(store.has_value(), "opening a store");
      auto kv = kv::Open({}, **store);
      Must(kv.has_value(), "opening kv");
      Must(!(*store)->Close({}), "closing the store");
    }
    // kv.db grown with a table of its own, rows of 4 KiB half random.
    sqlite3* db = nullptr;
    sqlite3_open((big + "/kv.db").c_str(), &db);
    const std::string sql =
        "pragma synchronous=off; create table bench_fill(v blob);"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
        std::to_string((mb << 20) / 4200 + 1) + ") insert into bench_fill(v) select randomblob(2048) || zeroblob(2048) from n;";
    Must(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "filling the store");
    sqlite3_close(db);
    bytes = static_cast<std::int64_t>(fs::file_size(big + "/kv.db"));
  }
  ~Fixture() {
    Quiet({"stop", small});
    Quiet({"stop", big});
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::map<std::string, std::vector<double>> g_seconds;

void Record(benchmark::State& state, const std::string& name, double secs) {
  state.SetIterationTime(secs);
  g_seconds[name].push_back(secs);
}

void BM_Version(benchmark::State& state) {
  for (auto _ : state) Record(state, "version", Time({"version"}));
}

void BM_StatusStopped(benchmark::State& state) {
  Quiet({"stop", F().small});
  for (auto _ : state) Record(state, "status, stopped", Time({"status", F().small}));
}

// backup of the small store to standard output: the sidecar started first.
void BM_SidecarStart(benchmark::State& state) {
  Quiet({"stop", F().small});
  for (auto _ : state) Record(state, "backup, starting sidecar", Time({"backup", F().small, "-"}));
  Quiet({"stop", F().small});
}

void BM_SidecarWarm(benchmark::State& state) {
  Quiet({"backup", F().small, "-"});  // starts the sidecar
  for (auto _ : state) Record(state, "backup, sidecar serving", Time({"backup", F().small, "-"}));
  Quiet({"stop", F().small});
}

void BM_BigBackupCommand(benchmark::State& state) {
  Quiet({"status", F().big});
  Quiet({"backup", F().small, "-"});  // a warm page cache for the program
  auto& f = F();
  // The sidecar starts before the clock does: a backup of a served store.
  Must(WaitFor(Spawn({QH_PROGRAM, "backup", f.big, f.root + "/warm.zip"})) == 0, "starting the sidecar");
  for (auto _ : state) Record(state, "1 GiB: quernhold backup", Time({"backup", f.big, f.archive}));
  Quiet({"stop", f.big});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the store closes after SERVE goes
}

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override { return internal::files::WriteAll(fd_, data, "backup"); }

 private:
  int fd_;
};

// The library's own path: the store's snapshot and WriteSnapshot into a
// file, flushed, with the store opened (and kv attached) before the clock.
void BM_BigWriteSnapshot(benchmark::State& state) {
  auto& f = F();
  std::unique_ptr<Store> store;
  for (int i = 0; i < 100 && !store; ++i) {  // the sidecar may still be closing it
    auto s = Open({}, f.big);
    if (s) store = std::move(*s);
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Must(store != nullptr, "opening the big store");
  auto kv = kv::Open({}, *store);
  Must(kv.has_value(), "opening kv");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto snap = store->Snapshot({});
    Must(snap.has_value(), "Snapshot");
    const std::string out_path = f.root + "/lib.zip";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FdWriter w(out);
    Must(!backup::WriteSnapshot({}, snap->dir, snap->files, w, SystemNow()), "WriteSnapshot");
    Must(::fdatasync(out) == 0, "flushing");
    ::close(out);
    (void)internal::files::RemoveAll(snap->dir);
    Record(state, "1 GiB: WriteSnapshot", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  kv->reset();
  Must(!store->Close({}), "closing the big store");
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Idle resident memory of serve --local, after it published itself and
// settled, beside a bare process.
void IdleMemory() {
  auto& f = F();
  Quiet({"stop", f.small});
  const pid_t serve = Spawn({QH_PROGRAM, "serve", "--dir", f.small, "--local", "--idle", "0"});
  for (int i = 0; i < 200 && !fs::exists(f.small + "/server/SERVE"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Quiet({"status", f.small});  // one connection served and gone
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double serve_rss = StatusMiB(serve, "VmRSS");
  int pipe_fds[2];
  Must(::pipe2(pipe_fds, O_CLOEXEC) == 0, "pipe");
  const pid_t cat = Spawn({"/bin/cat"}, "/dev/null", pipe_fds[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cat_rss = StatusMiB(cat, "VmRSS");
  ::close(pipe_fds[1]);
  ::close(pipe_fds[0]);
  WaitFor(cat);
  Quiet({"stop", f.small});
  WaitFor(serve);
  std::printf("\nidle RSS: serve --local %.1f MiB, bare process (cat) %.1f MiB, ratio %.1f\n", serve_rss, cat_rss,
              serve_rss / cat_rss);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  if (const char* e = std::getenv("QH_CLI_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
  const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
      {"version", BM_Version},         {"status_stopped", BM_StatusStopped},     {"sidecar_start", BM_SidecarStart},
      {"sidecar_warm", BM_SidecarWarm}, {"big_command", BM_BigBackupCommand}, {"big_library", BM_BigWriteSnapshot},
  };
  for (int r = 0; r < rounds; ++r) {
    for (const auto& [name, fn] : cases) {
      benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(r + 1)).c_str(), fn)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  (void)F();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nmedians of %d rounds (ms)\n", rounds);
  for (const auto& [name, secs] : g_seconds) std::printf("%-28s %10.1f\n", name.c_str(), Median(secs) * 1e3);
  const double start = Median(g_seconds["backup, starting sidecar"]);
  const double warm = Median(g_seconds["backup, sidecar serving"]);
  std::printf("sidecar start to answer: %.1f ms (starting %.1f - serving %.1f), ratio %.2f\n", (start - warm) * 1e3,
              start * 1e3, warm * 1e3, start / warm);
  const double mib = static_cast<double>(F().bytes) / (1 << 20);
  const double cmd = Median(g_seconds["1 GiB: quernhold backup"]);
  const double lib = Median(g_seconds["1 GiB: WriteSnapshot"]);
  std::printf("store %.0f MiB: quernhold backup %.1f MiB/s, WriteSnapshot %.1f MiB/s, ratio %.2f\n", mib, mib / cmd,
              mib / lib, lib / cmd);
  IdleMemory();
}
