// Blob uploads beside plain files. Upload + Commit (64 KiB writes) of 1 MiB
// objects from 1 and 16 threads and of 64 MiB objects from 1, beside the
// `bare` baseline: a file created, written in 64 KiB pieces, fsynced and
// closed. 4 KiB puts from 64 threads beside 64 threads each creating,
// writing, fsyncing and renaming a file. Repetitions run interleaved; after
// the run a table shows the medians of objects/s, the ratio to the baseline
// and the process's peak memory before and after the 64 MiB uploads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "quernhold/base/context.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/store.h"
#include "blobs_setup.h"
#include "medians.h"

namespace {

using bench_medians::Must;
using bench_medians::PeakKiB;

using namespace quernhold;
using Clock = std::chrono::steady_clock;

// Sets both the registrations' repetition count and the count printed above the table.
constexpr int kRepetitions = 9;
// Uploads always write whole pieces, so their sizes must be multiples of 64 KiB: 1 MiB is 16
// writes and 64 MiB is 1024. Bare trims the last write to what is left, so 4 KiB is a single
// 4096-byte write.
const std::string kPiece(64 * 1024, 'p');
std::string g_dir;
// g_peak_before is taken once, the first time a 64 MiB upload starts; g_peak_after is overwritten
// after every repetition, so it ends as the last one's reading.
std::atomic<long> g_peak_before{0}, g_peak_after{0};
// Shared by every benchmark and thread, so each blob key and bare file name in the run is new; the
// O_EXCL open in Bare fails on any reuse.
std::atomic<std::int64_t> g_seq{0};

using Engine = bench_blobs::Engine;
// Opened on first use and never freed, with default options; g_dir must already be set, which main
// does before running any benchmark.
Engine& Blobs() {
  static Engine* e = [] {
    auto* x = new Engine;
    bench_blobs::Open(*x, g_dir + "/store");
    return x;
  }();
  return *e;
}

// Times a threaded run from the first thread's start to its end; every
// thread does the same count.
struct Run {
  // Written and read only by thread 0, in Begin and End.
  Clock::time_point start;
};
Run g_run;

void Begin(benchmark::State& st) {
  if (st.thread_index() == 0) g_run.start = Clock::now();
}
// st.iterations() is this thread's count, so it is multiplied by the thread count: 16 threads of 8
// iterations that take 0.5 s give 128 objects, 256 objects/s.
void End(benchmark::State& st) {
  if (st.thread_index() != 0) return;
  const double secs = std::chrono::duration<double>(Clock::now() - g_run.start).count();
  const double objects = static_cast<double>(st.iterations()) * st.threads();
  st.counters["objects/s"] = objects / secs;
}

void Upload(benchmark::State& st, std::int64_t size) {
  Engine& e = Blobs();
  Context ctx;
  Begin(st);
  for (auto _ : st) {
    auto up = e.bucket.Create(ctx, "k" + std::to_string(g_seq.fetch_add(1)));
    Must(up.has_value(), "create");
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kPiece.size()))
      Must(up->Write(kPiece).has_value(), "write");
    Must(up->Commit(ctx).has_value(), "commit");
  }
  End(st);
}

// Every thread calls create_directories, which succeeds when the directory already exists. Files
// are written under in/; with rename, each is then moved up into dir, so the file appears under
// its final name only once written and fsynced.
void Bare(benchmark::State& st, std::int64_t size, bool rename) {
  const std::string dir = g_dir + "/bare";
  std::filesystem::create_directories(dir + "/in");
  Begin(st);
  for (auto _ : st) {
    const std::string n = std::to_string(g_seq.fetch_add(1));
    const std::string path = dir + "/in/" + n;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    Must(fd >= 0, "bare open");
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kPiece.size())) {
      const auto len = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kPiece.size()));
      Must(::write(fd, kPiece.data(), len) == static_cast<ssize_t>(len), "bare write");
    }
    Must(::fsync(fd) == 0, "bare fsync");
    Must(::close(fd) == 0, "bare close");
    if (rename) Must(::rename(path.c_str(), (dir + "/" + n).c_str()) == 0, "bare rename");
  }
  End(st);
}

// Keys start with "s" rather than "k", though g_seq alone already keeps them apart.
void Put4K(benchmark::State& st) {
  Engine& e = Blobs();
  Context ctx;
  const std::string body(4096, 'q');
  Begin(st);
  for (auto _ : st) {
    auto up = e.bucket.Create(ctx, "s" + std::to_string(g_seq.fetch_add(1)));
    Must(up.has_value(), "create");
    Must(up->Write(body).has_value(), "write");
    Must(up->Commit(ctx).has_value(), "commit");
  }
  End(st);
}

void BM_Upload1MiB(benchmark::State& st) { Upload(st, 1 << 20); }
void BM_Bare1MiB(benchmark::State& st) { Bare(st, 1 << 20, false); }
void BM_Upload64MiB(benchmark::State& st) {
  if (st.thread_index() == 0 && g_peak_before == 0) g_peak_before = PeakKiB();
  Upload(st, 64 << 20);
  if (st.thread_index() == 0) g_peak_after = PeakKiB();
}
void BM_Bare64MiB(benchmark::State& st) { Bare(st, 64 << 20, false); }
void BM_Put4KiB(benchmark::State& st) { Put4K(st); }
void BM_Bare4KiB(benchmark::State& st) { Bare(st, 4096, true); }

BENCHMARK(BM_Bare1MiB)->Threads(1)->Iterations(40)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Upload1MiB)->Threads(1)->Iterations(40)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Bare1MiB)->Threads(16)->Iterations(8)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Upload1MiB)->Threads(16)->Iterations(8)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Bare64MiB)->Threads(1)->Iterations(3)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Upload64MiB)->Threads(1)->Iterations(3)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Bare4KiB)->Threads(64)->Iterations(40)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Put4KiB)->Threads(64)->Iterations(40)->UseRealTime()->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("bench_blobs");
  bench_medians::Reporter r("objects/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians of %d repetitions\n%-16s %12s %12s %8s\n", kRepetitions, "case", "objects/s", "bare/s",
              "ratio");
  struct Row {
    const char* name;
    const char* measured;
    const char* bare;
  };
  for (const Row& row : {Row{"1 MiB x 1", "BM_Upload1MiB/threads:1", "BM_Bare1MiB/threads:1"},
                         Row{"1 MiB x 16", "BM_Upload1MiB/threads:16", "BM_Bare1MiB/threads:16"},
                         Row{"64 MiB x 1", "BM_Upload64MiB/threads:1", "BM_Bare64MiB/threads:1"},
                         Row{"4 KiB x 64", "BM_Put4KiB/threads:64", "BM_Bare4KiB/threads:64"}}) {
    // Pairs each measured case with the baseline run at the same thread count.
    const double m = r.Median(row.measured), b = r.Median(row.bare);
    // A row with either median at zero is left out, which also keeps 100 * m / b from dividing by
    // zero.
    if (m == 0 || b == 0) continue;
    std::printf("%-16s %12.1f %12.1f %7.0f%%\n", row.name, m, b, 100 * m / b);
  }
  std::printf("peak memory before the 64 MiB uploads %ld KiB, after %ld KiB\n", g_peak_before.load(),
              g_peak_after.load());
  Context ctx;
  // Blobs() opens the store here if no benchmark did, so the check guards only an open that left
  // it null.
  if (auto& e = Blobs(); e.store) (void)e.store->Close(ctx);  // a failed close changes no figure
  std::filesystem::remove_all(g_dir);
  return 0;
}
