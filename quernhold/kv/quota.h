// Quotas: named fixed windows per key (see limiter.h for the overview).
//
//   auto q = kv::OpenQuota(ctx, kv, "mail", {kv::Window("minute", 10, 1min), kv::Window("day", 500, 24h)});
//   auto u = q->AllowN(ctx, user, 1);   // u->OK, u->Windows.at("day").Left
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/kv/bucket_core.h"
#include "quernhold/kv/keys.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/kv/limiter.h"

namespace quernhold::kv {

struct WindowUsage {
  std::int64_t Used = 0;
  std::int64_t Limit = 0;
  std::int64_t Left = 0;
  Time ResetAt;  // the zero time for a window not started
};

struct QuotaUsage : Allowance {
  std::map<std::string, WindowUsage> Windows;
};

struct QuotaWindow {
  std::string name;
  std::int64_t limit = 0;
  std::int64_t span = 0;  // ms
};

struct QuotaSettings {
  std::vector<QuotaWindow> windows;
  Error err;
};

class QuotaOption {
 public:
  void Apply(QuotaSettings& s) const;

 private:
  friend QuotaOption Window(std::string name, std::int64_t limit, Duration span);
  std::string name_;
  std::int64_t limit_ = 0;
  Duration span_{0};
};

// A window: at most limit requests per span ("^[a-z][a-z0-9_]{0,31}$" names it).
QuotaOption Window(std::string name, std::int64_t limit, Duration span);

class Quota {
 public:
  Quota() = default;

  const std::string& Name() const noexcept { return core_.name(); }
  template <class... K>
  Quota Of(const K&... owners) const {
    const KeyArg keys[] = {KeyArg(owners)...};
    return Of(std::span<const KeyArg>(keys));
  }
  Quota Of(std::span<const KeyArg> owners) const {
    Quota q = *this;
    q.core_ = core_.Under(owners);
    return q;
  }

  // Counts n requests in every window when every window has room.
  Result<QuotaUsage> AllowN(const Context& ctx, const KeyArg& key, std::int64_t n) const;
  // Whether one more request would pass; writes nothing.
  Result<QuotaUsage> Get(const Context& ctx, const KeyArg& key) const;
  // Gives n requests back to the running windows.
  Error RefundN(const Context& ctx, const KeyArg& key, std::int64_t n) const;
  // Removes the key's windows.
  Error Delete(const Context& ctx, const KeyArg& key) const;

 private:
  friend Result<Quota> OpenQuota(const Context&, Store&, std::string_view, std::span<const QuotaOption>);
  BucketCore core_;
  std::vector<QuotaWindow> windows_;
  std::int64_t least_ = 0;
};

Result<Quota> OpenQuota(const Context& ctx, Store& store, std::string_view name, std::span<const QuotaOption> options);
inline Result<Quota> OpenQuota(const Context& ctx, Store& store, std::string_view name,
                               std::initializer_list<QuotaOption> options) {
  return OpenQuota(ctx, store, name, std::span<const QuotaOption>(options.begin(), options.size()));
}

}  // namespace quernhold::kv
