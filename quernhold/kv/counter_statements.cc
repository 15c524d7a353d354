#include "quernhold/kv/counter_statements.h"

#include "quernhold/kv/statements.h"

namespace quernhold::kv::sql {

namespace {
// A row that is gone to a counter: expired at ?6 or hidden by a mark.
std::string Gone() { return "((cells.expires is not null and cells.expires <= ?6) or " + Hidden("cells", 7) + ")"; }
}  // namespace

// An integer sum that leaves the 64-bit range turns into a real in SQLite:
// the update's condition then fails and no row comes back.
const std::string kCounterAdd =
    "insert into cells (bucket, path, version, expires, value) values (?1, ?2, ?3, ?4, ?5)"
    " on conflict (bucket, path) do update set"
    " value = case when " + Gone() + " then ?5 else cells.value + ?5 end,"
    " expires = case when " + Gone() + " then ?4 else cells.expires end,"
    " version = ?3, spill = null"
    " where " + Gone() + " or (typeof(cells.value) = 'integer' and typeof(cells.value + ?5) = 'integer')"
    " returning value";

const std::string kCounterMax =
    "insert into cells (bucket, path, version, expires, value) values (?1, ?2, ?3, ?4, max(?5, 0))"
    " on conflict (bucket, path) do update set"
    " value = case when " + Gone() + " then max(?5, 0) else max(cells.value, ?5) end,"
    " expires = case when " + Gone() + " then ?4 else cells.expires end,"
    " version = ?3, spill = null"
    " returning value";

const std::string kCounterGet =
    "select value, expires from cells where bucket = ?1 and path = ?2 and (expires is null or expires > ?3)"
    " and not " + Hidden("cells", 4);

}  // namespace quernhold::kv::sql
