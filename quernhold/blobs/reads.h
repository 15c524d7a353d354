// What the reads of objects share: the live rule in SQL, a selected row as
// an Object, the ranges of paths a folder and a prefix cover, and the
// statements whose plans tests look at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"
#include "quernhold/blobs/blobs.h"

namespace quernhold::blobs::detail {

// The live rule for objects as o, with the bucket as ?1 and now as ?3: no
// expiry or one after now, and no cleared mark of the bucket covering the
// path at or above the row's revision. The first exists spares buckets that
// have no marks the second.
#define QH_BLOBS_LIVE                                                                            \
  "(o.expires is null or o.expires > ?3) and not (exists (select 1 from cleared where bucket = ?1) " \
  "and exists (select 1 from cleared as m where m.bucket = o.bucket and m.revision >= o.revision "   \
  "and substr(o.path, 1, length(m.prefix)) = m.prefix))"

// The columns of objects that make an Object, in this order.
#define QH_BLOBS_OBJECT_COLUMNS "o.path, o.size, o.etag, o.type, o.modified, o.expires, o.meta"

// The live row under (?1 bucket, ?2 path) at ?3 now, with its content's row
// and, for an inline content, its body.
inline constexpr std::string_view kOpenQuery =
    "select " QH_BLOBS_OBJECT_COLUMNS ", o.content, c.id, c.inline, c.damaged, c.sha256, b.bytes "
    "from objects as o left join contents as c on c.id = o.content "
    "left join bodies as b on c.inline and b.id = o.content "
    "where o.bucket = ?1 and o.path = ?2 and " QH_BLOBS_LIVE;

inline constexpr std::string_view kStatQuery =
    "select " QH_BLOBS_OBJECT_COLUMNS " from objects as o where o.bucket = ?1 and o.path = ?2 and " QH_BLOBS_LIVE;

// A page: ?1 bucket, ?2 <= path < ?4 in path order, ?5 rows at most (?3 is
// now, as the live rule has it).
inline constexpr std::string_view kScanQuery =
    "select " QH_BLOBS_OBJECT_COLUMNS " from objects as o "
    "where o.bucket = ?1 and o.path >= ?2 and o.path < ?4 and " QH_BLOBS_LIVE " order by o.path limit ?5";

inline constexpr std::string_view kUsageQuery =
    "select count(*), coalesce(sum(o.size), 0) from objects as o "
    "where o.bucket = ?1 and o.path >= ?2 and o.path < ?4 and " QH_BLOBS_LIVE;

#undef QH_BLOBS_LIVE
#undef QH_BLOBS_OBJECT_COLUMNS

// The columns of an Object, as the queries above read them first.
struct ObjectRow {
  std::string path;
  std::int64_t size = 0;
  std::string etag;
  std::string type;
  std::int64_t modified = 0;
  std::optional<std::int64_t> expires;
  std::optional<std::string> meta;
};

// The row as an Object with its key relative to folder. The Object is built
// even when the meta text no longer reads or the ETag is not 16 bytes; that
// failure (over ErrCorruptData) comes back beside it.
Error ObjectOf(const ObjectRow& row, std::string_view folder, Object& out);

// The end of the range of paths beginning with prefix: prefix with its last
// byte raised by one, or the one byte 0xFF when prefix is empty, which sorts
// after every path.
std::string RangeEnd(std::string_view prefix);

// The check of a scan's Prefix or After: at most 1 KiB, UTF-8, no control
// character.
Error CheckPrefix(std::string_view text);

}  // namespace quernhold::blobs::detail
