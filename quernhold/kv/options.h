// Options: small values given per call (TTL, ExpireAt, IfVersion) or per
// open (DefaultTTL, Sliding). A refused option is not an error at once: the
// call or open that receives it fails with its message.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <typeinfo>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"
#include "quernhold/kv/keys.h"

namespace quernhold::kv {

// What a call's options gather into.
struct CallOptions {
  Duration ttl{0};
  Time expireAt;
  Version version;
  Error err;
};

// A per-call option.
class Option {
 public:
  void Apply(CallOptions& o) const;

 private:
  friend Option TTL(Duration d);
  friend Option ExpireAt(Time t);
  friend Option IfVersion(Version v);
  enum class What : std::uint8_t { Ttl, ExpireAt, IfVersion };
  What what_ = What::Ttl;
  Duration ttl_{0};
  Time at_;
  Version version_;
};

// The row expires d after the call ("%w: a TTL of %v" when d <= 0).
Option TTL(Duration d);
// The row expires at t ("%w: a zero expiry" for the zero time).
Option ExpireAt(Time t);
// Only over the live row of that version ("%w: IfVersion with no version").
Option IfVersion(Version v);

// Gathers a call's options; "%w: both TTL and ExpireAt" when both are set.
CallOptions Collect(std::span<const Option> options);

// A bucket's own codec, type-erased: the value type it serves and the shared
// object (a Codec<T>, see bucket.h).
struct CustomCodecSlot {
  const std::type_info* type = nullptr;
  std::string name;  // the codec's type name, for messages
  std::shared_ptr<const void> codec;
};

// What an open's options gather into.
struct Settings {
  Duration ttl{0};
  Duration sliding{0};
  CustomCodecSlot codec;
  Duration loseAtMost{0};
  Error err;
};

// An option of an open. Which opens take it is its kind.
class OpenOption {
 public:
  enum class For : std::uint8_t { Buckets, Counters, Both };
  For kind() const noexcept { return for_; }
  void Apply(Settings& s) const;

 private:
  friend OpenOption DefaultTTL(Duration d);
  friend OpenOption Sliding(Duration d);
  friend OpenOption LoseAtMost(Duration d);
  friend OpenOption CodecOption(CustomCodecSlot slot);
  enum class What : std::uint8_t { DefaultTTL, Sliding, LoseAtMost, Codec };
  OpenOption(For f, What w, Duration d, CustomCodecSlot codec = {}) : for_(f), what_(w), d_(d), codec_(std::move(codec)) {}
  For for_ = For::Both;
  What what_ = What::DefaultTTL;
  Duration d_{0};
  CustomCodecSlot codec_;
};

// The settings of a bucket's open (values or once): counters' options are
// refused, the last bad option's error kept in err.
Settings GatherBucketOptions(std::span<const OpenOption> options);
// The names the openers of counters and of once buckets take their options
// by; one option type serves both, and each opener refuses what is not its.
using BucketOption = OpenOption;
using CounterOption = OpenOption;

// The lifetime of new rows ("%w: kv: a default TTL of %v" when d <= 0).
OpenOption DefaultTTL(Duration d);
// Reads push a live row's expiry to now + d ("%w: kv: Sliding(%v)").
OpenOption Sliding(Duration d);
// Counters held in memory, flushed at this interval ("%w: kv: LoseAtMost(%v)").
OpenOption LoseAtMost(Duration d);
// A bucket's own codec (see Codec in bucket.h); built by UseCodec.
OpenOption CodecOption(CustomCodecSlot slot);

}  // namespace quernhold::kv
