// The schema catalogue of SQLite databases: their tables with columns,
// primary key, foreign keys, indexes, CHECK constraints and triggers, as
// plain values. Read asks a live database; Declare runs a declared schema's
// SQL in a database of its own in memory and reads that. Compare lists how a
// file's schema falls short of or goes beyond a declared one, and Sentence
// tells each difference to a person.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::sqldb::internal::catalog {

struct Column {
  std::string Name;
  std::string Type;     // the declared type in upper case; "" when none
  bool NotNull = false;
  std::string Default;  // the default's SQL text; "" when none
  // The column's definition as written in the CREATE TABLE text; "" when
  // that text holds no element of the column's name.
  std::string Definition;
  friend bool operator==(const Column&, const Column&) = default;
};

struct Index {
  std::string Name;
  std::vector<std::string> Columns;  // key columns in order; "" for an expression or the row id
  bool Unique = false;
  std::string Origin;  // "c" (CREATE INDEX), "u" (UNIQUE), "pk" (PRIMARY KEY)
  bool Partial = false;
  std::string SQL;  // the CREATE INDEX text; "" for the indexes of constraints

  // Not partial and on plain columns only.
  bool Plain() const noexcept;
  friend bool operator==(const Index&, const Index&) = default;
};

// One foreign key.
struct Reference {
  std::vector<std::string> From;  // the referring columns
  std::string Table;              // the parent table
  std::vector<std::string> To;    // the parent's columns; empty for its primary key
  std::string OnDelete;           // as SQLite reports it ("NO ACTION", "CASCADE", ...)
  std::string OnUpdate;
  friend bool operator==(const Reference&, const Reference&) = default;
};

struct Table {
  std::string Name;
  bool Strict = false;
  bool WithoutRowID = false;
  std::vector<Column> Columns;          // hidden and generated ones included
  std::vector<std::string> PrimaryKey;  // in key order; empty when none is declared
  std::vector<Reference> References;    // in the order of their ids
  std::vector<Index> Indexes;           // by name
  std::vector<std::string> Checks;      // every CHECK's text, in the order written
  std::vector<std::string> Triggers;    // their SQL, in the order of creation
  std::string SQL;                      // the CREATE TABLE text
  friend bool operator==(const Table&, const Table&) = default;
};

// The tables in the order of their creation. Views, virtual tables, SQLite's
// own tables and the store's own ("_quernhold_...") are left out.
struct Catalog {
  std::vector<Table> Tables;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// The catalogue of the database behind reader. Give it a reader inside one
// read transaction to see one consistent schema. Failures: "read table %s: %w".
Result<Catalog> Read(const Context& ctx, quernhold::internal::sqlite::Reader& reader);

// The catalogue of a schema: its SQL runs, every statement in order, in a
// database of its own in memory, which then is read. Failure: "the schema does
// not run: %w" with SQLite's message. The schema may attach no database.
Result<Catalog> Declare(const Context& ctx, std::string_view sql);

// The kinds of difference between a declared schema and a file's.
enum class What : int {
  MissingTable = 1,        // a declared table is not in the file
  MissingColumn = 2,       // a declared column is not in the file's table
  ExtraColumn = 3,         // the file's table has a column the schema does not declare
  ColumnType = 4,          // a column's type differs
  NotNull = 5,             // a column's NOT NULL differs
  Default = 6,             // a column's literal default differs
  PrimaryKey = 7,          // the primary key differs
  ForeignKey = 8,          // a foreign key differs or is on one side only
  MissingIndex = 9,        // a declared index is not in the file
  ExtraIndex = 10,         // the file has a plain index the schema does not declare
  IndexShape = 11,         // an index of the same name has another shape
  Strict = 12,             // declared STRICT, and not STRICT in the file
  WithoutRowID = 13,       // WITHOUT ROWID differs
  Check = 14,              // a CHECK constraint is on one side only
  DefaultExpression = 15,  // a column's default expression differs
  RenamedIndex = 16,       // a declared index is in the file under another name
};

struct Difference {
  catalog::What What{};
  std::string Table;     // the declared table's name
  std::string Column;    // a column, the referring columns of a foreign key, or an index, by kind
  std::string Declared;  // the declared side, or ""
  std::string File;      // the file's side, or ""

  // One sentence for a person. declared_in names the type that declares the
  // table ("" for none), side the compared side ("the file"), has and does
  // its verb and auxiliary ("has", "does").
  std::string Sentence(std::string_view declared_in, std::string_view side, std::string_view has,
                       std::string_view does) const;
  friend bool operator==(const Difference&, const Difference&) = default;
};

// The differences, table by declared table, in a fixed order.
std::vector<Difference> Compare(const Catalog& declared, const Catalog& file);

// An SQL text's normal form: spacing and comments dropped, names and keywords
// in lower case, quoted names unquoted; strings, numbers and blobs as written.
std::string Fold(std::string_view sql);

}  // namespace quernhold::sqldb::internal::catalog
