/*
 * Charges one query's spending against its effective limits and caches up to kClocks decoded
 * clocks. takeBytes and takeSamples check a request against what remains before adding it, so a
 * refused request leaves the counts unchanged.
 */
#include "quernhold/metrics/query_budget.h"

#include "quernhold/metrics/errors.h"
#include "quernhold/store_errors.h"

namespace quernhold::metrics {

Error queryLimit(const char* name, std::int64_t wanted, std::int64_t bound) {
  return MakeLimitError(name, wanted, bound, errMetricsResourceLimit);
}

Error queryBudget::takeBytes(std::int64_t n) {
  // Comparing n with the remainder keeps the test itself from overflowing: with PayloadBytes 64,
  // bytes 60 and n 5, it refuses with wanted 65 past 64.
  if (n < 0 || n > limits.PayloadBytes - bytes) return queryLimit("fetched bytes", bytes + n, limits.PayloadBytes);
  bytes += n;
  return {};
}

Error queryBudget::takeSamples(std::int64_t n) {
  if (n < 0 || n > limits.DecodedSamples - decoded)
    return queryLimit("decoded samples", decoded + n, limits.DecodedSamples);
  decoded += n;
  return {};
}

Error queryBudget::takeBlock() {
  // The count rises before the check, so after a refusal it stays one past the bound: with Blocks
  // 2, the third call reports 3 past 2.
  if (++blocks > limits.Blocks) return queryLimit("decoded blocks", blocks, limits.Blocks);
  return {};
}

std::shared_ptr<const std::vector<storedBlock>> queryBudget::cachedClock(std::int64_t id) const {
  for (const auto& [cached, clock] : clocks_)
    if (cached == id) return clock;
  return nullptr;
}

void queryBudget::keepClock(std::int64_t id, std::shared_ptr<const std::vector<storedBlock>> clock) {
  // Eviction goes by insertion order alone, because a hit in cachedClock does not move its entry.
  if (clocks_.size() == kClocks) clocks_.pop_front();
  clocks_.emplace_back(id, std::move(clock));
}

}  // namespace quernhold::metrics
