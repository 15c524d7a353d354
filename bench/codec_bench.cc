// The sample block codec on scrape-like series (15 s interval, 240-sample
// blocks), beside zstd -3 on the raw 16-byte samples and a bare memcpy;
// and the tail chunk that ingest encodes again for every new sample.
//
// Regular series: 40% constant, 20% counters that step +1 on 2% of
// scrapes, 20% counters +Poisson(20), 10% two-decimal walks of up to
// ±0.05, 10% page gauges +Poisson(3)×4096. Irregular: the same with ±20 ms
// jitter and 1% of scrapes missed. After the run a table shows the bytes
// per sample of heads (codec blocks with their 26-byte head) and of sealed
// blocks (value body, directory entry, clock alone and shared by 100),
// beside the generator's entropy, and samples/s of encode and decode
// beside the bare paths with their ratios (medians of interleaved
// repetitions); a tail re-encode counts its one new sample. Every decode
// path reads each sample it yields once.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "medians.h"
#include "scrape_mix.h"
#include "quernhold/codec/codec.h"
#include "quernhold/metrics/clock.h"
#include "quernhold/metrics/metadata_codec.h"
#include "quernhold/metrics/sealed.h"
#include "quernhold/metrics/value_body.h"

namespace {

using quernhold::codec::Sample;
namespace qm = quernhold::metrics;

constexpr int kSeries = 200;
constexpr int kBlocksPerSeries = 4;
constexpr int kBlock = 240;

using Block = std::vector<Sample>;

// The blocks of one class of series.
std::vector<Block> Generate(bool irregular, std::uint64_t seed) {
  scrape_mix::Draws draws(seed);
  std::vector<Block> out;
  for (int s = 0; s < kSeries; ++s) {
    scrape_mix::Series series(s % 10, irregular, 1'700'000'000'000);
    for (int b = 0; b < kBlocksPerSeries; ++b) {
      Block block;
      while (static_cast<int>(block.size()) < kBlock) block.push_back(series.Next<Sample>(draws));
      out.push_back(std::move(block));
    }
  }
  return out;
}

double PoissonEntropyBits(double lambda) {
  double h = 0, p = std::exp(-lambda);
  for (int k = 0; k < 200; ++k) {
    if (p > 0) h -= p * std::log2(p);
    p *= lambda / (k + 1);
  }
  return h;
}

// Bytes per sample the generator's randomness needs, the floor of any codec.
double EntropyBytes(bool irregular) {
  const double rare = -(0.02 * std::log2(0.02) + 0.98 * std::log2(0.98));
  double bits = 0.2 * rare + 0.2 * PoissonEntropyBits(20) + 0.1 * std::log2(11) + 0.1 * PoissonEntropyBits(3);
  if (irregular) bits += std::log2(41) + -(0.01 * std::log2(0.01) + 0.99 * std::log2(0.99));
  return bits / 8;
}

std::unique_ptr<quernhold::codec::Codec>& Codec() {
  static auto c = std::move(*quernhold::codec::Codec::New());
  return c;
}

const std::vector<Block>& Data(bool irregular) {
  static const std::vector<Block> regular = Generate(false, 1), jittered = Generate(true, 2);
  return irregular ? jittered : regular;
}

constexpr int kRepetitions = 7;

// Samples per second of the loop, as the "samples/s" counter the medians
// are taken of.
template <class F>
void Timed(benchmark::State& state, F&& f) {
  double samples = 0;
  for (auto _ : state) samples += f();
  state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
}

// What a caller does with each decoded sample, the same on every decode
// path: reads its time and value bits.
inline std::uint64_t Touch(const Sample& s) {
  std::uint64_t bits;
  std::memcpy(&bits, &s.Value, 8);
  return bits ^ static_cast<std::uint64_t>(s.At);
}
std::uint64_t TouchAll(const Sample* s, std::size_t n) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < n; ++i) seen += Touch(s[i]);
  return seen;
}

