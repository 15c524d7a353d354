// Branches: narrowing, calls, admission, memory and commits, shared by every
// operation of every bucket kind.

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/kv/bucket_core.h"
#include "quernhold/kv/statements.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

namespace sq = internal::sqlite;

// Wrapping ErrStateChanged lets callers match a version mismatch with Is(err, ErrStateChanged).
const Error ErrNotLive = Sentinel(Errorf("%w: the key is not live at the version given", ErrStateChanged));

// Without IfVersion a missing row is a plain miss. With a version given, no row can match it, so
// the miss is an error.
Error Call::Absent() const { return options.version ? ErrNotLive : Error(); }

// With no spill id the inline value is the row's value. With a spill id the joined value is used,
// and a spill id whose value did not join is corrupt data.
Result<Stored> Row::Held() const {
  if (!spill) return value;
  if (spilled) return *spilled;
  return Fail(Errorf("%w: the spilled value %d is missing", ErrCorruptData, *spill));
}

Error detail::NotOpened() { return Errorf("%w: kv: a bucket that was not opened", ErrInvalidRequest); }

Time ExpiryTime(const std::optional<std::int64_t>& ms) { return ms ? Time::UnixMilli(*ms) : Time(); }

namespace {
// Accepts 1 to 64 bytes: the first a lowercase letter or digit, later ones may also be '_' or '-'.
// For example "a-b" passes, while "-ab" (i == 0), "A" and a 65-byte name fail.
bool ValidBucketName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}
}  // namespace

Result<std::int64_t> ClaimBucket(const Context& ctx, Store& store, std::string_view name, std::string_view kind) {
  if (!ValidBucketName(name))
    return Fail(Errorf("%w: kv: a bucket name is [a-z0-9][a-z0-9_-]{0,63}, not %q", ErrInvalidRequest, name));
  detail::State& s = *store.state();
  if (Error err = s.CheckNotInTx()) return Fail(err);
  Admission admit(*s.life);
  if (Error err = admit.Enter(ctx)) return Fail(err);
  std::int64_t id = 0;
  // Select then insert in one update: an existing name gives back its id only when its stored kind
  // matches. A new name is inserted with this kind.
  Error err = s.file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
    std::string stored;
    Error e = sq::QueryRow(ctx, w, "select id, kind from buckets where name = ?1", {name}).Scan(id, stored);
    if (e && Is(e, sq::ErrNoRows))
      return sq::QueryRow(ctx, w, "insert into buckets (name, kind) values (?1, ?2) returning id", {name, kind})
          .Scan(id);
    if (e) return e;
    if (stored != kind) return Errorf("%w: kv: bucket %q holds %s, not %s", ErrInvalidRequest, name, stored, kind);
    return {};
  });
  if (err) return Fail(err);
  return id;
}

Result<bool> HasBucket(const Context& ctx, Store& store, std::string_view name) {
  detail::State& s = *store.state();
  Admission admit(*s.life);
  if (Error err = admit.Enter(ctx)) return Fail(err);
  bool found = false;
  Error err = s.file().ViewPrepared(ctx, [&](sq::Reader& r) -> Error {
    std::int64_t id = 0;
    Error e = sq::QueryRow(ctx, r, "select id from buckets where name = ?1", {name}).Scan(id);
    // A missing name is found == false with no error. Any other failure also leaves found false
    // and is returned.
    if (e && Is(e, sq::ErrNoRows)) return {};
    found = !e;
    return e;
  });
  if (err) return Fail(err);
  return found;
}

BucketCore::BucketCore(std::shared_ptr<detail::State> state, std::int64_t id, std::string name,
                       BucketSettings settings)
    : state_(std::move(state)),
      id_(id),
      name_(std::move(name)),
      ttl_(std::max(settings.ttl, settings.sliding)),
      sliding_(settings.sliding) {}

