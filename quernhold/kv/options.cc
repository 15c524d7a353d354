/*
 * Builds the per-call and per-open option values and folds them into CallOptions or Settings. Each
 * factory records a kind and its argument; Apply checks that argument and either sets the matching
 * field or overwrites err, so a later bad option replaces an earlier error and a later good option
 * of the same kind replaces the earlier value. Collect and GatherBucketOptions apply the options
 * in order and add the checks that span several options.
 */
#include "quernhold/kv/options.h"

#include "quernhold/base/format.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

Option TTL(Duration d) {
  Option o;
  o.what_ = Option::What::Ttl;
  o.ttl_ = d;
  return o;
}

Option ExpireAt(Time t) {
  Option o;
  o.what_ = Option::What::ExpireAt;
  o.at_ = t;
  return o;
}

Option IfVersion(Version v) {
  Option o;
  o.what_ = Option::What::IfVersion;
  o.version_ = v;
  return o;
}

void Option::Apply(CallOptions& o) const {
  switch (what_) {
    case What::Ttl:
      // A refused TTL leaves any earlier TTL in place; only err changes.
      if (ttl_ <= Duration::zero()) o.err = Errorf("%w: a TTL of %v", ErrInvalidRequest, ttl_);
      else o.ttl = ttl_;
      break;
    case What::ExpireAt:
      if (at_.IsZero()) o.err = Errorf("%w: a zero expiry", ErrInvalidRequest);
      else o.expireAt = at_;
      break;
    case What::IfVersion:
      // A revision of zero or below counts as no version.
      if (version_.Revision() <= 0) o.err = Errorf("%w: IfVersion with no version", ErrInvalidRequest);
      else o.version = version_;
      break;
  }
}

CallOptions Collect(std::span<const Option> options) {
  CallOptions o;
  for (const Option& opt : options) opt.Apply(o);
  // Checked after every option is applied, so the order of TTL and ExpireAt does not matter; this
  // error replaces any earlier one.
  if (o.ttl > Duration::zero() && !o.expireAt.IsZero())
    o.err = Errorf("%w: both TTL and ExpireAt", ErrInvalidRequest);
  return o;
}

// The kind decides which openers accept the option: DefaultTTL serves both buckets and counters,
// Sliding and Codec only buckets, LoseAtMost only counters.
OpenOption DefaultTTL(Duration d) { return {OpenOption::For::Both, OpenOption::What::DefaultTTL, d}; }
OpenOption Sliding(Duration d) { return {OpenOption::For::Buckets, OpenOption::What::Sliding, d}; }
OpenOption LoseAtMost(Duration d) { return {OpenOption::For::Counters, OpenOption::What::LoseAtMost, d}; }
OpenOption CodecOption(CustomCodecSlot slot) {
  return {OpenOption::For::Buckets, OpenOption::What::Codec, Duration{0}, std::move(slot)};
}

void OpenOption::Apply(Settings& s) const {
  switch (what_) {
    case What::DefaultTTL:
      if (d_ <= Duration::zero()) s.err = Errorf("%w: kv: a default TTL of %v", ErrInvalidRequest, d_);
      else s.ttl = d_;
      break;
    case What::Sliding:
      if (d_ <= Duration::zero()) s.err = Errorf("%w: kv: Sliding(%v)", ErrInvalidRequest, d_);
      else s.sliding = d_;
      break;
    case What::LoseAtMost:
      if (d_ <= Duration::zero()) s.err = Errorf("%w: kv: LoseAtMost(%v)", ErrInvalidRequest, d_);
      else s.loseAtMost = d_;
      break;
    case What::Codec:
      // Not checked here; OpenOnceCore compares the codec's type with the value type.
      s.codec = codec_;
      break;
  }
}

Settings GatherBucketOptions(std::span<const OpenOption> options) {
  Settings settings;
  for (const OpenOption& o : options) {
    // A counters-only option sets err and is skipped; the loop goes on, so later options still
    // apply.
    if (o.kind() == OpenOption::For::Counters) {
      settings.err = Errorf("%w: kv: LoseAtMost is an option of counters, not of a bucket", ErrInvalidRequest);
      continue;
    }
    o.Apply(settings);
  }
  return settings;
}

}  // namespace quernhold::kv
