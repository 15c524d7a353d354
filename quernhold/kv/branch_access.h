// The branch steps that the special bucket kinds (counters, limiters,
// quotas) share with ordinary buckets: begin a call, read, write, fail.
// Package-private.
#pragma once

#include <memory>
#include <string_view>

#include "quernhold/kv/bucket_core.h"

namespace quernhold::kv {

struct BranchAccess {
  static Result<Call> Begin(const BucketCore& b, Admission& admit, const KeyArg& key) {
    return b.Begin(admit, key, {});
  }
  static Error Read(const BucketCore& b, Admission& admit, const Context& ctx,
                    FnRef<Error(internal::sqlite::Reader&)> fn) {
    return b.Read(admit, ctx, fn);
  }
  // One write: grouped, or inside the bound Tx.
  static Error Write(const BucketCore& b, Admission& admit, const Context& ctx,
                     FnRef<Error(internal::sqlite::Writer&)> fn) {
    return b.Write(admit, ctx, fn);
  }
  // One grouped write (or in the bound Tx) holding n bytes of the budget.
  static Error WriteReserving(const BucketCore& b, Admission& admit, const Context& ctx, std::int64_t n,
                              FnRef<Error(internal::sqlite::Writer&)> fn) {
    auto place = b.Enter(admit, ctx, n);
    if (!place) return place.error();
    Error err = b.Commit(ctx, 0, fn);
    place->Leave();
    return err;
  }
  static Result<Reservation> Reserve(const BucketCore& b, Admission& admit, const Context& ctx, std::int64_t n) {
    return b.ReserveMem(admit, ctx, n);
  }
  static const std::shared_ptr<detail::State>& State(const BucketCore& b) { return b.state_; }
  static bool Bound(const BucketCore& b) { return b.tx_ != nullptr; }
  static const std::shared_ptr<detail::TxState>& TxOf(const BucketCore& b) { return b.tx_; }
  static Duration Ttl(const BucketCore& b) { return b.ttl_; }
  static const Error& Deferred(const BucketCore& b) { return b.err_; }
  static Result<BucketCore::Written> SetCell(const BucketCore& b, const Context& ctx, internal::sqlite::Writer& w,
                                             const Call& call, const StoredForm& stored) {
    return b.SetCell(ctx, w, call, stored);
  }
};

}  // namespace quernhold::kv