BucketCore BucketCore::Under(std::span<const KeyArg> owners) const {
  BucketCore b = *this;
  for (const KeyArg& o : owners) {
    // Only the first invalid owner's error is kept, shown with the owners accepted before it.
    // Later valid owners are still appended, and the kept error is returned by every later
    // operation.
    if (Error err = o.Check()) {
      if (!b.err_) b.err_ = KeyError{name_, ShownPath(b.owners_, o.Shown()), err}.Make();
      continue;
    }
    b.owners_.push_back(o.text());
    // Each owner adds a segment of 0x01, its escaped text, then 0x00. ClearIn's range from
    // prefix+0x01 to prefix+0x03 relies on this layout.
    b.prefix_ += '\x01';
    AppendEscaped(b.prefix_, o.text());
    b.prefix_ += '\0';
    const auto k = static_cast<std::int64_t>(b.owners_.size());
    const auto len = static_cast<std::int64_t>(b.prefix_.size());
    // The k-th owner's total prefix length goes in bits 10(k-1) to 10k-1. Example: lengths 6 then
    // 12 give 6 | (12 << 10) = 12294. Six owners fill bits 0 to 59, so a seventh owner or a length
    // of 1024 or more sets bit 60 instead.
    if (k <= 6 && len < 1024) b.hidden_ |= len << (10 * (k - 1));
    else b.hidden_ |= std::int64_t{1} << 60;
  }
  return b;
}

BucketCore BucketCore::Bound(const Tx& tx) const {
  BucketCore b = *this;
  b.tx_ = tx.s_;
  return b;
}

Result<Call> BucketCore::Begin(Admission& admit, const KeyArg& key, std::span<const Option> options) const {
  // Begin checks in this order: the deferred owner error, the key, the path size, then the clock.
  // An options error is reported only after the clock read succeeds.
  if (err_) return Fail(err_);
  if (Error err = key.Check()) return Fail(FailFor(err, key.Shown()));
  Call call;
  call.key = key.text();
  call.path = KeyPath(prefix_, call.key);
  if (call.path.size() > kMaxPath)
    return Fail(FailFor(Errorf("%w: a path of %d bytes, over 1 KiB", ErrInvalidRequest, call.path.size()), call.key));
  call.options = Collect(options);
  auto now = NowMs(admit);
  if (!now) return Fail(now.error());
  call.now = *now;
  call.hidden = hidden_;
  if (call.options.err) return Fail(FailFor(call.options.err, call.key));
  return call;
}

Result<std::int64_t> BucketCore::NowMs(Admission& admit) const {
  // A running Tx or View of this store holds the gate, so its calls read the
  // clock without entering it: they go on while Close waits for them.
  if (tx_ && tx_->state == state_.get() && tx_->open.load(std::memory_order_acquire))
    return state_->life->runtime().Now().UnixMilli();
  auto now = admit.Now();
  if (!now) return Fail(now.error());
  return now->UnixMilli();
}

Error BucketCore::FailFor(Error err, std::string_view key_text) const {
  if (!err) return err;
  // A context's end and the closed store pass through unwrapped, and an existing KeyError is not
  // wrapped twice.
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) || Is(err, ErrStoreClosed) || As<KeyError>(err))
    return err;
  return KeyError{name_, ShownPath(owners_, key_text), std::move(err)}.Make();
}

Error BucketCore::Read(Admission& admit, const Context& ctx, FnRef<Error(sq::Reader&)> fn) const {
  // A bound read runs on the Tx's reader and enters no gate. An unbound read enters once through
  // admit before the lookup.
  if (tx_) return tx_->WithReader(state_.get(), fn);
  if (Error err = admit.Enter(ctx)) return err;
  return state_->file().Lookup(ctx, fn);
}

Result<Reservation> BucketCore::ReserveMem(Admission& admit, const Context& ctx, std::int64_t n) const {
  // A bound call takes memory with ReserveNow, without the admission or ctx.
  if (tx_) return state_->ReserveNow(n);
  return state_->Reserve(admit, ctx, n);
}

