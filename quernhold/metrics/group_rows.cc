/*
 * Reads rows of the groups table for one series through one shared single-row helper. The oldest
 * group and the latest group starting before a time both come back as an empty optional when no
 * row matches, and other errors are wrapped with their own message. openGroup loads a row's clock,
 * then reads its directory bytes with the metadata codec.
 */
#include "quernhold/metrics/group_rows.h"

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/metrics/clock_rows.h"

namespace quernhold::metrics {
namespace {

Result<std::optional<groupRow>> OneGroup(const Context& ctx, sq::Reader& r, std::string_view query,
                                         std::initializer_list<sq::Arg> args) {
  groupRow row;
  Error err = sq::QueryRowByKey(ctx, r, query, args).Scan(row.start, row.end, row.data, row.clockID);
  // No matching row is not a failure but an empty optional, so callers can tell "no group" apart
  // from a failed read.
  if (Is(err, sq::ErrNoRows)) return std::optional<groupRow>();
  if (err) return Fail(err);
  return std::optional<groupRow>(std::move(row));
}

}  // namespace

Result<std::optional<groupRow>> firstGroup(const Context& ctx, sq::Reader& r, std::int64_t seriesID) {
  auto row = OneGroup(ctx, r,
                      "select start_ts,end_ts,directory,clock_id from groups where series_id=? "
                      "order by start_ts limit 1",
                      {seriesID});
  if (!row) return Fail(Errorf("read oldest group: %w", row.error()));
  return row;
}

Result<std::optional<groupRow>> precedingGroup(const Context& ctx, sq::Reader& r, std::int64_t seriesID,
                                               std::int64_t before) {
  // The comparison is strict, so a group starting exactly at before is skipped; with starts 10, 20
  // and 30 and before 30, the row starting at 20 is chosen.
  auto row = OneGroup(ctx, r,
                      "select start_ts,end_ts,directory,clock_id from groups where series_id=? and start_ts<? "
                      "order by start_ts desc limit 1",
                      {seriesID, before});
  if (!row) return Fail(Errorf("find preceding group: %w", row.error()));
  return row;
}

Result<blockGroup> openGroup(const Context& ctx, sq::Reader& r, std::int64_t seriesID, const groupRow& row,
                             metadataCodec& metadata) {
  // The clock is loaded first because readDirectory takes it by move; a clock error is returned
  // unwrapped.
  auto clock = loadClock(ctx, r, row.clockID);
  if (!clock) return Fail(clock.error());
  return readDirectory(seriesID, row.start, row.end, row.clockID, row.data, std::move(*clock), metadata);
}

}  // namespace quernhold::metrics
