// One open key-value bucket on one connection: a bucket of values, counters,
// a config, a limiter, once's answers or a quota, whichever the open asked
// for. Handles live in the connection's table until the connection ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quernhold/kv/bucket.h"
#include "quernhold/kv/codec.h"
#include "quernhold/kv/config.h"
#include "quernhold/kv/counters.h"
#include "quernhold/kv/kv_store.h"
#include "quernhold/kv/limiter.h"
#include "quernhold/kv/once.h"
#include "quernhold/kv/quota.h"

namespace quernhold::server::detail {

struct KVHandle {
  enum class Kind { Values, Counters, Config, Limiter, Once, Quota };

  std::string name;
  Kind kind = Kind::Values;
  kv::Bucket<kv::Raw> values;
  kv::Counters counters;
  kv::RawConfig config;
  kv::Limiter limiter;
  kv::Once<kv::Raw> once;
  kv::Quota quota;
  std::vector<std::string> windows;  // a quota's, in the order the open listed them
  std::shared_ptr<kv::Store> state;
};

}  // namespace quernhold::server::detail
