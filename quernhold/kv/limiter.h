// Rate limits per key. A Limiter allows a steady rate with a burst (the
// generic cell-rate algorithm on a theoretical arrival time per key), held in
// memory and flushed to kv.db every second: a crash forgets at most a second
// of allowed requests. A Quota allows requests while every one of its named
// fixed windows (one to eight, say per minute and per day) has room; each
// key's windows are one row, read and written in one write.
//
//   auto api = kv::OpenLimiter(ctx, kv, "api", {kv::Rate(10, 1s), kv::Burst(20)});
//   auto a = api->Of(tenant).AllowN(ctx, user, 1);   // a->OK, a->Left, a->RetryAfter
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/kv/bucket_core.h"
#include "quernhold/kv/keys.h"
#include "quernhold/kv/kv_store.h"

namespace quernhold::kv {

namespace detail {
class Memory;
}  // namespace detail

// Whether requests passed, how many more would pass now, how long to wait.
struct Allowance {
  bool OK = false;
  std::int64_t Left = 0;
  Duration RetryAfter{0};
};

struct LimiterSettings {
  std::int64_t count = 0;
  Duration per{0};
  std::int64_t burst = 0;
};

class LimiterOption {
 public:
  void Apply(LimiterSettings& s) const;

 private:
  friend LimiterOption Rate(std::int64_t count, Duration per);
  friend LimiterOption Burst(std::int64_t n);
  bool rate_ = true;
  std::int64_t n_ = 0;
  Duration per_{0};
};

// count requests every span.
LimiterOption Rate(std::int64_t count, Duration per);
// n requests at once (default: the Rate's count).
LimiterOption Burst(std::int64_t n);

class Limiter {
 public:
  Limiter() = default;

  const std::string& Name() const noexcept { return core_.name(); }
  template <class... K>
  Limiter Of(const K&... owners) const {
    const KeyArg keys[] = {KeyArg(owners)...};
    return Of(std::span<const KeyArg>(keys));
  }
  Limiter Of(std::span<const KeyArg> owners) const {
    Limiter l = *this;
    l.core_ = core_.Under(owners);
    return l;
  }

  // Whether n requests (1 to the burst) may pass now for key.
  Result<Allowance> AllowN(const Context& ctx, const KeyArg& key, std::int64_t n) const;

  // The time one request costs, and the burst.
  Duration Interval() const noexcept { return Duration(interval_); }
  std::int64_t BurstSize() const noexcept { return burst_; }

 private:
  friend Result<Limiter> OpenLimiter(const Context&, Store&, std::string_view, std::span<const LimiterOption>);
  BucketCore core_;
  std::shared_ptr<detail::Memory> memory_;
  std::int64_t interval_ = 0;  // ns
  std::int64_t burst_ = 0;
};

Result<Limiter> OpenLimiter(const Context& ctx, Store& store, std::string_view name,
                            std::span<const LimiterOption> options);
inline Result<Limiter> OpenLimiter(const Context& ctx, Store& store, std::string_view name,
                                   std::initializer_list<LimiterOption> options) {
  return OpenLimiter(ctx, store, name, std::span<const LimiterOption>(options.begin(), options.size()));
}

}  // namespace quernhold::kv
