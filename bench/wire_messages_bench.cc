// Encoding and decoding of the engines' hottest messages, each beside a bare
// memcpy of its body ("x_bare" is the message's time over memcpy's). Before
// the timings, the worst memory a decoded request holds per body byte: every
// field of every kind filled with a list of the smallest elements. After
// them, a table of medians over the repetitions (run with
// --benchmark_repetitions=N; repetitions interleave).
#include <benchmark/benchmark.h>
#include <cxxabi.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>
#include <new>
#include <string>

#include "medians.h"
#include "quernhold/server/wire/message_kinds.h"

namespace {

namespace wire = quernhold::server::wire;

// Live and peak heap bytes, counted by the global allocation functions below.
std::atomic<std::int64_t> g_live{0};
// Peak live bytes since the last reset; worstRatio resets it to the live count before each decode.
std::atomic<std::int64_t> g_peak{0};
bool g_counting = false;  // only while the ratios are measured, so timings pay nothing

void* counted(std::size_t n) {
  // A request for zero bytes still asks for one byte, because operator new must return a distinct
  // non-null pointer.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (!g_counting) return p;
  // fetch_add returns the total before the add, so adding the size again gives the new total.
  // malloc_usable_size measures the block actually given out, which can be more than n, and the
  // frees subtract the same measure.
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  // Raises the peak only upward; a failed compare_exchange reloads peak, and the loop ends once
  // the peak is at least now.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

// Frees with the same usable-size measure that counted uses.
void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  if (g_counting) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// Every form of global new and delete, sized ones included, goes through counted and uncounted, so
// the decodes' allocations are all seen.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

// The largest peak of held bytes over body bytes, over every field number of
// kind M holding an array of ~64 KiB of one of the smallest elements.
template <class M>
std::pair<double, std::string> worstRatio() {
  // The candidate elements, each one or two bytes long.
  static const char* kElements[] = {"\x80", "\xa0", "\xc0", "\x90", "\x00", "\xc4\x00"};
  double worst = 0;
  std::string what = "-";
  // Field numbers 0 through 16, each paired with each element.
  for (unsigned field = 0; field <= 16; field++) {
    for (const char* e : kElements) {
      // strlen stops at a NUL, so "\x00" measures 0 and is widened to 1; the append below then
      // writes the NUL byte itself.
      const std::size_t width = std::max<std::size_t>(1, std::strlen(e));
      // About 64 KiB of elements: 65536 one-byte elements or 32768 two-byte ones.
      const std::uint32_t n = 65536 / static_cast<std::uint32_t>(width);
      std::string body = "\x81";
      body += static_cast<char>(field);
      body += '\xdd';
      // Writes the count as four bytes, the most significant first.
      for (int s = 24; s >= 0; s -= 8) body += static_cast<char>(n >> s);
      for (std::uint32_t i = 0; i < n; i++) body.append(e, width);
      M m;
      const std::int64_t before = g_live.load();
      // Resets the peak to the current live total, so that the difference below is what this
      // decode alone held at most.
      g_peak.store(before);
      const quernhold::Error err = m.Decode(body);
      // Divided by the whole body, including the leading bytes before the elements.
      const double ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(body.size());
      // A body that the message refuses does not count; only accepted bodies set the worst ratio.
      if (!err && ratio > worst) {
        worst = ratio;
        char buf[64];
        std::snprintf(buf, sizeof buf, "field %u, elements %02x", field, static_cast<unsigned char>(e[0]));
        what = buf;
      }
    }
  }
  return {worst, what};
}

template <class... M>
void printRatios(std::tuple<M...>*) {
  std::printf("%-16s %9s  %s\n", "message", "bytes/B", "worst body");
  auto one = [](const char* mangled, std::pair<double, std::string> r) {
    int status = 0;
    char* full = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = full != nullptr ? full : mangled;
    std::free(full);
    // Keeps the text after the last ':'; with no ':' rfind gives npos, npos + 1 wraps to 0, and
    // the whole name is kept.
    name = name.substr(name.rfind(':') + 1);
    std::printf("%-16s %9.1f  %s\n", name.c_str(), r.first, r.second.c_str());
  };
  (one(typeid(M).name(), worstRatio<M>()), ...);
  std::printf("\n");
}

// The latest bare memcpy time per case name, which encode and decode compare against.
std::map<std::string, double> g_bare_ns;

// Wall time measured around the whole loop and divided by the iterations, kept apart from the
// library's own timing so it can be compared across benchmarks.
double elapsedNs(std::chrono::steady_clock::time_point start, benchmark::State& state) {
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / static_cast<double>(state.iterations());
}

std::vector<std::pair<std::string, std::size_t>> g_cases;  // name, body bytes

void finish(benchmark::State& state, const std::string& name, std::size_t body, double ns) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body));
  state.counters["body_B"] = static_cast<double>(body);
  state.counters["ns"] = ns;
  // x_bare appears only once the bare memcpy of the same case has recorded a positive time; encode
  // at 90 ns over memcpy at 30 ns gives 3.
  if (auto it = g_bare_ns.find(name); it != g_bare_ns.end() && it->second > 0) state.counters["x_bare"] = ns / it->second;
}

