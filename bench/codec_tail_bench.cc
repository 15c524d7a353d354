// The tail chunks that scrape-shaped ingest encodes again for every new
// sample (bench/metrics_ingest_bench.cc: counters that grow by hundredths,
// gauges that wander by hundredths, one sample every 15 s, open chunks of
// 121 to 205 samples), and how much of that encode goes to the entropy
// stages: the Huffman packing of the value deltas and the Zstandard frame of
// the payload, each attempted whenever its size floor cannot rule it out.
//
// Cases, in appends per second (one encode of a chunk is one append):
// - BM_TailEncode: Codec::Encode of the chunk, as ingest runs it.
// - BM_TailAttempts: the two floors and, where they pass, the Huffman coder
//   and the Zstandard frame, on the streams Encode chose for the chunk.
// - BM_BareTail: the CRC-32C over the chunk's body, the one pass over the
//   block that any rewrite of it makes.
// The table shows the medians, the share of the encode spent on the
// attempts, and how often each attempt ran and how often it won (its output
// chosen for the block).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "medians.h"
#include "quernhold/codec/bits.h"
#include "quernhold/codec/checksum.h"
#include "quernhold/codec/codec.h"
#include "quernhold/codec/core.h"
#include "quernhold/codec/floors.h"
#include "quernhold/codec/huffman.h"

