/*
 * On x86-64, clears the upper halves of the vector registers when the CPU has AVX, and reads
 * XGETBV's in-use bits to tell whether any upper halves are live. Elsewhere, both functions do
 * nothing and the answer is unknown.
 */
#include "quernhold/base/vector_state.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cstdint>

namespace quernhold {

#if defined(__x86_64__)
namespace {

// Probed once at static initialization, so each call only tests a bool.
const bool kHaveAvx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}();

// Only this function is built for AVX, and it runs only after the check.
__attribute__((target("avx"))) void ZeroUpper() noexcept { _mm256_zeroupper(); }

}  // namespace

void ClearUpperVectorHalves() noexcept {
  if (kHaveAvx) ZeroUpper();
}

std::optional<bool> UpperVectorHalvesInUse() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // XGETBV with ECX=1 reads XINUSE where CPUID leaf 0xd, sub-leaf 1 says so.
  if (!__get_cpuid_count(0xd, 1, &a, &b, &c, &d) || !((a >> 2) & 1)) return std::nullopt;
  unsigned lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  const std::uint64_t in_use = (static_cast<std::uint64_t>(hi) << 32) | lo;
  constexpr std::uint64_t kUpperHalves = (1 << 2) | (1 << 6);  // YMM_Hi128 and ZMM_Hi256
  return (in_use & kUpperHalves) != 0;
}
#else
void ClearUpperVectorHalves() noexcept {}
std::optional<bool> UpperVectorHalvesInUse() noexcept { return std::nullopt; }
#endif

}  // namespace quernhold
