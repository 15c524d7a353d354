// Opening a values bucket.
#include "quernhold/base/format.h"
#include "quernhold/kv/bucket.h"
#include "quernhold/kv/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv::detail {

// The typed OpenBucket calls this with T's type_info and name. It fills codec only on success, so
// a failed open leaves the caller's slot empty.
Result<BucketCore> OpenValues(const Context& ctx, Store& store, std::string_view name,
                              std::span<const OpenOption> options, const std::type_info& type,
                              const std::string& type_name, bool has_builtin, CustomCodecSlot& codec) {
  Settings settings = GatherBucketOptions(options);
  Error err = settings.err;
  // Both terms above zero is refused. Either one alone, or neither, passes.
  if (!err && settings.sliding > Duration::zero() && settings.ttl > Duration::zero())
    err = Errorf("%w: Sliding gives new keys its term, and DefaultTTL beside it another", ErrInvalidRequest);
  // A custom codec is accepted only when the type_info it was made for equals the bucket's value
  // type exactly.
  if (!err && settings.codec.codec && *settings.codec.type != type)
    err = Errorf("%w: a codec of %T for values of %s", ErrInvalidRequest, GoType{settings.codec.name}, type_name);
  if (!err && !settings.codec.codec && !has_builtin)
    err = Errorf("%w: kv: values of %s need a codec of their own (UseCodec)", ErrInvalidRequest, type_name);
  // Only the first failing check is kept, wrapped with the bucket name. Nothing is claimed in the
  // store when the options are refused.
  if (err) return Fail(Errorf("kv: bucket %q: %w", name, err));

  auto id = ClaimBucket(ctx, store, name, "values");
  if (!id) return Fail(id.error());
  codec = settings.codec;
  const std::shared_ptr<State>& state = store.state();
  // Renewals are scheduled only for a sliding bucket. A DefaultTTL-only bucket leaves them alone.
  if (settings.sliding > Duration::zero()) state->ScheduleRenewals(state);
  return BucketCore(state, *id, std::string(name), BucketSettings{settings.ttl, settings.sliding});
}

}  // namespace quernhold::kv::detail
