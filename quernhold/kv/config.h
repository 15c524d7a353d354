// Config buckets: an application's settings as JSON texts under paths, held
// whole in memory and shared by everyone in the process who opens the name.
// A Change is one transaction; Kept reads the held map (no SQL); Watch sees
// every change.
//
//   auto cfg = kv::OpenRawConfig(ctx, kv, "app");
//   cfg->Change(ctx, {{"mail.from", "\"ops@example.com\""}}, {});
//   auto [fields, count] = cfg->Kept();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/kv/kv_store.h"

namespace quernhold::kv {

namespace detail {
class ConfigHub;
}  // namespace detail

using ConfigFields = std::map<std::string, std::string>;

// A config that was never opened (default-constructed) keeps nothing and
// refuses Change and Watch with ErrInvalidRequest.
class RawConfig {
 public:
  // The bounds of a config, over the whole map after a change.
  static constexpr std::size_t kMaxPath = 256;
  static constexpr std::size_t kMaxValue = 16'384;
  static constexpr std::size_t kMaxTotal = 262'144;

  // The fields (path -> JSON text) and the count of changes since loading.
  std::pair<ConfigFields, std::int64_t> Kept() const;
  // Sets and deletes paths in one transaction (a path both set and deleted
  // ends deleted); bounds are checked first and a refused change writes
  // nothing.
  Error Change(const Context& ctx, const ConfigFields& set, const std::vector<std::string>& deletes) const;
  // Calls yield with the fields and count now and after every change, until
  // yield returns false (no error) or ctx ends (its error).
  Error Watch(const Context& ctx, FunctionRef<bool(const ConfigFields&, std::int64_t)> yield) const;

 private:
  friend Result<RawConfig> OpenRawConfig(const Context&, Store&, std::string_view);
  std::shared_ptr<detail::ConfigHub> hub_;
};

Result<RawConfig> OpenRawConfig(const Context& ctx, Store& store, std::string_view name);

}  // namespace quernhold::kv
