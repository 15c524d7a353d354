// The engine's SQL, built once when the package starts. Every statement that
// reads, changes or takes a live row tests the hidden-row condition: a Clear
// mark of the row's bucket over its path, with `cleared` at least the row's
// version, hides it.
//
// The schema (migrations/0001_schema.sql; its text is checksummed into every
// kv.db made, so it is documented here rather than edited there):
//   buckets   id, name, kind: one row per bucket name ever opened; kind is
//             what its values are ("values", "counters", ...), and a name
//             opened as another kind is refused.
//   cells     (bucket, path) -> version, expires, value, spill. Every kind of
//             bucket keeps its rows here. bucket is a buckets.id by
//             convention (no foreign key); path is the owner keys and the
//             key, each after a mark byte and escaped, so that a branch is one
//             contiguous range; version is the revision of kv.db that wrote
//             the row, never repeated; expires is Unix milliseconds of the
//             store's clock, null for never; value holds the inline value (a
//             blob, an integer or nothing); spill, when not null, is the id
//             of the spilled row holding a value over 512 bytes.
//   cells_expiry  partial index on (expires, bucket, path) over the rows that
//             expire, for batched expiry.
//   spilled   id -> value: the values too large for cells.
//   branches  (bucket, prefix) -> cleared: the Clear marks. Under prefix (the
//             bucket's root is the empty prefix) a row whose version is
//             cleared or older is gone to every statement until maintenance
//             deletes it.
//   meta      name -> value; the one row 'revision' is the highest version
//             stored, written in the same write as the rows that take it.
#pragma once

#include <string>
#include <string_view>

namespace quernhold::kv::sql {

// The hidden-row condition for the `cells` row named `alias`, with the
// branch's level word in parameter `param`.
std::string Hidden(std::string_view alias, int param);

// Reads (cells c, spilled s).
extern const std::string kReadLive;     // ?1 bucket ?2 path ?3 now ?4 level
extern const std::string kHas;          // ?1 bucket ?2 path ?3 now ?4 level
extern const std::string kScan;         // ?1 bucket ?2 lower ?3 upper ?4 now ?5 limit+1 ?6 level

// Writes.
extern const std::string kReadCell;     // ?1 bucket ?2 path ?3 level
extern const std::string kUpsert;       // ?1..?6 bucket path version expires value spill
// A Set in one statement where the old cell needs no reading: inserts, or
// updates a cell that has no spilled value, in a bucket without Clear marks,
// and (when ?7, a Set that keeps a live cell's expiry) that never expires.
// It changes no row where the old cell must be read.
extern const std::string kSetUnread;  // ?1..?6 as kUpsert, ?7 keeps a live expiry
extern const std::string kTakeRow;      // ?1 bucket ?2 path ?3 now ?4 version ?5 level
extern const std::string kTouch;        // ?1 bucket ?2 path ?3 now ?4 expires ?5 version ?6 level
extern const std::string kDelete;       // ?1 bucket ?2 path ?3 now ?4 version ?5 level
extern const std::string kRenew;        // ?1 bucket ?2 path ?3 version ?4 seen ?5 until
inline constexpr std::string_view kInsertSpilled = "insert into spilled (value) values (?1)";
inline constexpr std::string_view kDeleteSpilled = "delete from spilled where id = ?1";
inline constexpr std::string_view kTakeSpilled = "delete from spilled where id = ?1 returning value";

}  // namespace quernhold::kv::sql