void BM_Encode(benchmark::State& state) {
  const auto& data = Data(state.range(0));
  std::size_t i = 0;
  Timed(state, [&] {
    const Block& b = data[i++ % data.size()];
    benchmark::DoNotOptimize(Codec()->Encode(b));
    return static_cast<double>(b.size());
  });
}

// What an ingest call of one new sample costs the encoder: the series' tail
// chunk encoded again with the sample appended, a chunk of 1 to 240 samples
// in turn; one new sample an encode.
void BM_EncodeTail(benchmark::State& state) {
  const auto& data = Data(state.range(0));
  std::size_t i = 0;
  Timed(state, [&] {
    const Block& b = data[(i / kBlock) % data.size()];
    const std::size_t n = 1 + i++ % kBlock;
    benchmark::DoNotOptimize(Codec()->Encode(std::span(b).first(n)));
    return 1.0;
  });
}

void BM_Decode(benchmark::State& state) {
  const auto& data = Data(state.range(0));
  std::vector<quernhold::codec::Encoded> blocks;
  for (const Block& b : data) blocks.push_back(*Codec()->Encode(b));
  std::size_t i = 0;
  Timed(state, [&] {
    const auto& e = blocks[i++ % blocks.size()];
    auto it = Codec()->Decode(e.head, e.body);
    std::uint64_t seen = 0;
    while (it->Next()) seen += Touch(it->Current());
    benchmark::DoNotOptimize(seen);
    return static_cast<double>(e.head.Count);
  });
}

std::string Raw(const Block& b) {
  std::string raw(b.size() * 16, '\0');
  std::memcpy(raw.data(), b.data(), raw.size());
  return raw;
}

void BM_BareZstdEncode(benchmark::State& state) {
  const auto& data = Data(state.range(0));
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(kBlock * 16), '\0');
  std::size_t i = 0;
  Timed(state, [&] {
    const Block& b = data[i++ % data.size()];
    benchmark::DoNotOptimize(ZSTD_compressCCtx(c, out.data(), out.size(), b.data(), b.size() * 16, 3));
    return static_cast<double>(b.size());
  });
  ZSTD_freeCCtx(c);
}

// zstd -3 of the same growing chunks' raw samples.
void BM_BareZstdTail(benchmark::State& state) {
  const auto& data = Data(state.range(0));
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(kBlock * 16), '\0');
  std::size_t i = 0;
  Timed(state, [&] {
    const Block& b = data[(i / kBlock) % data.size()];
    const std::size_t n = 1 + i++ % kBlock;
    benchmark::DoNotOptimize(ZSTD_compressCCtx(c, out.data(), out.size(), b.data(), n * 16, 3));
    return 1.0;
  });
  ZSTD_freeCCtx(c);
}

void BM_BareZstdDecode(benchmark::State& state) {
  const auto& data = Data(state.range(0));
  std::vector<std::string> frames;
  for (const Block& b : data) {
    std::string out(ZSTD_compressBound(b.size() * 16), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), b.data(), b.size() * 16, 3));
    frames.push_back(out);
  }
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::vector<Sample> back(kBlock);
  std::size_t i = 0;
  Timed(state, [&] {
    const std::string& f = frames[i++ % frames.size()];
    const std::size_t n = ZSTD_decompressDCtx(d, back.data(), back.size() * 16, f.data(), f.size());
    benchmark::DoNotOptimize(TouchAll(back.data(), n / 16));
    return static_cast<double>(n / 16);
  });
  ZSTD_freeDCtx(d);
}

void BM_BareMemcpy(benchmark::State& state) {
  const auto& data = Data(false);
  std::vector<Sample> back(kBlock);
  std::size_t i = 0;
  Timed(state, [&] {
    const Block& b = data[i++ % data.size()];
    std::memcpy(back.data(), b.data(), b.size() * sizeof(Sample));
    benchmark::DoNotOptimize(TouchAll(back.data(), b.size()));
    return static_cast<double>(b.size());
  });
}

BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_EncodeTail)->Arg(0)->Arg(1)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_BareZstdEncode)->Arg(0)->Arg(1)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_BareZstdTail)->Arg(0)->Arg(1)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_BareZstdDecode)->Arg(0)->Arg(1)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_BareMemcpy)->MinTime(0.3)->Repetitions(kRepetitions);

struct Sizes {
  double head = 0, body = 0, entry = 0, clock = 0, zstd = 0, samples = 0;
};

Sizes Measure(bool irregular) {
  auto encoder = std::move(*quernhold::codec::Codec::New());
  auto decoder = std::move(*quernhold::codec::Codec::New());
  auto metadata = std::move(*qm::metadataCodec::newMetadataCodec());
  const qm::valueCodecs codecs{*encoder, *decoder, *metadata};
  Sizes s;
  int model = -2;
  for (std::size_t k = 0; k < Data(irregular).size(); ++k) {
    const Block& b = Data(irregular)[k];
    if (k % kBlocksPerSeries == 0) model = -2;
    s.samples += static_cast<double>(b.size());
    s.head += static_cast<double>(Codec()->Encode(b)->body.size() + 26);
    std::string raw = Raw(b), frame(ZSTD_compressBound(raw.size()), '\0');
    s.zstd += static_cast<double>(ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 3));
    qm::blockGroup g;
    qm::storedBlock sb;
    sb.head = {b.front().At, b.back().At, static_cast<int>(b.size()), b.front().Value};
    sb.clock = qm::encodeClockValues(b);
    auto values = *qm::encodeValues(b, model, codecs);
    model = values.modelScale;
    if (!values.body.empty()) {
      sb.body = values.body + "0000";
      sb.bodyBytes = static_cast<int>(sb.body.size());
      if (sb.body.size() > qm::kMaxInlineBody) {
        g.allocation = 1;
        sb.payload = 1 + static_cast<std::int64_t>(k);
      }
    }
    sb.summary = qm::exactSummarize(b, "gauge");
    g.blocks.push_back(sb);
    std::string entry;
    g.appendBlock(entry, 0);
    s.entry += static_cast<double>(entry.size());
    if (g.allocation) s.body += static_cast<double>(sb.body.size());
    s.clock += static_cast<double>(qm::encodeClockGroup(g).size());
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  bench_medians::Reporter r("samples/s");
  bench_medians::Run(argc, argv, r);

  std::printf("\nbytes/sample   %8s %8s %10s %12s %13s %8s %8s\n", "entropy", "head", "sealed:", "clock alone",
              "clock shared", "zstd-3", "raw");
  for (bool irregular : {false, true}) {
    const Sizes s = Measure(irregular);
    const double base = (s.body + s.entry) / s.samples;
    std::printf("%-14s %8.3f %8.3f %10s %12.3f %13.3f %8.3f %8.3f\n", irregular ? "irregular" : "regular",
                EntropyBytes(irregular), s.head / s.samples, "", base + s.clock / s.samples,
                base + s.clock / 100 / s.samples, s.zstd / s.samples, 16.0);
  }
  std::printf("\nmedians of %d repetitions\n%-30s %14s %14s %8s\n", kRepetitions, "samples/s", "codec", "bare",
              "ratio");
  auto row = [&r](const std::string& what, const std::string& ours, const std::string& bare) {
    const double o = r.Median(ours), b = r.Median(bare);
    std::printf("%-30s %14.0f %14.0f %8.2f\n", what.c_str(), o, b, b > 0 ? o / b : 0);
  };
  for (const char* cls : {"regular", "irregular"}) {
    const std::string arg = cls[0] == 'r' ? "/0" : "/1";
    row(std::string("encode vs zstd-3, ") + cls, "BM_Encode" + arg, "BM_BareZstdEncode" + arg);
    row(std::string("tail re-encode vs zstd-3, ") + cls, "BM_EncodeTail" + arg, "BM_BareZstdTail" + arg);
    row(std::string("decode vs zstd-3, ") + cls, "BM_Decode" + arg, "BM_BareZstdDecode" + arg);
    row(std::string("decode vs memcpy, ") + cls, "BM_Decode" + arg, "BM_BareMemcpy");
  }
}
