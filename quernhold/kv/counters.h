// Counters: signed 64-bit counters under keys (and owner keys), each one row
// of kv.db. Add and Max are one statement each: nothing wraps, an addition
// that would leave the int64 range fails and changes nothing.
//
//   auto hits = kv::OpenCounters(ctx, kv, "hits", {kv::DefaultTTL(24h)});
//   hits->Of("acme").Add(ctx, "/home", 1);
//
// Opened with LoseAtMost(d), a bucket keeps its counters in memory and
// writes them every d: a crash loses at most the last d of changes, and
// changes of a held counter touch no SQL. Such counters join no Tx.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/kv/bucket_core.h"
#include "quernhold/kv/keys.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/kv/options.h"

namespace quernhold::kv {

namespace detail {
class Memory;
}  // namespace detail

class Counters {
 public:
  Counters() = default;

  const std::string& Name() const noexcept { return core_.name(); }

  template <class... K>
  Counters Of(const K&... owners) const {
    const KeyArg keys[] = {KeyArg(owners)...};
    return Of(std::span<const KeyArg>(keys));
  }
  Counters Of(std::span<const KeyArg> owners) const { return Counters(core_.Under(owners), memory_); }
  Counters WithTx(const Tx& tx) const { return Counters(core_.Bound(tx), memory_); }

  // Adds n: the new value.
  Result<std::int64_t> Add(const Context& ctx, const KeyArg& key, std::int64_t n) const;
  // Raises the counter to at least n (a new one starts at max(n, 0)).
  Result<std::int64_t> Max(const Context& ctx, const KeyArg& key, std::int64_t n) const;
  // The value; an absent, expired or cleared counter reads 0.
  Result<std::int64_t> Get(const Context& ctx, const KeyArg& key) const;
  // Removes the counter; an absent one is no error.
  Error Delete(const Context& ctx, const KeyArg& key) const;
  // Clears the branch's counters.
  Error Clear(const Context& ctx) const;

  // Counters held in memory right now (0 without LoseAtMost; tests).
  std::int64_t Held() const noexcept;

 private:
  friend Result<Counters> OpenCounters(const Context&, Store&, std::string_view, std::span<const CounterOption>);
  Counters(BucketCore core, std::shared_ptr<detail::Memory> memory)
      : core_(std::move(core)), memory_(std::move(memory)) {}
  Result<std::int64_t> Change(const Context& ctx, const KeyArg& key, std::int64_t n, bool add) const;

  BucketCore core_;
  std::shared_ptr<detail::Memory> memory_;
};

Result<Counters> OpenCounters(const Context& ctx, Store& store, std::string_view name,
                              std::span<const CounterOption> options);
inline Result<Counters> OpenCounters(const Context& ctx, Store& store, std::string_view name,
                                     std::initializer_list<CounterOption> options = {}) {
  return OpenCounters(ctx, store, name, std::span<const CounterOption>(options.begin(), options.size()));
}

}  // namespace quernhold::kv
