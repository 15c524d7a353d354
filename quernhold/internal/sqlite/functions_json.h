// SQLite's JSON functions whose one call goes past the bounds of a
// connection, replaced on it: json_set and json_insert recurse once per
// step of a path that the JSON does not hold yet, and json_patch compares
// every member of a patch's object with every member of the object it is
// merged into. The replacements refuse a path of more steps, or a patch of
// more work, than limits.h allows, and otherwise give SQLite's own result
// exactly: json_set and json_insert call SQLite's own function directly
// where it was found (json_builtin.h); otherwise, as json_patch always does,
// they run SQLite's built-in on a private in-memory connection that has no
// replacements, with the call's arguments (and their subtypes).
#pragma once

#include <cstdint>
#include <string_view>

#include "quernhold/base/errors.h"

struct sqlite3;

namespace quernhold::internal::sqlite {

// Registers the replacement of json_patch on db (every connection has it:
// Conn::Open).
Error ReplaceJsonPatch(sqlite3* db);
// Registers json_set and json_insert held to kJsonPathSteps on db, a
// connection that has run no statement yet (every connection has them:
// Conn::Open): they call SQLite's own function with the call's context, or,
// where it was not found, as ReplaceJsonPaths does.
Error BoundJsonPaths(sqlite3* db);
// Registers json_set and json_insert held to kJsonPathSteps that call
// SQLite's own through a private connection, slower by a statement a call:
// where SQLite's own function was not found. Fails while a statement of db
// runs.
Error ReplaceJsonPaths(sqlite3* db);

// The steps of a JSON path as SQLite reads them (".key", ".\"key\"",
// "[N]", "[#]", "[#-N]" after the "$"), up to the first it cannot read.
int JsonPathSteps(std::string_view path) noexcept;

// The work json_patch(target, patch) does in SQLite, in comparisons of two
// members (16 bytes of keys compared count one): the members of the
// patch's objects compared with those of the target's objects they are
// merged into, up to the first of the same key, and the members its
// removal of nulls walks for every member it appends. 0 when either text is
// not JSON that SQLite reads (it then fails at once); -1 when the memory to
// count it (from SQLite's allocator, less than SQLite's own parse takes)
// could not be had. Linear in the texts' lengths.
std::int64_t JsonPatchWork(std::string_view target, std::string_view patch);

}  // namespace quernhold::internal::sqlite
