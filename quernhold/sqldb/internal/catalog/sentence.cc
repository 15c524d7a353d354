// Differences told as English sentences.

#include "quernhold/base/format.h"
#include "quernhold/sqldb/internal/catalog/catalog.h"

namespace quernhold::sqldb::internal::catalog {

// Builds one sentence for each kind of difference from Table, Column, Declared and File. side
// names where the other catalogue was read, has and does are placed as verbs after it, and
// declared_in names where the schema was declared.
std::string Difference::Sentence(std::string_view declared_in, std::string_view side, std::string_view has,
                                 std::string_view does) const {
  // With declared_in empty, the " in …" phrase is dropped and "the schema" is used where a name is
  // needed. For example, Table "users", Column "email", declared_in "app.User", side "the file"
  // and has "has" give "users.email is declared in app.User, and the file has no such column; is a
  // migration missing?".
  const std::string in = declared_in.empty() ? std::string() : " in " + std::string(declared_in);
  const std::string_view schema = declared_in.empty() ? std::string_view("the schema") : declared_in;
  const std::string column = Table + "." + Column;
  // An empty side of a foreign key reads as "nothing". A key declared but absent from the file
  // gives "… refers to parent in the schema and to nothing in …".
  auto or_nothing = [](const std::string& s) -> std::string_view { return s.empty() ? std::string_view("nothing") : std::string_view(s);
  };
  switch (What) {
    case What::MissingTable:
      return Sprintf("%s is declared%s, and %s %s no such table; is a migration missing?", Table, in, side, has);
    case What::MissingColumn:
      return Sprintf("%s is declared%s, and %s %s no such column; is a migration missing?", column, in, side, has);
    case What::ExtraColumn: return Sprintf("%s is in %s, and %s has no field for it", column, side, schema);
    case What::ColumnType:
    case What::NotNull: return Sprintf("%s is %s in the schema and %s in %s", column, Declared, File, side);
    case What::Default:
    case What::DefaultExpression:
      return Sprintf("%s defaults to %s in the schema and to %s in %s", column, Declared, File, side);
    case What::PrimaryKey:
      return Sprintf("%s has the primary key %s in the schema and %s in %s", Table, Declared, File, side);
    case What::ForeignKey:
      return Sprintf("%s refers to %s in the schema and to %s in %s", column, or_nothing(Declared), or_nothing(File),
                     side);
    case What::MissingIndex:
      return Sprintf("the index %s on %s is declared, and %s %s no such index", Column, Table, side, has);
    case What::ExtraIndex:
      return Sprintf("%s %s the index %s on %s, which the schema does not declare", side, has, Column, Table);
    case What::IndexShape: return Sprintf("the index %s is %s in the schema and %s in %s", Column, Declared, File, side);
    case What::Strict:
    case What::WithoutRowID: return Sprintf("%s is %s in the schema and %s in %s", Table, Declared, File, side);
    case What::Check:
      // A non-empty File means the check exists only in the file; otherwise it exists only in the
      // schema.
      if (!File.empty())
        return Sprintf("%s checks %s in %s, and the schema does not; spelled otherwise, or changed?", Table, File, side);
      return Sprintf("%s checks %s in the schema, and %s %s not; spelled otherwise, or changed?", Table, Declared, side,
                     does);
    case What::RenamedIndex: return Sprintf("the index %s on %s is %s in %s", Column, Table, File, side);
  }
  // Reached only for a What value that no case handles.
  return Sprintf("%s differs", Table);
}

}  // namespace quernhold::sqldb::internal::catalog
