// Once buckets: the options, the claim and the run loop.
#include "quernhold/kv/once.h"

#include <chrono>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/kv/branch_access.h"
#include "quernhold/kv/special.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv::detail {

Result<BucketCore> OpenOnceCore(const Context& ctx, Store& store, std::string_view name,
                                std::span<const OpenOption> options, const std::type_info& type,
                                const std::string& type_name, bool has_builtin, CustomCodecSlot& codec) {
  Settings settings = GatherBucketOptions(options);
  Error err = settings.err;
  if (!err && settings.sliding > Duration::zero())
    err = Errorf("%w: an answer lives from when it is kept, so Sliding is a bucket's", ErrInvalidRequest);
  // A custom codec must serve exactly the value type T; the stored type_info is compared with T's.
  if (!err && settings.codec.codec && *settings.codec.type != type)
    err = Errorf("%w: a codec of %T for values of %s", ErrInvalidRequest, GoType{settings.codec.name}, type_name);
  if (!err && !settings.codec.codec && !has_builtin)
    err = Errorf("%w: kv: values of %s need a codec of their own (UseCodec)", ErrInvalidRequest, type_name);
  if (err) return Fail(Errorf("kv: once %q: %w", name, err));
  // Every option is checked before the name is claimed, so a bad open claims nothing.
  auto id = ClaimBucket(ctx, store, name, "once");
  if (!id) return Fail(id.error());
  codec = settings.codec;
  // With no DefaultTTL an answer lives 24 hours; sliding is always 0 for once buckets.
  const Duration ttl = settings.ttl > Duration::zero() ? settings.ttl : Duration(std::chrono::hours(24));
  return BucketCore(store.state(), *id, std::string(name), BucketSettings{ttl, Duration{0}});
}

Error RunOnce(const BucketCore& answers, const Context& ctx, const KeyArg& key, FunctionRef<Error(bool&)> get,
              FunctionRef<Error()> run) {
  if (Error err = answers.Unusable()) return err;
  std::string path;
  {
    // The admission lives only for this block, which resolves the key's path; it is released
    // before get and run, which make calls of their own.
    Admission admit(*BranchAccess::State(answers)->life);
    auto call = BranchAccess::Begin(answers, admit, key);
    if (!call) return call.error();
    path = std::move(call->path);
  }
  OnceRuns& runs = BranchAccess::State(answers)->special->runs;
  // Each round reads the answer; when none is stored, it claims the (bucket id, path) slot; a
  // caller that does not own the slot waits for the owner's signal and then loops, reading the
  // stored answer or claiming again if the owner stored nothing.
  for (;;) {
    bool found = false;
    if (Error err = get(found); err || found) return err;
    bool owned = false;
    std::shared_ptr<Signal> running = runs.Claim(answers.id(), path, owned);
    if (owned) {
      // Releasing on every exit, error or not, wakes the waiters.
      ScopeExit release([&] { runs.Release(answers.id(), path); });
      // The owner reads again, since another run may have stored an answer between the first read
      // and the claim.
      if (Error err = get(found); err || found) return err;
      return run();
    }
    // An error from waiting, such as the context ending, is returned; otherwise the loop reads
    // again.
    if (Error err = running->Wait(ctx)) return err;
  }
}

}  // namespace quernhold::kv::detail
