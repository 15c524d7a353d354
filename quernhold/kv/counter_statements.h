// The SQL of counters, held counters, Clear and maintenance.
#pragma once

#include <string>
#include <string_view>

namespace quernhold::kv::sql {

// ?1 bucket ?2 path ?3 revision ?4 start expiry ?5 n ?6 now ?7 level; returns value.
extern const std::string kCounterAdd;
// Takes the same parameters as kCounterAdd. It keeps the larger of the stored value and n, and a
// new or gone row starts at max(n, 0). For example, n = -5 on a fresh path stores 0. It has no
// range condition, because max cannot overflow.
extern const std::string kCounterMax;
// ?1 bucket ?2 path ?3 now ?4 level; returns value, expires.
extern const std::string kCounterGet;
// Removes the row whatever its expiry or mark.
inline constexpr std::string_view kCounterDelete = "delete from cells where bucket = ?1 and path = ?2";
// ?1 bucket ?2 path ?3 revision ?4 expires ?5 value.
inline constexpr std::string_view kCounterPut =
    "insert into cells (bucket, path, version, expires, value) values (?1, ?2, ?3, ?4, ?5)"
    " on conflict (bucket, path) do update set version = excluded.version, expires = excluded.expires,"
    " value = excluded.value, spill = null";

// Clear and maintenance.
inline constexpr std::string_view kCountRange =
    "select count(*) from (select 1 from cells where bucket = ?1 and path >= ?2 and path < ?3"
    " limit cast(?4 as integer))";
// Deletes every path in [?2, ?3) of one bucket and returns each row's spill.
inline constexpr std::string_view kDeleteRange =
    "delete from cells where bucket = ?1 and path >= ?2 and path < ?3 returning spill";
// Keeps one clear revision per prefix; a later mark overwrites the earlier one.
inline constexpr std::string_view kMark =
    "insert into branches (bucket, prefix, cleared) values (?1, ?2, ?3)"
    " on conflict (bucket, prefix) do update set cleared = excluded.cleared";
inline constexpr std::string_view kMarks = "select bucket, prefix, cleared from branches";
// Drops at most ?5 rows under the prefix whose version is at or below the clear, so rows written
// after it stay.
inline constexpr std::string_view kDropMarked =
    "delete from cells where (bucket, path) in (select bucket, path from cells where bucket = ?1 and path >= ?2"
    " and path < ?3 and version <= ?4 limit cast(?5 as integer)) returning spill";
// Removes the mark only if it still holds ?3, so a newer clear's mark survives.
inline constexpr std::string_view kUnmark = "delete from branches where bucket = ?1 and prefix = ?2 and cleared = ?3";
// Drops at most ?2 expired rows, earliest expiry first.
inline constexpr std::string_view kExpire =
    "delete from cells where (bucket, path) in (select bucket, path from cells where expires <= ?1"
    " order by expires limit cast(?2 as integer)) returning spill";

}  // namespace quernhold::kv::sql
