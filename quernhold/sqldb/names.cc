/*
 * Helpers behind opening an SQL database: checking a database name, finding the level of a script
 * tree that holds the migration scripts, tagging migration errors with the database name, and
 * describing a call site. FindMigrations descends through single subdirectories until it meets a
 * ".sql" file, keeping ownership of each subtree it opens.
 */
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/sqldb/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::sqldb::detail {

bool ValidName(std::string_view name) noexcept {
  // A name is 1 to 64 bytes and starts with a lowercase ASCII letter or digit; after that, '_' and
  // '-' are also allowed. Any byte outside ASCII fails.
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  for (char c : name.substr(1))
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

Result<Migrations> FindMigrations(const Scripts* tree) {
  Migrations found;
  if (tree == nullptr) return found;
  found.scripts = tree;
  while (true) {
    auto entries = found.scripts->Entries();
    if (!entries) return Fail(Errorf("read migrations: %w", entries.error()));
    int dirs = 0;
    const Scripts::Entry* only = nullptr;
    for (const Scripts::Entry& e : *entries) {
      // A file ending in ".sql" at this level ends the search, even when directories sit beside
      // it; a directory named that way does not count.
      if (!e.dir && e.name.size() >= 4 && e.name.ends_with(".sql")) return found;
      if (e.dir) {
        ++dirs;
        only = &e;
      }
    }
    if (dirs != 1)
      return Fail(Errorf("%w: the migrations hold no \".sql\" files and %d directories; pass the one "
                         "subdirectory that holds the scripts",
                         ErrInvalidRequest, dirs));
    auto sub = found.scripts->Sub(only->name);
    if (!sub) return Fail(Errorf("read migrations: %w", sub.error()));
    // owned holds the subtree, so the pointer in scripts stays valid after the function returns.
    found.owned = std::move(*sub);
    found.scripts = found.owned.get();
  }
}

Error MigrationError(std::string_view name, Error err) {
  if (!err) return err;
  // Migration errors of these two kinds are also marked as an invalid request; all other errors
  // are only prefixed with the name.
  if (Is(err, ::quernhold::internal::sqlite::ErrMigrationsNotApplied) || Is(err, ::quernhold::internal::sqlite::ErrMigrationsMismatch))
    return Errorf("%w: sql %q: %w", ErrInvalidRequest, name, err);
  return Errorf("sql %q: %w", name, err);
}

std::string Site(const std::source_location& at) {
  std::string_view file = at.file_name();
  if (std::size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return Sprintf("%s (%s:%d)", at.function_name(), file, at.line());
}

}  // namespace quernhold::sqldb::detail
