// Sliding renewals: live reads of a sliding bucket push a row's expiry to
// now + the sliding span, at most once per thirtieth of the span. Rows with
// under a minute left are written at once; the rest wait in a bounded queue
// that "kv renewals" writes every second, guarded by the version and expiry
// read so that a row changed since keeps its state.
#include <chrono>

#include "quernhold/internal/sqlite/row.h"
#include "quernhold/kv/bucket_core.h"
#include "quernhold/kv/state.h"
#include "quernhold/kv/statements.h"

namespace quernhold::kv {

namespace sq = internal::sqlite;

namespace detail {

void Renewals::Ask(Row row, Renewal r) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(row);
  if (it != waiting_.end()) {
    it->second = r;
    return;
  }
  if (waiting_.size() >= kMaxWaiting) return;
  waiting_.emplace(std::move(row), r);
}

std::vector<Renewals::Asked> Renewals::Take() {
  std::lock_guard lock(mu_);
  std::vector<Asked> out;
  out.reserve(waiting_.size());
  for (auto& [row, r] : waiting_) out.push_back({row, r});
  waiting_.clear();
  return out;
}

void Renewals::GiveBack(std::vector<Asked> rest) {
  std::lock_guard lock(mu_);
  for (auto& a : rest) {
    if (waiting_.contains(a.row)) continue;  // queued again meanwhile: the newer stays
    if (waiting_.size() >= kMaxWaiting) break;
    waiting_.emplace(std::move(a.row), a.renewal);
  }
}

std::size_t Renewals::size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void State::ScheduleRenewals(const std::shared_ptr<State>& self) {
  std::call_once(renewals_scheduled, [&] {
    std::weak_ptr<State> weak = self;
    life->runtime().EveryEngine("kv", "kv renewals", std::chrono::seconds(1), [weak](const Context& ctx) -> Error {
      auto s = weak.lock();
      if (!s) return {};
      Admission call(*s->life);
      if (call.Enter(ctx)) return {};  // closing: Close writes them
      auto r = s->FlushRenewals(ctx);
      return r ? Error() : r.error();
    });
  });
}

Result<std::int64_t> State::FlushRenewals(const Context& ctx) {
  std::vector<Renewals::Asked> all = renewals.Take();
  std::int64_t renewed = 0;
  for (std::size_t start = 0; start < all.size(); start += Renewals::kChunk) {
    const std::size_t end = std::min(all.size(), start + Renewals::kChunk);
    std::int64_t changed = 0;
    Error err = file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
      changed = 0;
      for (std::size_t i = start; i < end; i++) {
        const auto& a = all[i];
        auto r = w.ExecContext(ctx, sql::kRenew,
                               {a.row.bucket, sq::Blob{a.row.path}, a.renewal.version, a.renewal.seen,
                                a.renewal.until});
        if (!r) return r.error();
        changed += r->rows_affected;
      }
      return {};
    });
    if (err) {
      renewals.GiveBack(std::vector<Renewals::Asked>(all.begin() + static_cast<std::ptrdiff_t>(start), all.end()));
      return Fail(err);
    }
    renewed += changed;
  }
  return renewed;
}

}  // namespace detail

void BucketCore::Renew(Admission& admit, const Context& ctx, std::int64_t version, const std::optional<std::int64_t>& expires,
                       const Call& call) const {
  if (sliding_ <= Duration::zero() || !expires) return;
  const std::int64_t span_ns = sliding_.count();
  const std::int64_t left = *expires - call.now;
  // Renew only once a thirtieth of the span has passed since the last
  // renewal: a row read many times a second is written at most 30 times a
  // span, not once per read.
  const std::int64_t threshold = (span_ns - span_ns / 30) / 1'000'000;
  if (left >= threshold) return;
  const std::int64_t until = call.now + span_ns / 1'000'000;
  // A row with under a minute left could expire before the next flush (every
  // second, but late under load): it is written now. A read inside a Tx, or
  // on the thread of a Tx of this store (whose writer a grouped write would
  // wait for), queues instead of writing.
  if (left < 60'000 && !tx_ && !state_->InTxOnThisThread()) {
    Error err = Write(admit, ctx, [&](sq::Writer& w) -> Error {
      auto r = w.ExecContext(ctx, sql::kRenew, {id_, sq::Blob{call.path}, version, *expires, until});
      return r ? Error() : r.error();
    });
    if (!err) return;
  }
  state_->renewals.Ask({id_, call.path}, {version, *expires, until});
}

}  // namespace quernhold::kv
