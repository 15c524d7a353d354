// What one query may spend and has spent: its effective limits, the bytes
// fetched, the samples to decode, the series, groups and blocks taken, and
// the small cache of shared clocks it decoded. Owned by the one call that
// made it. Package-private.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/metrics/heads.h"
#include "quernhold/metrics/options.h"
#include "quernhold/metrics/sealed.h"

namespace quernhold::metrics {

class queryBudget final : public fetchBudget {
 public:
  static constexpr std::size_t kClocks = 8;

  explicit queryBudget(const Limits& l) : limits(l) {}

  Limits limits;
  std::int64_t bytes = 0;       // fetched
  std::int64_t decoded = 0;     // samples to decode
  std::int64_t blocks = 0;      // sealed blocks taken
  std::int64_t groups = 0;      // group descriptors read
  std::int64_t series = 0;      // series matched
  std::int64_t summarized = 0;  // blocks answered by their summaries

  std::int64_t bytesLeft() const override { return limits.PayloadBytes - bytes; }
  Error takeBytes(std::int64_t n) override;
  Error takeSamples(std::int64_t n) override;
  // One more block: the LimitError "decoded blocks" past Blocks.
  Error takeBlock();

  // A clock decoded earlier in this query, or null.
  std::shared_ptr<const std::vector<storedBlock>> cachedClock(std::int64_t id) const;
  // Keeps a decoded clock; the oldest leaves when kClocks are kept.
  void keepClock(std::int64_t id, std::shared_ptr<const std::vector<storedBlock>> clock);

 private:
  std::deque<std::pair<std::int64_t, std::shared_ptr<const std::vector<storedBlock>>>> clocks_;
};

// The LimitError of a metrics query: Kind errMetricsResourceLimit.
Error queryLimit(const char* name, std::int64_t wanted, std::int64_t bound);

}  // namespace quernhold::metrics
