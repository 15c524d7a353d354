/*
 * Shares clock bodies between rows through the clocks table's reference count. acquireClock finds
 * a row by digest and adds a reference, or inserts the body with a count of one. releaseClock
 * takes one reference away and deletes the row when none remain, so a row goes only after as many
 * releases as acquires. readClockRow returns a row's body length, and the body itself only within
 * a limit. loadClock reads at the largest size the format allows and decodes the body into blocks.
 */
#include "quernhold/metrics/clock_rows.h"

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/metrics/clock.h"
#include "quernhold/metrics/errors.h"

namespace quernhold::metrics {

Result<std::int64_t> acquireClock(const Context& ctx, sq::Writer& w, std::string_view body, std::string_view digest) {
  std::int64_t id = 0;
  std::string stored;
  Error err = sq::QueryRowByKey(ctx, w, "select id,body from clocks where digest=?", {sq::Blob{digest}})
                  .Scan(id, stored);
  if (Is(err, sq::ErrNoRows)) {
    auto created = w.ExecContext(ctx, "insert into clocks(digest,refs,body) values(?,1,?)",
                                 {sq::Blob{digest}, sq::Blob{body}});
    if (!created) return Fail(Errorf("create clock: %w", created.error()));
    return created->last_insert_id;
  }
  if (err) return Fail(Errorf("find shared clock: %w", err));
  // Comparing the bytes, not just the digest, keeps two bodies of equal digest from ever sharing
  // one row.
  if (stored != body) return Fail(Errorf("%w: clock digest collision", errMetricsCorrupt));
  auto retained = w.ExecContext(ctx, "update clocks set refs=refs+1 where id=?", {id});
  if (!retained) return Fail(Errorf("retain clock: %w", retained.error()));
  return id;
}

Error releaseClock(const Context& ctx, sq::Writer& w, std::int64_t id) {
  // The refs>0 guard makes a release of a row already at zero change nothing. rows_affected is
  // then 0, and the call reports corruption instead of driving the count negative.
  auto released = w.ExecContext(ctx, "update clocks set refs=refs-1 where id=? and refs>0", {id});
  if (!released) return Errorf("release clock: %w", released.error());
  if (released->rows_affected != 1) return Errorf("%w: missing clock owner", errMetricsCorrupt);
  // This matches only when this release brought refs to zero; a row still referenced is left alone
  // without error.
  auto removed = w.ExecContext(ctx, "delete from clocks where id=? and refs=0", {id});
  if (!removed) return Errorf("remove unused clock: %w", removed.error());
  return {};
}

Result<clockRow> readClockRow(const Context& ctx, sq::Reader& r, std::int64_t id, std::int64_t limit) {
  clockRow row;
  // length(body) always comes back, but the body only within limit, so a caller can learn an
  // oversized clock's size without reading it.
  Error err = sq::QueryRowByKey(ctx, r,
                                "select length(body),case when length(body)<=? then body else null end from clocks "
                                "where id=?",
                                {limit, id})
                  .Scan(row.length, row.body);
  if (Is(err, sq::ErrNoRows)) return Fail(Errorf("%w: shared clock missing", errMetricsCorrupt));
  if (err) return Fail(Errorf("read shared clock: %w", err));
  // The format's largest size is enforced here even when the caller's limit is higher.
  if (row.length > static_cast<std::int64_t>(kMaxClockBody)) return Fail(Errorf("%w: shared clock size", errMetricsCorrupt));
  return row;
}

Result<std::vector<storedBlock>> loadClock(const Context& ctx, sq::Reader& r, std::int64_t id) {
  auto row = readClockRow(ctx, r, id, static_cast<std::int64_t>(kMaxClockBody));
  if (!row) return Fail(row.error());
  // With the limit at kMaxClockBody, any length that passed the check above comes with its body,
  // so a null here is still treated as corruption.
  if (!row->body) return Fail(Errorf("%w: shared clock size", errMetricsCorrupt));
  return decodeClockGroup(*row->body);
}

}  // namespace quernhold::metrics
