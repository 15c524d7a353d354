// Counters: the stored path (one upsert per change) and the held path
// (LoseAtMost: the bucket's memory).
#include "quernhold/kv/counters.h"

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/kv/branch_access.h"
#include "quernhold/kv/counter_statements.h"
#include "quernhold/kv/held_counters.h"
#include "quernhold/kv/special.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

namespace sq = internal::sqlite;

namespace {

using A = BranchAccess;

Error HeldInTx() {
  return Errorf(
      "%w: kv: LoseAtMost counters live in memory between flushes and join no transaction; open them without "
      "LoseAtMost to use them in Tx",
      ErrInvalidRequest);
}

Error PastRange(std::int64_t n) { return Errorf("%w: adding %d passes the int64 range", ErrResourceLimit, n); }

// Divides the ttl's tick count by 1,000,000 to add it to now. A zero or negative ttl gives 0,
// which Change binds as a null expiry, meaning the row never expires.
std::int64_t StartExpiry(const BucketCore& b, std::int64_t now) {
  const Duration ttl = A::Ttl(b);
  return ttl > Duration::zero() ? now + ttl.count() / 1'000'000 : 0;
}

}  // namespace

// A bucket-only option records an error but the loop goes on applying the others. The open then
// fails with the counters' name before any bucket is claimed.
Result<Counters> OpenCounters(const Context& ctx, Store& store, std::string_view name,
                              std::span<const CounterOption> options) {
  Settings settings;
  for (const CounterOption& o : options) {
    if (o.kind() == OpenOption::For::Buckets) {
      settings.err = Errorf("%w: kv: Sliding and codecs are options of buckets, not of counters", ErrInvalidRequest);
      continue;
    }
    o.Apply(settings);
  }
  if (settings.err) return Fail(Errorf("kv: counters %q: %w", name, settings.err));
  auto id = ClaimBucket(ctx, store, name, "counters");
  if (!id) return Fail(id.error());
  const std::shared_ptr<detail::State>& state = store.state();
  // Returns the memory that LoseAtMost asks for. When memory_ is null, every call takes the stored
  // SQL path instead.
  auto memory = detail::MemoryFor(state, std::string(name), *id, settings.loseAtMost);
  if (!memory) return Fail(memory.error());
  return Counters(BucketCore(state, *id, std::string(name), BucketSettings{settings.ttl, Duration{0}}),
                  std::move(*memory));
}

// A counter stored in SQL holds nothing in memory, so this reports 0.
std::int64_t Counters::Held() const noexcept { return memory_ ? memory_->held() : 0; }

// Add and Max share this. add selects the summing rule or the larger-of rule, in memory and in SQL
// alike.
Result<std::int64_t> Counters::Change(const Context& ctx, const KeyArg& key, std::int64_t n, bool add) const {
  if (Error err = core_.Unusable()) return Fail(err);
  Admission admit(*A::State(core_)->life);
  auto call = A::Begin(core_, admit, key);
  if (!call) return Fail(call.error());
  const std::int64_t start = StartExpiry(core_, call->now);

  // The held path refuses both a bound Tx and any open Tx of this store before admission. This
  // keeps a change from waiting on a writer that the same caller holds.
  if (memory_) {
    if (A::Bound(core_)) return Fail(core_.FailFor(HeldInTx(), call->key));
    // Inside this store's Tx a change could wait for ever: on a Clear of the
    // held counters that waits for the writer the Tx holds, or on a flush.
    if (Error err = A::State(core_)->CheckNotInTx()) return Fail(core_.FailFor(err, call->key));
    if (Error err = admit.Enter(ctx)) return Fail(core_.FailFor(err, call->key));
    // value is the held counter's value. A counter that is not live keeps its value but takes the
    // start expiry. For example, Add of 1 to INT64_MAX overflows and returns PastRange without
    // changing the held value.
    auto v = memory_->Step(ctx, {call->path, call->now, call->hidden},
                           [&](std::int64_t value, std::int64_t expires, bool live) -> detail::Memory::Stepped {
                             std::int64_t next = 0;
                             if (!add) next = std::max(value, n);
                             else if (__builtin_add_overflow(value, n, &next)) return {.err = PastRange(n)};
                             return {.value = next, .expires = live ? expires : start, .changed = true};
                           });
    if (!v) return Fail(core_.FailFor(v.error(), call->key));
    return *v;
  }

  std::int64_t out = 0;
  Error err = A::Write(core_, admit, ctx, [&](sq::Writer& w) -> Error {
    // Each stored change takes a new revision and writes it as the row's version. kDropMarked
    // compares that version with a clear's revision.
    auto rev = A::State(core_)->NextRevision(ctx, w);
    if (!rev) return rev.error();
    sq::Value v;
    Error e = sq::QueryRowByKey(ctx, w, add ? sql::kCounterAdd : sql::kCounterMax,
                                {core_.id(), sq::Blob{call->path}, *rev, start ? sq::Arg(start) : sq::Arg(nullptr), n,
                                 call->now, call->hidden})
                  .Scan(v);
    if (e && Is(e, sq::ErrNoRows)) {
      // The update's condition failed: the sum left the range, or the live
      // row holds no integer to add to.
      sq::Value held;
      // The row is read again ignoring expiry and marks, only to choose the error. A non-integer
      // value is reported as corrupt; otherwise the sum left the range.
      Error r = sq::QueryRowByKey(ctx, w, "select value from cells where bucket = ?1 and path = ?2",
                                  {core_.id(), sq::Blob{call->path}})
                    .Scan(held);
      if (r) return r;
      if (held.kind != sq::Value::Kind::Integer) return Corrupt("an integer", held);
      return PastRange(n);
    }
    if (e) return e;
    if (v.kind != sq::Value::Kind::Integer) return Corrupt("an integer", v);
    out = v.integer;
    return {};
  });
  if (err) return Fail(core_.FailFor(err, call->key));
  return out;
}

