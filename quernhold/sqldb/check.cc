/*
 * Checks that an opened SQLite file serves a declared schema: it parses the schema's SQL into a
 * catalog, reads the file's catalog inside a read view, and compares the two. Differences whose
 * kind orders at or after Check are skipped. Each remaining one becomes an indented line naming
 * where its table was declared, and any such line fails the whole check with an invalid-request
 * error.
 */
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/sqldb/internal/catalog/catalog.h"
#include "quernhold/sqldb/internal/catalog/names.h"
#include "quernhold/sqldb/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::sqldb::detail {

namespace catalog = ::quernhold::sqldb::internal::catalog;

Error Check(const Context& ctx, std::string_view name, ::quernhold::internal::sqlite::File& file, const Schema& schema) {
  auto declared = catalog::Declare(ctx, schema.SQL);
  // A schema that fails to parse is the caller's fault, so the error wraps ErrInvalidRequest.
  if (!declared) return Errorf("%w: sql %q: %w", ErrInvalidRequest, name, declared.error());
  std::optional<catalog::Catalog> found;
  Error read = file.ViewPrepared(ctx, [&](::quernhold::internal::sqlite::Reader& r) -> Error {
    auto c = catalog::Read(ctx, r);
    if (!c) return c.error();
    found = std::move(*c);
    return {};
  });
  // found is set only when the read succeeds, so this return keeps *found from being read empty.
  if (read) return Errorf("sql %q: read the file's schema: %w", name, read);
  std::string lines;
  for (const catalog::Difference& d : catalog::Compare(*declared, *found)) {
    // A CHECK on one side only, a default expression or an index's name
    // alone do not keep the file from serving the schema.
    if (static_cast<int>(d.What) >= static_cast<int>(catalog::What::Check)) continue;
    std::string_view declared_in;
    for (const SchemaTable& t : schema.Tables)
      if (catalog::EqualFold(t.Name, d.Table)) {
        declared_in = t.DeclaredIn;
        break;
      }
    if (!lines.empty()) lines += '\n';
    lines += "  ";
    lines += d.Sentence(declared_in, "the file", "has", "does");
  }
  if (lines.empty()) return {};
  return Errorf("%w: sql %q: the file does not match the schema:\n%s", ErrInvalidRequest, name, lines);
}

}  // namespace quernhold::sqldb::detail
