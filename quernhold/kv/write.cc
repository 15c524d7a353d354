// Bucket writes: Set, set-if-absent, Take, Touch and Delete.
#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/kv/bucket_core.h"
#include "quernhold/kv/statements.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

namespace sq = internal::sqlite;

namespace {

// Reserved on top of a value's weight when a call may read a stored value back, sized as the
// largest value a cell can hold.
constexpr std::int64_t kReadBack = kMaxValue;  // memory for a value read back

// Reads the cell with no liveness filter: found stays false when no row exists, and hidden comes
// from the case-form column, so callers judge expiry and marks themselves.
Result<Cell> ReadCell(const Context& ctx, sq::Writer& w, std::int64_t bucket, const std::string& path,
                      std::int64_t hidden) {
  Cell cell;
  Error err = sq::QueryRowByKey(ctx, w, sql::kReadCell, {bucket, sq::Blob{path}, hidden})
                  .Scan(cell.version, cell.expires, cell.spill, cell.hidden);
  if (err && Is(err, sq::ErrNoRows)) return cell;
  if (err) return Fail(err);
  cell.found = true;
  return cell;
}

// Inserts the value into spilled when the stored form has one and gives back its new id; with no
// spilled bytes it returns an empty id and writes nothing.
Result<std::optional<std::int64_t>> WriteSpilled(const Context& ctx, sq::Writer& w,
                                                 const std::optional<std::string>& bytes) {
  if (!bytes) return std::optional<std::int64_t>();
  auto r = w.ExecContext(ctx, sql::kInsertSpilled, {sq::Blob{*bytes}});
  if (!r) return Fail(r.error());
  return std::optional<std::int64_t>(r->last_insert_id);
}

}  // namespace

Result<BucketCore::Written> BucketCore::SetCell(const Context& ctx, sq::Writer& w, const Call& call,
                                                const StoredForm& stored) const {
  // Most Sets need nothing of the old cell that the upsert cannot see
  // itself: they run as one statement, and read the cell first only for
  // IfVersion, or when it may hold a spilled value, a Clear mark may hide
  // it, or its expiry may be kept. Both ways store the same row.
  const bool keep = call.options.ttl <= Duration::zero() && call.options.expireAt.IsZero();
  const std::optional<std::int64_t> expires = ExpiresFor(call, Cell{});
  // IfVersion needs the old version. A call with no TTL or ExpireAt of its own that still gets an
  // expiry may have to keep the old cell's expiry instead. Both cases go straight to the reading
  // path.
  if (call.options.version || (keep && expires)) return SetReadCell(ctx, w, call, stored, std::nullopt);
  // The revision and spilled row are taken before the statement. If it changes nothing, they are
  // handed on as Taken, so the reading path neither takes a second revision nor leaves this
  // spilled row unused.
  auto rev = state_->NextRevision(ctx, w);
  if (!rev) return Fail(rev.error());
  auto spill = WriteSpilled(ctx, w, stored.spill);
  if (!spill) return Fail(spill.error());
  auto set = w.ExecContext(ctx, sql::kSetUnread,
                           {id_, sq::Blob{call.path}, *rev, expires, sq::Arg(stored.inline_value), *spill, keep ? 1 : 0});
  if (!set) return Fail(set.error());
  if (set->rows_affected > 0) return Written{call.key, *rev, expires};
  // No row changed because the old cell has a spilled value, its bucket has a mark, or keep is set
  // and the cell expires; it must be read.
  return SetReadCell(ctx, w, call, stored, Taken{*rev, *spill});
}

Result<BucketCore::Written> BucketCore::SetReadCell(const Context& ctx, sq::Writer& w, const Call& call,
                                                    const StoredForm& stored, std::optional<Taken> taken) const {
  auto cell = ReadCell(ctx, w, id_, call.path, call.hidden);
  if (!cell) return Fail(cell.error());
  if (call.options.version) {
    // Live means present, not hidden by a mark, and unexpired at the call's time; an absent cell
    // fails IfVersion just like a mismatched version.
    const bool live = cell->found && !cell->hidden && (!cell->expires || *cell->expires > call.now);
    if (!live || cell->version != call.options.version.Revision()) return Fail(ErrNotLive);
  }
  if (!taken) {
    auto rev = state_->NextRevision(ctx, w);
    if (!rev) return Fail(rev.error());
    auto spill = WriteSpilled(ctx, w, stored.spill);
    if (!spill) return Fail(spill.error());
    taken = Taken{*rev, *spill};
  }
  const std::optional<std::int64_t> expires = ExpiresFor(call, *cell);
  auto up = w.ExecContext(ctx, sql::kUpsert,
                          {id_, sq::Blob{call.path}, taken->revision, expires, sq::Arg(stored.inline_value), taken->spill});
  if (!up) return Fail(up.error());
  // The old spilled row is deleted only after the upsert has replaced the cell's reference to it,
  // in the same write.
  if (cell->spill) {
    auto del = w.ExecContext(ctx, sql::kDeleteSpilled, {*cell->spill});
    if (!del) return Fail(del.error());
  }
  return Written{call.key, taken->revision, expires};
}