Result<std::int64_t> Counters::Add(const Context& ctx, const KeyArg& key, std::int64_t n) const {
  return Change(ctx, key, n, true);
}

Result<std::int64_t> Counters::Max(const Context& ctx, const KeyArg& key, std::int64_t n) const {
  return Change(ctx, key, n, false);
}

Result<std::int64_t> Counters::Get(const Context& ctx, const KeyArg& key) const {
  if (Error err = core_.Unusable()) return Fail(err);
  Admission admit(*A::State(core_)->life);
  auto call = A::Begin(core_, admit, key);
  if (!call) return Fail(call.error());
  if (memory_) {
    if (A::Bound(core_)) return Fail(core_.FailFor(HeldInTx(), call->key));
    if (Error err = admit.Enter(ctx)) return Fail(core_.FailFor(err, call->key));
    auto v = memory_->Get(ctx, {call->path, call->now, call->hidden});
    if (!v) return Fail(core_.FailFor(v.error(), call->key));
    return *v;
  }
  std::int64_t out = 0;
  Error err = A::Read(core_, admit, ctx, [&](sq::Reader& r) -> Error {
    sq::Value v;
    std::optional<std::int64_t> expires;
    Error e = sq::QueryRowByKey(ctx, r, sql::kCounterGet, {core_.id(), sq::Blob{call->path}, call->now, call->hidden})
                  .Scan(v, expires);
    // A missing, expired or hidden row reads as 0, not as an error.
    if (e && Is(e, sq::ErrNoRows)) return {};
    if (e) return e;
    if (v.kind != sq::Value::Kind::Integer) return Corrupt("an integer", v);
    out = v.integer;
    return {};
  });
  if (err) return Fail(core_.FailFor(err, call->key));
  return out;
}

Error Counters::Delete(const Context& ctx, const KeyArg& key) const {
  if (Error err = core_.Unusable()) return err;
  Admission admit(*A::State(core_)->life);
  auto call = A::Begin(core_, admit, key);
  if (!call) return call.error();
  if (memory_) {
    if (A::Bound(core_)) return core_.FailFor(HeldInTx(), call->key);
    if (Error err = A::State(core_)->CheckNotInTx()) return core_.FailFor(err, call->key);
    if (Error err = admit.Enter(ctx)) return core_.FailFor(err, call->key);
    // Forget removes the held counter under the same path, time and hidden level as the other
    // calls.
    return core_.FailFor(memory_->Forget(ctx, {call->path, call->now, call->hidden}), call->key);
  }
  Error err = A::Write(core_, admit, ctx, [&](sq::Writer& w) -> Error {
    // The row goes whether it is live, expired or hidden, so deleting an absent counter is not an
    // error.
    auto r = w.ExecContext(ctx, sql::kCounterDelete, {core_.id(), sq::Blob{call->path}});
    return r ? Error() : r.error();
  });
  return core_.FailFor(err, call->key);
}

}  // namespace quernhold::kv
