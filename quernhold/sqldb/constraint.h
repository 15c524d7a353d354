// A broken constraint of an SQL database, as a typed error: which kind of
// constraint, the table and its columns (or the index, or the CHECK's text).
//
//   if (auto* c = As<sqldb::ConstraintError>(err); c && c->Kind == sqldb::ConstraintKind::Unique) ...
//
// The error's text is SQLite's own message; it wraps ErrStateChanged for a
// unique or primary key, ErrInvalidRequest for the others, and SQLite's error.
#pragma once

#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::sqldb {

enum class ConstraintKind : int {
  None = 0,
  Unique = 1,
  PrimaryKey = 2,
  ForeignKey = 3,
  Check = 4,
  NotNull = 5,
};
// "", "unique", "primary key", "foreign key", "check", "not null".
std::string_view String(ConstraintKind kind) noexcept;

struct ConstraintError {
  ConstraintKind Kind = ConstraintKind::None;
  std::string Table;       // the table whose constraint broke, or ""
  std::string Constraint;  // its columns joined by ", ", an index's name, or a CHECK's text
  int ExtendedCode = 0;    // SQLite's extended result code
  ::quernhold::Error Err;  // SQLite's error
  std::string message;     // SQLite's own message: the error's text
};

}  // namespace quernhold::sqldb