Result<BucketCore::Place> BucketCore::Enter(Admission& admit, const Context& ctx, std::int64_t n) const {
  Place place;
  // A bound write only checks that its Tx can write. An unbound write refuses to run during a Tx
  // of this store, then holds a write turn in place.turn until Leave.
  if (tx_) {
    if (Error err = tx_->UsableForWrite(state_.get())) return Fail(err);
  } else {
    if (Error err = state_->CheckNotInTx()) return Fail(err);
    auto slot = state_->AdmitWrite(admit, ctx);
    if (!slot) return Fail(slot.error());
    place.turn.emplace(std::move(*slot));
  }
  // With n == 0 no reservation is taken, and Leave releases a default Reservation.
  if (n > 0) {
    auto r = tx_ ? state_->ReserveNow(n) : state_->Reserve(admit, ctx, n);
    if (!r) return Fail(r.error());  // place's turn is given back on return
    place.reservation = std::move(*r);
  }
  return place;
}

Error BucketCore::Commit(const Context& ctx, std::int64_t weight, FnRef<Error(sq::Writer&)> fn) const {
  if (tx_) return tx_->WithWriter(state_.get(), fn);
  // Unbound commits go through UpdateGroupedAs with the given weight, so they may share a commit
  // with other writes.
  return state_->file().UpdateGroupedAs(ctx, {}, weight, fn);
}

Error BucketCore::CommitAlone(const Context& ctx, FnRef<Error(sq::Writer&)> fn) const {
  // Unbound, this is a plain Commit of weight 0. Bound, fn runs inside a savepoint, so a failure
  // undoes only fn's statements and keeps the Tx's earlier writes.
  if (!tx_) return Commit(ctx, 0, fn);
  return tx_->WithWriter(state_.get(), [&](sq::Writer& writer) -> Error {
    if (auto r = writer.ExecContext(ctx, "savepoint alone"); !r) return r.error();
    // Closing the savepoint must not depend on ctx: fn may have failed
    // because ctx ended, and its statements must still be undone.
    const Context standing = WithoutCancel(ctx);
    if (Error err = fn(writer)) {
      auto back = writer.ExecContext(standing, "rollback to alone");
      auto rel = writer.ExecContext(standing, "release alone");
      // fn's error is kept, joined with any failure of the rollback or the release.
      return Join({err, back ? Error() : back.error(), rel ? Error() : rel.error()});
    }
    auto rel = writer.ExecContext(standing, "release alone");
    return rel ? Error() : rel.error();
  });
}

Error BucketCore::Write(Admission& admit, const Context& ctx, FnRef<Error(sq::Writer&)> fn) const {
  auto place = Enter(admit, ctx, 0);
  if (!place) return place.error();
  // Leave runs after the commit whether or not it failed, so the turn is always given back.
  Error err = Commit(ctx, 0, fn);
  place->Leave();
  return err;
}

std::optional<std::int64_t> BucketCore::ExpiresFor(const Call& call, const Cell& cell) const {
  // Expiry precedence: TTL, then ExpireAt, then the live row's own expiry, then the bucket's term,
  // then none. The count is divided by 1,000,000 to get milliseconds, so a TTL whose count is
  // 10,000,000,000 gives now + 10,000.
  if (call.options.ttl > Duration::zero()) return call.now + call.options.ttl.count() / 1'000'000;
  if (!call.options.expireAt.IsZero()) return call.options.expireAt.UnixMilli();
  // The old expiry is kept only for a found row that no Clear mark hides and that has not expired.
  // An expired or hidden row is treated like a new key.
  if (cell.found && !cell.hidden && (!cell.expires || *cell.expires > call.now)) return cell.expires;
  if (ttl_ > Duration::zero()) return call.now + ttl_.count() / 1'000'000;
  return std::nullopt;
}

}  // namespace quernhold::kv
