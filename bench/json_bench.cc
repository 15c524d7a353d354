// Valid over a log-record-like object (the records engine validates every
// field value of every record it ingests), beside a bare scan of the same
// bytes as the baseline, and the writer's string escaping.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "quernhold/json/json.h"

namespace {

namespace json = quernhold::json;

// About 200 bytes, the shape of an exact-JSON log line.
const std::string kRecord =
    R"({"time":"2026-12-13T21:07:03.042Z","level":"INFO","msg":"request served","method":"GET",)"
    R"("path":"/api/v1/items/42","status":200,"bytes":5120,"ms":12.5,"user":{"id":"u-1234","admin":false},)"
    R"("tags":["web","edge"]})";

void BM_Valid(benchmark::State& state) {
  for (auto _ : state) {
    bool ok = json::Valid(kRecord);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}
BENCHMARK(BM_Valid);

// Short field values, as the log path validates them one by one.
void BM_ValidFieldValues(benchmark::State& state) {
  const std::string values[] = {"200", "\"GET\"", "12.5", "\"/api/v1/items/42\"", "false", R"(["web","edge"])"};
  std::size_t bytes = 0;
  for (const auto& v : values) bytes += v.size();
  for (auto _ : state) {
    for (const auto& v : values) {
      bool ok = json::Valid(v);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValidFieldValues);

// Baseline: memchr over the same bytes, the least a validator must read.
void BM_BaselineMemchr(benchmark::State& state) {
  for (auto _ : state) {
    const void* p = std::memchr(kRecord.data(), '\x01', kRecord.size());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}
BENCHMARK(BM_BaselineMemchr);

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::Parse(kRecord);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}
BENCHMARK(BM_Parse);

void BM_AppendString(benchmark::State& state) {
  const std::string text = "request served for user u-1234 at /api/v1/items/42 <edge> & more";
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendString);

}  // namespace

BENCHMARK_MAIN();
