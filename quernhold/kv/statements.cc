/*
 * Builds the engine's SQL once at startup, pasting a hidden-row test into each statement that
 * reads, changes or takes a live cell. AnyMark and Covered give the SQL text of that test for a
 * row alias and the number of the level-word parameter. Hidden joins them with `and` for where
 * clauses, and HiddenValue joins them with `case` for a selected column.
 */
#include "quernhold/kv/statements.h"

#include "quernhold/base/format.h"

namespace quernhold::kv::sql {

namespace {

// Whether the bucket of row `a` has any Clear mark at all.
std::string AnyMark(std::string_view a) {
  return Sprintf("exists (select 1 from branches b where b.bucket = %s.bucket)", a);
}

// Whether a Clear mark over row `a`'s path covers its version.
std::string Covered(std::string_view a, int n) {
  // After the bucket's root mark, it tests up to six prefix lengths packed 10 bits apiece into the
  // level word. For example, lengths 3 and 7 make the word 3 + (7 << 10) = 7171, whose fields 0
  // and 1 give 3 and 7, so marks on the path's first 3 and 7 bytes are checked. A zero field turns
  // into null through nullif and matches no mark.
  std::string cond = Sprintf(
      "exists (select 1 from branches b where b.bucket = %s.bucket and b.prefix = x'' and b.cleared >= %s.version)",
      a, a);
  for (int i = 0; i < 6; i++)
    cond += Sprintf(
        " or exists (select 1 from branches b where b.bucket = %s.bucket"
        " and b.prefix = substr(%s.path, 1, nullif((?%d >> %d) & 1023, 0)) and b.cleared >= %s.version)",
        a, a, n, 10 * i, a);
  // When bit 60 of the level word is set, any mark whose prefix begins the path and is followed
  // there by byte 0x01 or 0x02 also hides the row, whatever the prefix's length.
  cond += Sprintf(
      " or ((?%d >> 60) & 1 = 1 and exists (select 1 from branches b where b.bucket = %s.bucket"
      " and b.cleared >= %s.version and b.prefix = substr(%s.path, 1, length(b.prefix))"
      " and substr(%s.path, length(b.prefix) + 1, 1) in (x'01', x'02')))",
      n, a, a, a, a);
  return cond;
}

// The hidden-row condition as a column's value (0 or 1). SQLite computes
// both sides of an `and` that yields a value, so every mark lookup would run
// for each read; a `case` looks past the first only when the bucket has marks.
std::string HiddenValue(std::string_view a, int n) {
  return "(case when " + AnyMark(a) + " then (" + Covered(a, n) + ") else 0 end)";
}

}  // namespace

std::string Hidden(std::string_view a, int n) { return "(" + AnyMark(a) + " and (" + Covered(a, n) + "))"; }

const std::string kReadLive =
    "select c.version, c.expires, c.value, c.spill, s.value from cells as c"
    " left join spilled as s on s.id = c.spill"
    " where c.bucket = ?1 and c.path = ?2 and (c.expires is null or c.expires > ?3) and not " +
    Hidden("c", 4);

const std::string kHas =
    "select version, expires from cells where bucket = ?1 and path = ?2"
    " and (expires is null or expires > ?3) and not " +
    Hidden("cells", 4);

const std::string kScan =
    "select c.path, c.version, c.expires, c.value, c.spill, s.value from cells as c"
    " left join spilled as s on s.id = c.spill"
    " where c.bucket = ?1 and c.path > ?2 and c.path < ?3 and (c.expires is null or c.expires > ?4) and not " +
    Hidden("c", 6) + " order by c.path limit cast(?5 as integer)";

const std::string kReadCell =
    "select version, expires, spill, " + HiddenValue("cells", 3) + " from cells where bucket = ?1 and path = ?2";

const std::string kUpsert =
    "insert into cells (bucket, path, version, expires, value, spill) values (?1, ?2, ?3, ?4, ?5, ?6)"
    " on conflict (bucket, path) do update set version = excluded.version, expires = excluded.expires,"
    " value = excluded.value, spill = excluded.spill";

// A conflicting cell is updated only when it has no spilled value, never expires if ?7 is set, and
// its bucket has no marks. Otherwise no row changes, which the caller takes as the sign to read
// the cell itself.
const std::string kSetUnread =
    "insert into cells (bucket, path, version, expires, value, spill) values (?1, ?2, ?3, ?4, ?5, ?6)"
    " on conflict (bucket, path) do update set version = excluded.version, expires = excluded.expires,"
    " value = excluded.value, spill = excluded.spill"
    " where cells.spill is null and (?7 = 0 or cells.expires is null) and not " +
    AnyMark("cells");

const std::string kTakeRow =
    "delete from cells where bucket = ?1 and path = ?2 and (expires is null or expires > ?3)"
    " and (?4 = 0 or version = ?4) and not " +
    Hidden("cells", 5) + " returning version, expires, value, spill";

const std::string kTouch =
    "update cells set expires = ?4 where bucket = ?1 and path = ?2 and (expires is null or expires > ?3)"
    " and (?5 = 0 or version = ?5) and not " +
    Hidden("cells", 6) + " returning version";

// A ?4 of 0 deletes the row whatever its expiry or marks; only a given version requires the row to
// be live and unhidden.
const std::string kDelete =
    "delete from cells where bucket = ?1 and path = ?2 and (?4 = 0 or (version = ?4"
    " and (expires is null or expires > ?3) and not " +
    Hidden("cells", 5) + ")) returning spill";

// Matches no row once the stored version or the expiry last seen has changed.
const std::string kRenew =
    "update cells set expires = ?5 where bucket = ?1 and path = ?2 and version = ?3 and expires = ?4";

}  // namespace quernhold::kv::sql
