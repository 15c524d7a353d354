// The limiter: GCRA over a held counter per key whose value is the key's
// theoretical arrival time (TAT) in Unix nanoseconds and whose expiry is
// that time rounded up to a millisecond, so that a key past its TAT starts
// fresh, as the algorithm would.
#include "quernhold/kv/limiter.h"

#include <chrono>

#include "quernhold/base/format.h"
#include "quernhold/kv/branch_access.h"
#include "quernhold/kv/held_counters.h"
#include "quernhold/kv/special.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

namespace {
constexpr std::int64_t kTimeHolds = (std::int64_t{1} << 61) - 1;
}  // namespace

void LimiterOption::Apply(LimiterSettings& s) const {
  if (rate_) {
    s.count = n_;
    s.per = per_;
  } else {
    s.burst = n_;
  }
}

LimiterOption Rate(std::int64_t count, Duration per) {
  LimiterOption o;
  o.rate_ = true;
  o.n_ = count;
  o.per_ = per;
  return o;
}

LimiterOption Burst(std::int64_t n) {
  LimiterOption o;
  o.rate_ = false;
  o.n_ = n;
  return o;
}

Result<Limiter> OpenLimiter(const Context& ctx, Store& store, std::string_view name,
                            std::span<const LimiterOption> options) {
  LimiterSettings s;
  for (const LimiterOption& o : options) o.Apply(s);
  if (s.burst == 0) s.burst = s.count;
  Error err;
  std::int64_t interval = 0;
  if (s.count <= 0 || s.per <= Duration::zero())
    err = Errorf("%w: a limiter needs a Rate of at least one request a positive span", ErrInvalidRequest);
  else if (s.per.count() < s.count)
    err = Errorf("%w: a Rate of %d every %v is past one a nanosecond", ErrInvalidRequest, s.count, s.per);
  else if (s.burst <= 0)
    err = Errorf("%w: a Burst of %d", ErrInvalidRequest, s.burst);
  else if (interval = s.per.count() / s.count; s.burst > kTimeHolds / interval)
    err = Errorf("%w: a Burst of %d at %v a request is past what a time holds", ErrInvalidRequest, s.burst,
                 Duration(interval));
  if (err) return Fail(Errorf("kv: limiter %q: %w", name, err));

  auto id = ClaimBucket(ctx, store, name, "limiter");
  if (!id) return Fail(id.error());
  const std::shared_ptr<detail::State>& state = store.state();
  auto memory = detail::MemoryFor(state, std::string(name), *id, std::chrono::seconds(1));
  if (!memory) return Fail(memory.error());
  Limiter l;
  l.core_ = BucketCore(state, *id, std::string(name), BucketSettings{});
  l.memory_ = std::move(*memory);
  l.interval_ = interval;
  l.burst_ = s.burst;
  return l;
}

Result<Allowance> Limiter::AllowN(const Context& ctx, const KeyArg& key, std::int64_t n) const {
  using A = BranchAccess;
  if (Error err = core_.Unusable()) return Fail(err);
  detail::State& state = *A::State(core_);
  Admission admit(*state.life);
  auto call = A::Begin(core_, admit, key);
  if (!call) return Fail(call.error());
  if (n < 1 || n > burst_)
    return Fail(core_.FailFor(Errorf("%w: %d requests at once, past a burst of %d", ErrInvalidRequest, n, burst_),
                              call->key));
  // Inside this store's Tx a decision that finds the memory full would need
  // the writer that Tx holds to flush: refuse it at once, as every unbound
  // change there.
  if (Error err = state.CheckNotInTx()) return Fail(core_.FailFor(err, call->key));
  if (Error err = admit.Enter(ctx)) return Fail(core_.FailFor(err, call->key));
  const std::int64_t now = state.life->runtime().Now().UnixNano();
  Allowance out;
  auto v = memory_->Step(ctx, {call->path, call->now, call->hidden},
                         [&](std::int64_t tat, std::int64_t, bool live) -> detail::Memory::Stepped {
                           // interval * burst is under 2^61 by the open's bound. A TAT
                           // set here never passes the limit of its time; one read from
                           // a tampered row is held to it, so no sum overflows.
                           const std::int64_t limit = now + interval_ * burst_;
                           tat = live ? std::min(tat, limit) : 0;
                           const std::int64_t next = std::max(tat, now) + n * interval_;
                           if (next > limit) {
                             out = Allowance{false, 0, Duration(next - limit)};
                             return {};
                           }
                           out = Allowance{true, (limit - next) / interval_, Duration(0)};
                           const std::int64_t expires = next / 1'000'000 + (next % 1'000'000 ? 1 : 0);
                           return {.value = next, .expires = expires, .changed = true};
                         });
  if (!v) return Fail(core_.FailFor(v.error(), call->key));
  return out;
}

}  // namespace quernhold::kv