// Checks the bucket and call, reserves memory for the value's weight, and encodes. It then shrinks
// the reservation to the kept size before committing SetCell. The place is left whether the commit
// failed or not.
Result<BucketCore::Written> BucketCore::SetEntry(const Context& ctx, const KeyArg& key,
                                                 std::span<const Option> options, std::int64_t weight,
                                                 FnRef<Result<Stored>()> encode) const {
  if (Error err = Unusable()) return Fail(err);
  Admission admit(*state_->life);
  auto call = Begin(admit, key, options);
  if (!call) return Fail(call.error());
  if (weight > kMaxValue) return Fail(FailFor(TooLarge(weight), call->key));
  auto place = Enter(admit, ctx, weight);
  if (!place) return Fail(FailFor(place.error(), call->key));
  auto encoded = encode();
  if (!encoded) return Fail(FailFor(encoded.error(), call->key));
  auto kept = Keep(std::move(*encoded));
  if (!kept) return Fail(FailFor(kept.error(), call->key));
  place->reservation.Shrink(kept->size());
  Written out;
  Error err = Commit(ctx, kept->size(), [&](sq::Writer& w) -> Error {
    auto r = SetCell(ctx, w, *call, *kept);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  place->Leave();
  if (err) return Fail(FailFor(err, call->key));
  return out;
}

// Reserves kReadBack beyond the weight because, when a live value already exists, that value is
// read back and decoded through build instead of being written.
Result<BucketCore::Written> BucketCore::SetEntryIfAbsent(const Context& ctx, const KeyArg& key,
                                                         std::span<const Option> options, std::int64_t weight,
                                                         FnRef<Result<Stored>()> encode, BuildEntry build,
                                                         bool& set) const {
  set = false;
  if (Error err = Unusable()) return Fail(err);
  Admission admit(*state_->life);
  auto call = Begin(admit, key, options);
  if (!call) return Fail(call.error());
  if (call->options.version)
    return Fail(FailFor(Errorf("%w: IfVersion with SetIfAbsent", ErrInvalidRequest), call->key));
  if (weight > kMaxValue) return Fail(FailFor(TooLarge(weight), call->key));
  auto place = Enter(admit, ctx, kReadBack + weight);
  if (!place) return Fail(FailFor(place.error(), call->key));
  auto encoded = encode();
  if (!encoded) return Fail(FailFor(encoded.error(), call->key));
  auto kept = Keep(std::move(*encoded));
  if (!kept) return Fail(FailFor(kept.error(), call->key));
  place->reservation.Shrink(kReadBack + kept->size());
  Written out;
  bool found = false;
  Row live;
  Error err = Commit(ctx, kept->size(), [&](sq::Writer& w) -> Error {
    // Both flags are reset at the top of the function so they describe only its last run.
    found = false;
    set = false;
    Error e = sq::QueryRowByKey(ctx, w, sql::kReadLive, {id_, sq::Blob{call->path}, call->now, call->hidden})
                  .Scan(live.version, live.expires, live.value, live.spill, live.spilled);
    // A live row means nothing is written; its value, with any spilled part brought in by the
    // join, is kept for decoding after the commit.
    if (!e) {
      found = true;
      return {};
    }
    if (!Is(e, sq::ErrNoRows)) return e;
    set = true;
    auto r = SetCell(ctx, w, *call, *kept);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (err) {
    // A failed commit wrote nothing, so set is cleared even when SetCell had run.
    set = false;
    place->Leave();
    return Fail(FailFor(err, call->key));
  }
  if (set) {
    place->Leave();
    return out;
  }
  // The existing value is decoded after the commit; a decode failure fails the call while the
  // stored row stays as it was.
  live.path = call->path;
  Error decoded = build(call->key, live);
  place->Leave();
  if (decoded) return Fail(FailFor(decoded, call->key));
  return Written{call->key, live.version, live.expires};
}

// Deletes the live row, then takes its spilled value with a returning delete, and decodes both
// inside CommitAlone. found is true only when the decode and the whole commit succeeded.
Error BucketCore::Take(const Context& ctx, const KeyArg& key, std::span<const Option> options, BuildEntry build,
                       bool& found) const {
  found = false;
  if (Error err = Unusable()) return err;
  Admission admit(*state_->life);
  auto call = Begin(admit, key, options);
  if (!call) return call.error();
  auto place = Enter(admit, ctx, kReadBack);
  if (!place) return FailFor(place.error(), call->key);
  bool taken = false;
  Error err = CommitAlone(ctx, [&](sq::Writer& w) -> Error {
    taken = false;
    Row row;
    Error e = sq::QueryRowByKey(ctx, w, sql::kTakeRow,
                                {id_, sq::Blob{call->path}, call->now, call->options.version.Revision(), call->hidden})
                  .Scan(row.version, row.expires, row.value, row.spill);
    // No live, unhidden row matched the version (a ?4 of 0 matches any), so the call's Absent
    // result decides the outcome.
    if (e && Is(e, sq::ErrNoRows)) return call->Absent();
    if (e) return e;
    if (row.spill) {
      Stored spilled;
      Error s = sq::QueryRowByKey(ctx, w, sql::kTakeSpilled, {*row.spill}).Scan(spilled);
      // A cell naming a spilled id that has no row is reported as corrupt data.
      if (s && Is(s, sq::ErrNoRows)) return Errorf("%w: the spilled value %d is missing", ErrCorruptData, *row.spill);
      if (s) return s;
      row.spilled = std::move(spilled);
    }
    row.path = call->path;
    // A value that does not decode (a throwing codec included: the codec
    // turns that into an error) fails the write, which rolls the delete back.
    if (Error d = build(call->key, row)) return d;
    taken = true;
    return {};
  });
  place->Leave();
  found = taken && !err;
  return FailFor(err, call->key);
}

// Sets a new expiry on a live, unhidden row whose version matches, and reports whether a row
// changed. It is refused when neither the call nor the bucket's DefaultTTL gives an expiry to set.
Result<bool> BucketCore::Touch(const Context& ctx, const KeyArg& key, std::span<const Option> options) const {
  if (Error err = Unusable()) return Fail(err);
  Admission admit(*state_->life);
  auto call = Begin(admit, key, options);
  if (!call) return Fail(call.error());
  if (call->options.ttl <= Duration::zero() && call->options.expireAt.IsZero() && ttl_ <= Duration::zero())
    return Fail(FailFor(
        Errorf("%w: Touch needs kv.TTL or kv.ExpireAt, or the bucket's DefaultTTL", ErrInvalidRequest), call->key));
  // The new expiry is worked out from an empty cell, because the old row is never read.
  const std::optional<std::int64_t> expires = ExpiresFor(*call, Cell{});
  bool touched = false;
  Error err = Write(admit, ctx, [&](sq::Writer& w) -> Error {
    touched = false;
    std::int64_t version = 0;
    Error e = sq::QueryRowByKey(ctx, w, sql::kTouch,
                                {id_, sq::Blob{call->path}, call->now, expires, call->options.version.Revision(),
                                 call->hidden})
                  .Scan(version);
    if (e && Is(e, sq::ErrNoRows)) return call->Absent();
    if (e) return e;
    touched = true;
    return {};
  });
  if (err) return Fail(FailFor(err, call->key));
  return touched;
}

// Without IfVersion the statement removes the row whatever its expiry or marks; with it, only the
// matching live row. The returned spill id lets the spilled row go in the same write.
Error BucketCore::Delete(const Context& ctx, const KeyArg& key, std::span<const Option> options) const {
  if (Error err = Unusable()) return err;
  Admission admit(*state_->life);
  auto call = Begin(admit, key, options);
  if (!call) return call.error();
  Error err = Write(admit, ctx, [&](sq::Writer& w) -> Error {
    std::optional<std::int64_t> spill;
    Error e = sq::QueryRowByKey(ctx, w, sql::kDelete,
                                {id_, sq::Blob{call->path}, call->now, call->options.version.Revision(), call->hidden})
                  .Scan(spill);
    if (e && Is(e, sq::ErrNoRows)) return call->Absent();
    if (e) return e;
    if (spill) {
      auto d = w.ExecContext(ctx, sql::kDeleteSpilled, {*spill});
      if (!d) return d.error();
    }
    return {};
  });
  return FailFor(err, call->key);
}

}  // namespace quernhold::kv
