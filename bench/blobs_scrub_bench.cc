// Scrub slices over a store of mixed sizes (4 KiB and 16 KiB inline, 64 KiB
// to 8 MiB files), at the 1 MiB floor of the pace and at the pace of a
// 100 GiB store (2,485,513 bytes: a damaged placeholder content makes up the
// named bytes and is skipped), beside the `bare` baseline: the same contents
// as plain files, read in order in 1 MiB reads and hashed with the same
// SHA-256, a slice's bytes at a time. Warm cache. After the run a table shows
// the bytes a slice read against its pace (slices that end a pass read what
// was left and are counted apart), the median slice time, the ratio of bare
// to scrub time, and the peak memory of the process and of the store's budget.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "blobs_setup.h"
#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/blobs/scrub.h"
#include "quernhold/blobs/state.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/store.h"

namespace {

using bench_medians::Must;
using bench_medians::PeakKiB;

using namespace quernhold;
using Clock = std::chrono::steady_clock;
namespace detail = blobs::detail;
namespace digest = internal::digest;

constexpr std::int64_t kKiB = 1024, kMiB = 1 << 20;
constexpr std::int64_t kSizes[] = {4 * kKiB, 16 * kKiB, 64 * kKiB, 256 * kKiB, kMiB, 3 * kMiB, 8 * kMiB};
constexpr int kRounds = 8;                       // ~99 MiB named
constexpr std::int64_t kBigPace = 2485513;       // 100 GiB / 43,200
constexpr std::int64_t kBudget = 64 * kMiB;

std::string g_dir;
long g_peak_filled = 0;

struct Bench : bench_blobs::Engine {
  sqlite3* db = nullptr;  // a connection of its own, for the place and the placeholder
  std::vector<std::string> bare_files;
  std::int64_t named = 0;
};

void Exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), msg ? msg : "");
    std::abort();
  }
}

std::int64_t PlacePace(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, "select pace from scrub", -1, &st, nullptr) == SQLITE_OK, "prepare");
  Must(sqlite3_step(st) == SQLITE_ROW, "place");
  const std::int64_t pace = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return pace;
}

Bench& Blobs() {
  static Bench* e = [] {
    auto* x = new Bench;
    Context ctx;
    bench_blobs::Open(*x, g_dir + "/store", {.Manual = true, .Memory = kBudget});
    std::filesystem::create_directories(g_dir + "/bare");
    std::string piece(static_cast<std::size_t>(8 * kMiB), '\0');
    for (std::size_t i = 0; i < piece.size(); i++) piece[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    int n = 0;
    for (int round = 0; round < kRounds; round++) {
      for (std::int64_t size : kSizes) {
        const std::string_view bytes(piece.data() + (n % 7), static_cast<std::size_t>(size));
        auto up = x->bucket.Create(ctx, "k" + std::to_string(n));
        Must(up.has_value(), "create");
        for (std::int64_t at = 0; at < size; at += 64 * kKiB)
          Must(up->Write(bytes.substr(static_cast<std::size_t>(at), 64 * kKiB)).has_value(), "write");
        Must(up->Commit(ctx).has_value(), "commit");
        const std::string path = g_dir + "/bare/" + std::to_string(n);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        Must(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "bare");
        ::close(fd);
        x->bare_files.push_back(path);
        x->named += size;
        n++;
      }
    }
    Must(sqlite3_open_v2((g_dir + "/store/blobs/blobs.db").c_str(), &x->db, SQLITE_OPEN_READWRITE, nullptr) ==
             SQLITE_OK,
         "open blobs.db");
    sqlite3_busy_timeout(x->db, 5000);
    g_peak_filled = PeakKiB();
    return x;
  }();
  return *e;
}

// Per case, over every measured slice.
struct Tally {
  std::int64_t slices = 0, full = 0, full_bytes = 0, ends = 0;
  std::int64_t min_full = INT64_MAX, max_full = 0, reads = 0;
  std::int64_t pace = 0;
};
std::map<std::string, Tally> g_tally;

// Starts a pass at the given pace: the placeholder is there for the large one.
void StartPass(Bench& e, std::int64_t pace) {
  Exec(e.db, "delete from contents where id = 900000000");
  if (pace == kBigPace)
    Exec(e.db, "insert into contents (id, names, size, sha256, inline, damaged) values (900000000, 1, " +
                   std::to_string(107374182400 - e.named) + ", zeroblob(32), 0, 1)");
  Exec(e.db, "update scrub set content = 0, offset = 0, state = null, pace = 0");
}

void Scrub(benchmark::State& st, std::int64_t pace, const std::string& name) {
  Bench& e = Blobs();
  Context ctx;
  StartPass(e, pace);
  Tally& t = g_tally[name];
  t.pace = pace;
  double secs = 0;
  for (auto _ : st) {
    const auto start = Clock::now();
    detail::ScrubResult r = detail::Scrub(ctx, *e.blobs->state());
    secs += std::chrono::duration<double>(Clock::now() - start).count();
    Must(!r.err && r.hold == kMiB && r.damaged == 0, "scrub");
    st.PauseTiming();
    const bool ended = PlacePace(e.db) == 0;
    st.ResumeTiming();
    t.slices++;
    t.reads += r.reads;
    if (ended) {
      t.ends++;
      continue;
    }
    t.full++;
    t.full_bytes += r.read;
    t.min_full = std::min(t.min_full, r.read);
    t.max_full = std::max(t.max_full, r.read);
  }
  st.counters["slice_us"] = 1e6 * secs / static_cast<double>(st.iterations());
}

// The same contents as plain files, walked in order a slice's bytes at a
// time: open, 1 MiB preads, SHA-256, close at each content's end.
struct BareCursor {
  std::size_t file = 0;
  std::int64_t offset = 0;
  int fd = -1;
  digest::SHA256 h;
};
std::map<std::string, BareCursor> g_cursor;

void Bare(benchmark::State& st, std::int64_t pace, const std::string& name) {
  Bench& e = Blobs();
  BareCursor& c = g_cursor[name];
  std::vector<char> buf(static_cast<std::size_t>(kMiB));
  std::string sums;
  double secs = 0;
  for (auto _ : st) {
    const auto start = Clock::now();
    std::int64_t read = 0;
    while (read < pace) {
      if (c.file == e.bare_files.size()) c.file = 0;
      if (c.fd < 0) {
        c.fd = ::open(e.bare_files[c.file].c_str(), O_RDONLY | O_CLOEXEC);
        Must(c.fd >= 0, "bare open");
        c.offset = 0;
        c.h = digest::SHA256();
      }
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kMiB, pace - read));
      const ssize_t n = ::pread(c.fd, buf.data(), want, c.offset);
      Must(n >= 0, "bare read");
      c.h.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      c.offset += n;
      read += n;
      if (static_cast<std::size_t>(n) < want) {  // the content's end
        sums = c.h.Sum();
        ::close(c.fd);
        c.fd = -1;
        c.file++;
      }
    }
    secs += std::chrono::duration<double>(Clock::now() - start).count();
  }
  benchmark::DoNotOptimize(sums);
  st.counters["slice_us"] = 1e6 * secs / static_cast<double>(st.iterations());
}

