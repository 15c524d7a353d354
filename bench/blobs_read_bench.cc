// Verified blob reads beside plain files. Open, Read in 64 KiB buffers to
// the end (the SHA-256 checked at the last Read) and Close, of a 1 MiB and a
// 64 MiB object, beside the `bare` baseline: open(2) of the same content
// file, read(2) into a 64 KiB buffer and SHA-256 of every byte, close(2).
// The page cache is warm: each file is read before the runs. After the run
// a table shows the medians of the interleaved repetitions in MiB/s, the
// ratio to the baseline and the process's peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "blobs_setup.h"
#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/store.h"

namespace {

using bench_medians::Must;
using bench_medians::PeakKiB;

using namespace quernhold;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBuffer = 64 * 1024;
constexpr int kRepetitions = 9;
std::string g_dir;
long g_peak_before_kib = 0;

struct Bench : bench_blobs::Engine {
  std::string file_1m, file_64m;  // the content files of the two objects
};

// Writes an object of size bytes under key.
void PutObject(Bench& e, const std::string& key, std::int64_t size) {
  Context ctx;
  std::string piece(kBuffer, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  auto up = e.bucket.Create(ctx, key);
  Must(up.has_value(), "create");
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kBuffer)) {
    piece[0] = static_cast<char>(at >> 16);  // no two pieces alike
    Must(up->Write(piece).has_value(), "write");
  }
  Must(up->Commit(ctx).has_value(), "commit");
}

Bench& Blobs() {
  static Bench* e = [] {
    auto* x = new Bench;
    bench_blobs::Open(*x, g_dir + "/store", {.Manual = true});
    // A fresh store names its first contents 1 and 2, in objects/0.
    PutObject(*x, "1m", 1 << 20);
    x->file_1m = g_dir + "/store/blobs/objects/0/1";
    PutObject(*x, "64m", 64 << 20);
    x->file_64m = g_dir + "/store/blobs/objects/0/2";
    return x;
  }();
  return *e;
}

void Record(benchmark::State& st, std::int64_t size, Clock::time_point start) {
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  st.counters["MiB/s"] = static_cast<double>(st.iterations()) * static_cast<double>(size) / (1 << 20) / secs;
}

void Verified(benchmark::State& st, const char* key, std::int64_t size) {
  Bench& e = Blobs();
  Context ctx;
  std::string buf(kBuffer, '\0');
  const auto start = Clock::now();
  for (auto _ : st) {
    auto r = e.bucket.Open(ctx, key);
    Must(r.has_value() && r->has_value(), "open");
    std::int64_t total = 0;
    while (true) {
      auto n = (*r)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        Must(Is(n.error(), ErrEOF), "read");
        break;
      }
      total += static_cast<std::int64_t>(*n);
    }
    Must(total == size, "size");
    Must(!(*r)->Close(), "close");
  }
  Record(st, size, start);
}

void Bare(benchmark::State& st, const std::string& path, std::int64_t size) {
  std::string buf(kBuffer, '\0');
  const auto start = Clock::now();
  for (auto _ : st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Must(fd >= 0, "bare open");
    internal::digest::SHA256 hash;
    std::int64_t total = 0;
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      Must(n >= 0, "bare read");
      if (n == 0) break;
      hash.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      total += n;
    }
    benchmark::DoNotOptimize(hash.Sum());
    Must(total == size, "bare size");
    Must(::close(fd) == 0, "bare close");
  }
  Record(st, size, start);
}

void BM_Read1MiB(benchmark::State& st) { Verified(st, "1m", 1 << 20); }
void BM_Bare1MiB(benchmark::State& st) { Bare(st, Blobs().file_1m, 1 << 20); }
void BM_Read64MiB(benchmark::State& st) { Verified(st, "64m", 64 << 20); }
void BM_Bare64MiB(benchmark::State& st) { Bare(st, Blobs().file_64m, 64 << 20); }

BENCHMARK(BM_Bare1MiB)->Iterations(200)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_Read1MiB)->Iterations(200)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_Bare64MiB)->Iterations(4)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_Read64MiB)->Iterations(4)->Repetitions(kRepetitions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("bench_blobs_read");
  Bench& e = Blobs();
  g_peak_before_kib = PeakKiB();
  {
    // Warm the page cache with both files.
    std::string buf(kBuffer, '\0');
    for (const std::string& path : {e.file_1m, e.file_64m}) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      Must(fd >= 0, "warm open");
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
  bench_medians::Reporter r("MiB/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians of %d interleaved repetitions, warm cache, 64 KiB buffers\n", kRepetitions);
  std::printf("%-8s %14s %14s %8s\n", "object", "verified MiB/s", "bare MiB/s", "ratio");
  for (const char* size : {"1MiB", "64MiB"}) {
    const double v = r.Median(std::string("BM_Read") + size);
    const double b = r.Median(std::string("BM_Bare") + size);
    std::printf("%-8s %14.0f %14.0f %7.1f%%\n", size, v, b, b > 0 ? 100 * v / b : 0);
  }
  std::printf("peak memory (max RSS): %.1f MiB after the setup uploads, %.1f MiB at the end\n",
              static_cast<double>(g_peak_before_kib) / 1024.0, static_cast<double>(PeakKiB()) / 1024.0);
  if (Error err = e.store->Close(Context())) std::fprintf(stderr, "close: %s\n", err.Text().c_str());
  std::filesystem::remove_all(g_dir);
  return 0;
}
