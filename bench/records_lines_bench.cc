// Line writers: MB/s of typical text lines and of compact JSON lines
// written in 64 KiB pieces through Write into an open records store's
// record queue (each line one record: cut, classified, its level found,
// checked and queued). Beside it, `bare`: the same pieces cut at line feeds
// and each line copied into a vector of strings, the least a line splitter
// does. The store runs manual and the queue is drained (untimed) after each
// piece, so storage is not measured. Timed by CPU time (the machine is
// shared); repetitions run interleaved; the table shows medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/records/lines.h"
#include "quernhold/records/records.h"
#include "records_setup.h"

namespace {

using bench_medians::Must;
using namespace quernhold;

constexpr int kRepetitions = 5;
constexpr std::size_t kPiece = 64 * 1024;

std::string g_dir;

// About 64 KiB of whole lines of one kind.
std::string Piece(bool json) {
  std::string out;
  for (int i = 0; out.size() < kPiece - 200; i++) {
    const std::string n = std::to_string(i);
    if (json) {
      out += R"({"time":"2026-12-13T21:07:03.)" + std::to_string(100 + i % 900) +
             R"(Z","level":"info","msg":"request handled","path":"/v1/items/)" + n +
             R"(","status":200,"ms":12.5,"user":"u-)" + n + "\"}\n";
    } else {
      out += "2026-12-13 21:07:03." + std::to_string(100 + i % 900) + " INFO  [http] request handled path=/v1/items/" +
             n + " status=200 took 12.5ms user u-" + n + "\n";
    }
  }
  return out;
}

bench_records::Engine& Records() {
  static bench_records::Engine* e = new bench_records::Engine(bench_records::OpenEngine(g_dir));
  return *e;
}

void Rate(benchmark::State& state, std::size_t bytes) {
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6,
                         benchmark::Counter::kIsRate);
}

template <bool kJSON>
void BM_Lines(benchmark::State& state) {
  bench_records::Engine& e = Records();
  const std::string piece = Piece(kJSON);
  auto w = records::Lines(*e.records, kJSON ? "json" : "text");
  for (auto _ : state) {
    Must(!w->Write(piece), "write");
    state.PauseTiming();
    e.Drain();
    state.ResumeTiming();
  }
  (void)w->Close();
  e.Drain();
  Rate(state, piece.size());
}

template <bool kJSON>
void BM_BareLines(benchmark::State& state) {
  const std::string piece = Piece(kJSON);
  std::vector<std::string> lines;
  for (auto _ : state) {
    const char* p = piece.data();
    const char* end = p + piece.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) nl = end;
      lines.emplace_back(p, nl);
      p = nl + 1;
    }
    benchmark::DoNotOptimize(lines.data());
    state.PauseTiming();
    lines.clear();
    state.ResumeTiming();
  }
  Rate(state, piece.size());
}

BENCHMARK(BM_Lines<false>)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_BareLines<false>)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_Lines<true>)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_BareLines<true>)->MinTime(0.3)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("qh-records-lines-bench");
  bench_medians::Reporter r("MB/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians of %d repetitions\n%-6s %12s %12s %8s %14s\n", kRepetitions, "lines", "writer MB/s",
              "bare MB/s", "ratio", "lines/s");
  for (bool json : {false, true}) {
    const double v = r.Median(json ? "BM_Lines<true>" : "BM_Lines<false>");
    const double b = r.Median(json ? "BM_BareLines<true>" : "BM_BareLines<false>");
    const std::string piece = Piece(json);
    const double per_line = static_cast<double>(piece.size()) /
                            static_cast<double>(std::count(piece.begin(), piece.end(), '\n'));
    std::printf("%-6s %12.1f %12.1f %8.2f %14.0f\n", json ? "json" : "text", v, b, b > 0 ? v / b : 0,
                v * 1e6 / per_line);
  }
  bench_records::Engine& e = Records();
  const records::Stats st = e.records->Stats();
  std::printf("dropped records: %llu; peak memory %ld KiB\n", static_cast<unsigned long long>(st.Dropped),
              bench_medians::PeakKiB());
  Must(!e.store->Close(Context()), "close");
  std::filesystem::remove_all(g_dir);
  return 0;
}
