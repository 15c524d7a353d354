// Limiter decisions and counter adds. A held limiter decision (one hash, one
// shard lock, no SQL) at 1 and 16 threads on one hot key and on 100,000
// spread keys, beside `bare`: the same cell-rate step on one std::mutex and
// an unordered_map with no store around it. Counter adds held (LoseAtMost)
// beside stored (one grouped write each). The store runs manual (no flush
// jobs), and the table prints how many revisions each run took: 0 for the
// held paths shows that no SQL wrote between flushes (the spread keys are
// read in before timing, and with the hot key they fill the memory's bound
// exactly, so no run flushes). Repetitions run interleaved; the table shows
// medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "quernhold/base/context.h"
#include "quernhold/kv/kv.h"
#include "quernhold/store.h"
#include "medians.h"

namespace {

using bench_medians::Must;

using namespace quernhold;
using namespace std::chrono_literals;

// The held memory's bound is 100,000 counters: the spread keys and the hot
// one fill it without a flush.
constexpr int kSpread = 99'999;
constexpr int kRepetitions = 5;

std::string g_dir;
std::mutex g_mu;
std::map<std::string, std::int64_t> g_revisions;  // the most any run took

struct Engine {
  std::unique_ptr<Store> store;
  std::shared_ptr<kv::Store> kv;
  kv::Limiter limiter;
  kv::Counters held, stored;
  std::vector<std::string> keys;
};
Engine& Kv() {
  static Engine* e = [] {
    auto* en = new Engine;
    auto s = Open(Context(), g_dir + "/store", {.Manual = true});
    Must(s.has_value(), "open store");
    en->store = std::move(*s);
    auto k = kv::Open(Context(), *en->store);
    Must(k.has_value(), "open kv");
    en->kv = *k;
    // A rate no key reaches: every decision passes and moves the TAT.
    auto l = kv::OpenLimiter(Context(), *en->kv, "api", {kv::Rate(1'000'000'000, 1s)});
    Must(l.has_value(), "open limiter");
    en->limiter = *l;
    auto h = kv::OpenCounters(Context(), *en->kv, "held", {kv::LoseAtMost(1h)});
    auto st = kv::OpenCounters(Context(), *en->kv, "stored");
    Must(h.has_value() && st.has_value(), "open counters");
    en->held = *h;
    en->stored = *st;
    for (int i = 0; i < kSpread; i++) en->keys.push_back("k" + std::to_string(i));
    for (const auto& key : en->keys) Must(en->limiter.AllowN(Context(), key, 1).has_value(), "warm");
    return en;
  }();
  return *e;
}

void Record(benchmark::State& state, const std::string& name, double seconds, std::int64_t revisions) {
  const double rate = static_cast<double>(state.iterations()) * state.threads() / seconds;
  state.counters["ops/s"] = benchmark::Counter(rate);
  std::lock_guard lock(g_mu);
  std::int64_t& most = g_revisions[name + "/" + std::to_string(state.threads())];
  most = std::max(most, revisions);
}

// The bare baseline: the same step on one mutex and map.
struct Bare {
  std::mutex mu;
  std::unordered_map<std::string, std::int64_t> tat;
} g_bare;

void BareStep(const std::string& key, std::int64_t now, std::int64_t interval, std::int64_t burst) {
  std::lock_guard lock(g_bare.mu);
  std::int64_t& t = g_bare.tat[key];
  const std::int64_t limit = now + interval * burst;
  const std::int64_t next = std::max(t, now) + interval;
  if (next <= limit) t = next;
}

template <bool kHot>
void BM_Limiter(benchmark::State& state) {
  Engine& e = Kv();
  const std::int64_t rev = e.kv->revision();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto a = e.limiter.AllowN(Context(), kHot ? std::string_view("hot") : std::string_view(e.keys[i++ % kSpread]), 1);
    if (!a) state.SkipWithError("allow failed");
    benchmark::DoNotOptimize(a);
  }
  if (state.thread_index() == 0)
    Record(state, kHot ? "limiter hot" : "limiter spread",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), e.kv->revision() - rev);
}

template <bool kHot>
void BM_Bare(benchmark::State& state) {
  Engine& e = Kv();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::int64_t now = std::chrono::system_clock::now().time_since_epoch().count();
    BareStep(kHot ? std::string("hot") : e.keys[i++ % kSpread], now, 1, 1'000'000'000);
  }
  if (state.thread_index() == 0)
    Record(state, kHot ? "bare hot" : "bare spread",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0);
}

template <bool kHeld>
void BM_CounterAdd(benchmark::State& state) {
  Engine& e = Kv();
  const kv::Counters& c = kHeld ? e.held : e.stored;
  const std::int64_t rev = e.kv->revision();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto v = c.Add(Context(), e.keys[i++ % 1000], 1);
    if (!v) state.SkipWithError("add failed");
  }
  if (state.thread_index() == 0)
    Record(state, kHeld ? "add held" : "add stored",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), e.kv->revision() - rev);
}

BENCHMARK(BM_Bare<true>)->Threads(1)->Threads(16)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Limiter<true>)->Threads(1)->Threads(16)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Bare<false>)->Threads(1)->Threads(16)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Limiter<false>)->Threads(1)->Threads(16)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_CounterAdd<true>)->Threads(1)->Threads(16)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_CounterAdd<false>)->Threads(1)->Threads(16)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/qh-kvspecial-bench-XXXXXX";
  Must(mkdtemp(tmpl) != nullptr, "mkdtemp");
  g_dir = tmpl;
  bench_medians::Reporter r("ops/s");
  bench_medians::Run(argc, argv, r);

  std::printf("\nmedians of %d repetitions\n%-16s %8s %14s %10s %14s %8s %12s\n", kRepetitions, "path", "threads",
              "ops/s", "ns/op", "baseline ops/s", "ratio", "revisions");
  auto row = [&r](const std::string& name, const std::string& fn, const std::string& base_fn, int threads) {
    const std::string t = "/threads:" + std::to_string(threads);
    const double v = r.Median(fn + t), b = r.Median(base_fn + t);
    std::printf("%-16s %8d %14.0f %10.1f %14.0f %8.2f %12lld\n", name.c_str(), threads, v,
                v > 0 ? 1e9 * threads / v : 0.0, b, b > 0 ? v / b : 0.0,
                static_cast<long long>(g_revisions[name + "/" + std::to_string(threads)]));
  };
  for (int t : {1, 16}) {
    row("limiter hot", "BM_Limiter<true>", "BM_Bare<true>", t);
    row("limiter spread", "BM_Limiter<false>", "BM_Bare<false>", t);
    row("add held", "BM_CounterAdd<true>", "BM_CounterAdd<false>", t);
  }
  std::printf("ratio: limiter to bare, held adds to stored adds; revisions: the most writes any run took\n");
  {
    auto& e = Kv();
    Must(!e.kv->Maintain(Context()), "final flush");
    Must(!e.store->Close(Context()), "close");
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
