// The admission gate and the memory budget sit on every engine call. Each
// measured path runs beside its floor: a bare atomic add and subtract for the
// gate, a bare mutex lock and unlock for a reservation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "quernhold/budget.h"
#include "quernhold/internal/admission/gate.h"
#include "quernhold/store_errors.h"

namespace {

using quernhold::Context;
using quernhold::MemoryBudget;
using quernhold::internal::admission::Gate;

const Context kBg;

void BM_BaselineAtomicAddSub(benchmark::State& state) {
  static std::atomic<std::int64_t> word{0};
  for (auto _ : state) {
    word.fetch_add(1, std::memory_order_acquire);
    word.fetch_sub(1, std::memory_order_acq_rel);
  }
}
BENCHMARK(BM_BaselineAtomicAddSub)->Threads(1)->Threads(8)->UseRealTime();

void BM_GateEnterLeave(benchmark::State& state) {
  static Gate gate;
  for (auto _ : state) {
    quernhold::Error err = gate.Enter(kBg, quernhold::ErrStoreClosed);
    benchmark::DoNotOptimize(err);
    gate.Leave();
  }
}
BENCHMARK(BM_GateEnterLeave)->Threads(1)->Threads(8)->UseRealTime();

void BM_BaselineMutexLockUnlock(benchmark::State& state) {
  static std::mutex mu;
  static std::int64_t used = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      used += 64;
    }
    {
      std::lock_guard lock(mu);
      used -= 64;
    }
  }
}
BENCHMARK(BM_BaselineMutexLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

// Reserve plus Release with the bytes always free: the fast path.
void BM_ReserveRelease(benchmark::State& state) {
  static auto budget = MemoryBudget::Make(std::int64_t{1} << 40);
  for (auto _ : state) {
    auto r = budget->Reserve(kBg, 64);
    r->Release();
  }
  if (budget->Usage().used != 0) state.SkipWithError("bytes leaked");
}
BENCHMARK(BM_ReserveRelease)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