void BM_ScrubFloor(benchmark::State& st) { Scrub(st, kMiB, "scrub 1 MiB"); }
void BM_BareFloor(benchmark::State& st) { Bare(st, kMiB, "bare 1 MiB"); }
void BM_ScrubBig(benchmark::State& st) { Scrub(st, kBigPace, "scrub 2485513"); }
void BM_BareBig(benchmark::State& st) { Bare(st, kBigPace, "bare 2485513"); }

BENCHMARK(BM_BareFloor)->Iterations(120)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ScrubFloor)->Iterations(120)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_BareBig)->Iterations(60)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ScrubBig)->Iterations(60)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("bench_blobs_scrub");
  bench_medians::Reporter reporter("slice_us");
  bench_medians::Run(argc, argv, reporter);
  Bench& e = Blobs();
  std::printf("\nnamed bytes %lld in %zu contents; bytes per slice of the slices that do not end a pass\n",
              static_cast<long long>(e.named), e.bare_files.size());
  std::printf("%-8s %8s %10s %10s %10s %7s %6s %6s %10s %10s %7s\n", "pace", "slices", "mean", "min", "max",
              "mean/pc", "ends", "reads", "scrub us", "bare us", "bare/sc");
  for (auto [pace, scrub, bare] : {std::tuple{kMiB, "BM_ScrubFloor", "BM_BareFloor"},
                                    std::tuple{kBigPace, "BM_ScrubBig", "BM_BareBig"}}) {
    const Tally& t = g_tally[pace == kMiB ? "scrub 1 MiB" : "scrub 2485513"];
    if (t.slices == 0) continue;
    const double mean = t.full ? static_cast<double>(t.full_bytes) / static_cast<double>(t.full) : 0;
    const double s = reporter.Median(scrub), b = reporter.Median(bare);
    std::printf("%-8lld %8lld %10.0f %10lld %10lld %6.1f%% %6lld %6.2f %10.0f %10.0f %6.0f%%\n",
                static_cast<long long>(pace), static_cast<long long>(t.slices), mean,
                static_cast<long long>(t.full ? t.min_full : 0), static_cast<long long>(t.max_full),
                100 * mean / static_cast<double>(pace), static_cast<long long>(t.ends),
                static_cast<double>(t.reads) / static_cast<double>(t.slices), s, b, s > 0 ? 100 * b / s : 0);
  }
  const MemoryUsage mem = e.store->Memory();
  std::printf("peak memory: process %ld KiB after filling, %ld KiB at the end; store budget peak %lld bytes\n",
              g_peak_filled, PeakKiB(), static_cast<long long>(mem.peak));
  Context ctx;
  sqlite3_close(e.db);
  (void)e.store->Close(ctx);  // a failed close changes no figure
  std::filesystem::remove_all(g_dir);
  return 0;
}