namespace {

namespace qc = quernhold::codec;
using qc::Sample;

constexpr int kSeries = 200;
constexpr int kFrom = 121, kTo = 205;  // the open chunk's sizes the ingest bench sees
constexpr int kRepetitions = 7;

// One open chunk: its samples and what Encode made of them.
struct Chunk {
  std::vector<Sample> samples;
  std::string body;
  std::string payload;  // empty when Encode compressed it
  std::string varints;  // the value deltas as the Huffman packing sees them; empty when not packed
  std::size_t packed = 0;  // the value stream's length as chosen
};

std::unique_ptr<qc::Codec>& Codec() {
  static auto c = std::move(*qc::Codec::New());
  return c;
}

// Each series' samples made as the ingest benchmark makes them, then every
// prefix of kFrom to kTo samples: the chunks its calls encode.
std::vector<Chunk> Generate() {
  std::mt19937_64 rng{42};
  std::vector<std::vector<Sample>> series(kSeries);
  std::vector<double> v(kSeries, 100);
  for (int k = 0; k < kTo; ++k)
    for (int i = 0; i < kSeries; ++i) {
      const bool counter = i % 2 == 0;
      const double step = static_cast<double>(rng() % 1'000) / 100;
      v[i] = counter ? v[i] + step : std::max(0.0, v[i] + step - 5);
      series[i].push_back({1'700'000'000'000 + k * 15'000LL, std::round(v[i] * 100) / 100});
    }
  std::vector<Chunk> out;
  for (int n = kFrom; n <= kTo; ++n)
    for (const auto& s : series) {
      Chunk c;
      c.samples.assign(s.begin(), s.begin() + n);
      c.body = Codec()->Encode(c.samples)->body;
      const auto mode = static_cast<std::uint8_t>(c.body[1]);
      const std::size_t times = qc::LoadLE16(c.body.data() + 2);
      if ((mode & qc::kCompressedBit) == 0) c.payload = c.body.substr(4, c.body.size() - 8);
      const int value_mode = (mode >> 2) & 7;
      c.packed = c.payload.size() - times;
      // Word-packed decimal or integer deltas: their varints.
      if (!c.payload.empty() && (value_mode == 2 || value_mode == 4) && c.payload[times] == 0) {
        const int scale = value_mode == 4 ? c.payload[times + 1] : 0;
        std::int64_t prev = std::llround(c.samples[0].Value * std::pow(10, scale));
        char buf[10];
        for (std::size_t i = 1; i < c.samples.size(); ++i) {
          const std::int64_t x = std::llround(c.samples[i].Value * std::pow(10, scale));
          c.varints.append(buf, qc::PutUvarint(buf, qc::Zigzag(x - prev)));
          prev = x;
        }
      }
      out.push_back(std::move(c));
    }
  return out;
}

const std::vector<Chunk>& Data() {
  static const std::vector<Chunk> chunks = Generate();
  return chunks;
}

template <class F>
void Timed(benchmark::State& state, F&& f) {
  double n = 0;
  for (auto _ : state) n += f();
  state.counters["appends/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}

struct Attempts {
  long huffman_floor = 0, huffman_run = 0, huffman_won = 0;
  long frame_floor = 0, frame_run = 0, frame_won = 0;
};
Attempts g_attempts;

void BM_TailEncode(benchmark::State& state) {
  const auto& data = Data();
  std::size_t i = 0;
  Timed(state, [&] {
    benchmark::DoNotOptimize(Codec()->Encode(data[i++ % data.size()].samples));
    return 1.0;
  });
}

void BM_TailAttempts(benchmark::State& state) {
  const auto& data = Data();
  auto cctx = std::move(*qc::CodecCore::NewCCtx());
  qc::FloorScratch floors;
  qc::HuffmanScratch huffman;
  std::string frame(ZSTD_compressBound(qc::kMaxPayload), '\0'), coded;
  std::size_t i = 0;
  Attempts a;
  Timed(state, [&] {
    const Chunk& c = data[i++ % data.size()];
    // Framing of the packed stream: the packing byte and the scale byte.
    if (!c.varints.empty() && c.packed > 3) {
      ++a.huffman_floor;
      if (qc::HuffmanMayReach(c.varints, c.packed - 3)) {
        ++a.huffman_run;
        coded.clear();
        if (huffman.Encode(c.varints, coded) && coded.size() + 2 < c.packed) ++a.huffman_won;
      }
    }
    if (c.payload.size() >= qc::kCompressFrom) {
      ++a.frame_floor;
      if (floors.FrameMayBeShorter(c.payload, c.payload.size())) {
        ++a.frame_run;
        const std::size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), c.payload.data(), c.payload.size());
        if (!ZSTD_isError(n) && n < c.payload.size()) ++a.frame_won;
      }
    }
    return 1.0;
  });
  g_attempts = a;
}

void BM_BareTail(benchmark::State& state) {
  const auto& data = Data();
  std::size_t i = 0;
  Timed(state, [&] {
    benchmark::DoNotOptimize(qc::Crc32c(0, data[i++ % data.size()].body));
    return 1.0;
  });
}

BENCHMARK(BM_TailEncode)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_TailAttempts)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_BareTail)->MinTime(0.3)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  bench_medians::Reporter r("appends/s");
  bench_medians::Run(argc, argv, r);
  const double encode = r.Median("BM_TailEncode"), attempts = r.Median("BM_TailAttempts"),
               bare = r.Median("BM_BareTail");
  std::printf("\nmedians of %d repetitions, %d series, open chunks of %d to %d samples\n", kRepetitions, kSeries, kFrom,
              kTo);
  std::printf("%-28s %14s %10s\n", "appends/s", "median", "vs encode");
  std::printf("%-28s %14.0f %10.3f\n", "encode (ingest's path)", encode, 1.0);
  std::printf("%-28s %14.0f %10.3f\n", "entropy attempts alone", attempts, attempts > 0 ? encode / attempts : 0);
  std::printf("%-28s %14.0f %10.3f\n", "bare: CRC-32C of the body", bare, bare > 0 ? encode / bare : 0);
  const Attempts& a = g_attempts;
  std::printf("share of the encode spent on entropy attempts: %.2f\n", attempts > 0 ? encode / attempts : 0);
  std::printf("huffman packing: %ld chunks, %ld past the floor and coded, %ld won\n", a.huffman_floor, a.huffman_run,
              a.huffman_won);
  std::printf("zstd frame:      %ld payloads, %ld past the floor and compressed, %ld won\n", a.frame_floor, a.frame_run,
              a.frame_won);
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024.0);
  return 0;
}