template <class M>
void registerCase(const std::string& name, const M& m) {
  std::string body;
  m.Append(body);
  g_cases.emplace_back(name, body.size());
  // Registered before encode and decode, so in registration order its time is recorded first for
  // the case.
  benchmark::RegisterBenchmark(("bare_memcpy/" + name).c_str(), [name, body](benchmark::State& state) {
    std::string buf;
    buf.reserve(body.size());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      buf.assign(body);
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
    }
    const double ns = elapsedNs(start, state);
    g_bare_ns[name] = ns;
    finish(state, name, body.size(), ns);
  });
  // The message is captured by value, so each benchmark encodes its own copy.
  benchmark::RegisterBenchmark(("encode/" + name).c_str(), [name, m, size = body.size()](benchmark::State& state) {
    std::string buf;
    buf.reserve(size);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      buf.clear();
      m.Append(buf);
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
    }
    finish(state, name, size, elapsedNs(start, state));
  });
  benchmark::RegisterBenchmark(("decode/" + name).c_str(), [name, body](benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      // A fresh message each iteration, so the timing includes building and freeing the decoded
      // fields.
      M back;
      if (back.Decode(body)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(&back);
    }
    finish(state, name, body.size(), elapsedNs(start, state));
  });
}

void registerAll() {
  static const std::string key16 = "user-0000000042:";
  static const std::string value100(100, 'v');
  registerCase("kv_get", wire::KVCall{.Handle = 3, .Owners = {"tenant-7"}, .Key = key16});
  registerCase("kv_set", wire::KVCall{.Handle = 3, .Owners = {"tenant-7"}, .Key = key16,
                                      .Value = {.Kind = wire::KVKind::Bytes, .Bytes = value100}});
  wire::KVEntry entry;
  entry.Found = true;
  entry.Value.Kind = wire::KVKind::Bytes;
  entry.Value.Bytes = value100;
  entry.Version = "1z3k9";
  entry.Expires = 1700000000000;
  registerCase("kv_entry", entry);
  registerCase("jobs_lease", wire::JobsLease{.Handle = 2, .Lease = std::chrono::milliseconds(30000)});
  std::string json = "{\"user\":42,\"payload\":\"";
  // Pads the JSON to exactly 256 bytes: the prefix is 22 bytes, so 256 - 22 - 2 = 232 'p' bytes,
  // then the closing 2.
  json += std::string(256 - json.size() - 2, 'p');
  json += "\"}";
  registerCase("jobs_held", wire::JobsHeld{.Found = true, .Job = 17, .Key = "order-000123", .Value = json,
                                           .At = 1700000000000, .Attempt = 1});
  // Each list size gives two cases: n outcomes with job ids 1 to n, and n empty errors.
  for (int n : {1, 64}) {
    wire::JobsOutcomes o;
    wire::JobsSettled s;
    for (int i = 0; i < n; i++) {
      o.Outcomes.push_back({.Job = static_cast<std::uint64_t>(i + 1), .How = 1});
      s.Errors.emplace_back(std::nullopt);
    }
    registerCase("jobs_outcomes_" + std::to_string(n), o);
    registerCase("jobs_settled_" + std::to_string(n), s);
  }
  wire::MetricsSeries series{.Labels = {{"__name__", "cpu_seconds"}, {"host", "a1"}}, .Kind = "counter"};
  // 1000 points with times 1000 apart and values rising by 0.25.
  for (int i = 0; i < 1000; i++) {
    series.Times.push_back(1700000000000 + i * 1000);
    series.Values.push_back(i * 0.25);
  }
  registerCase("metrics_series_1000", series);
}

}  // namespace

int main(int argc, char** argv) {
  // --no_ratios leaves the ratios out (for profiling the timings alone).
  const auto no_ratios = std::find_if(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--no_ratios") == 0; });
  if (no_ratios != argv + argc) {
    // Moves the flag to the end and drops it from argc, so the benchmark library never sees an
    // argument it does not know.
    std::rotate(no_ratios, no_ratios + 1, argv + argc);
    argc--;
  } else {
    // Counting is on only while the ratios are measured, so the timed runs pay nothing for it.
    g_counting = true;
    printRatios(static_cast<wire::testing::MessageKinds*>(nullptr));
    g_counting = false;
  }
  registerAll();
  bench_medians::Reporter r("ns");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians: ns per message, GB/s of body, and the decode's speed as a share of memcpy's\n");
  std::printf("%-20s %6s %9s %9s %7s %9s %7s %8s\n", "case", "body_B", "memcpy", "encode", "GB/s", "decode",
              "GB/s", "%memcpy");
  for (const auto& [name, size] : g_cases) {
    const double bare = r.Median("bare_memcpy/" + name), enc = r.Median("encode/" + name),
                 dec = r.Median("decode/" + name);
    // Skips a case whose three medians are all zero.
    if (bare == 0 && enc == 0 && dec == 0) continue;
    // Bytes per nanosecond equal GB/s: 256 bytes in 128 ns is 2 GB/s.
    const auto gbs = [size = size](double ns) { return ns > 0 ? static_cast<double>(size) / ns : 0.0; };
    // The last column is memcpy's time as a percentage of the decode's: memcpy at 20 ns and decode
    // at 80 ns give 25%.
    std::printf("%-20s %6zu %9.1f %9.1f %7.2f %9.1f %7.2f %7.1f%%\n", name.c_str(), size, bare, enc, gbs(enc), dec,
                gbs(dec), dec > 0 ? 100 * bare / dec : 0.0);
  }
  return 0;
}
