// The SQL engine's messages: open a database, a statement, a batch, and the
// answers (changes, columns, rows, a batch's results). An SQL value is one
// MessagePack value whose type gives its kind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/server/wire/jobs_messages.h"

namespace quernhold::server::wire {

class Decoder;

struct SQLNull {
  friend bool operator==(SQLNull, SQLNull) = default;
};
// Bytes as an SQL value (a bin), apart from a text (a str).
template <class B>
struct SQLBytesOf {
  B Bytes{};
  friend bool operator==(const SQLBytesOf&, const SQLBytesOf&) = default;
};
using SQLBytes = SQLBytesOf<std::string>;
using SQLBytesView = SQLBytesOf<std::string_view>;

// The closed set of SQL values: null, integer, float, bool, text, bytes.
// SQLValue owns its bytes (rows); SQLArg borrows a bin's bytes from the
// request body (arguments, alive until the statement ran); SQLValueView
// borrows everything (a row written straight from the database).
using SQLValue = std::variant<SQLNull, std::int64_t, double, bool, std::string, SQLBytes>;
using SQLArg = std::variant<SQLNull, std::int64_t, double, bool, std::string, SQLBytesView>;
using SQLValueView = std::variant<SQLNull, std::int64_t, double, bool, std::string_view, SQLBytesView>;

// Writes one value: nil, the smallest integer form, float 64 always, a bool,
// a text as str (bin when it is not UTF-8), bytes as bin.
void AppendSQLValue(std::string& dst, const SQLValueView& v);
void AppendSQLValue(std::string& dst, const SQLValue& v);
void AppendSQLValue(std::string& dst, const SQLArg& v);
// Reads one value; "%s where an SQL value belongs" for another type.
void ReadSQLValue(Decoder& d, SQLValue& v);
void ReadSQLValue(Decoder& d, SQLArg& v);
// Values equal with floats compared bit for bit (NaN payloads kept).
bool SameSQLValues(std::span<const SQLValue> a, std::span<const SQLValue> b);

// One migration script.
struct SQLMigration {
  std::string Name;  // 1, always written
  std::string Text;  // 2, always written
  friend bool operator==(const SQLMigration&, const SQLMigration&) = default;
};

// The open request; answered by a Handle.
struct SQLDatabase {
  std::string Name;                       // 1, always written
  std::vector<SQLMigration> Migrations;   // 2
  // 3: a handle that only reads: the database must exist already (nothing
  // is made or migrated), and every statement on the handle passes the data
  // connections' guard and runs in a read snapshot, whatever the connection.
  bool ReadOnly = false;

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const SQLDatabase&, const SQLDatabase&) = default;
};

// One statement: the request of exec and query, an element of a batch.
struct SQLStatement {
  std::uint64_t Handle = 0;              // 1: not written inside a batch
  std::string SQL;                       // 2, always written
  std::vector<SQLArg> Args;              // 3
  std::map<std::string, SQLArg> Named;   // 4: by name in byte order
  bool Write = false;                    // 5
  bool Rows = false;                     // 6

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  void appendFields(Map& m, bool withHandle) const;
  void decode(Decoder& d);
  friend bool operator==(const SQLStatement& a, const SQLStatement& b);
};

// The batch request.
struct SQLStatements {
  std::uint64_t Handle = 0;               // 1, always written
  std::vector<SQLStatement> Statements;   // 2, always written
  bool Read = false;                      // 3
  std::vector<JobsBatch> Jobs;            // 4

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const SQLStatements&, const SQLStatements&) = default;
};

// The answer of exec; both fields always written.
struct SQLDone {
  std::int64_t Changes = 0;  // 1
  std::int64_t LastID = 0;   // 2

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const SQLDone&, const SQLDone&) = default;
};

// The first answer of query: the column names, each made valid UTF-8.
struct SQLColumns {
  std::vector<std::string> Columns;  // 1, always written

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const SQLColumns&, const SQLColumns&) = default;
};

// One row of query's answer.
struct SQLRow {
  std::vector<SQLValue> Values;  // 1, always written

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const SQLRow& a, const SQLRow& b) { return SameSQLValues(a.Values, b.Values); }
};
// Writes a row straight from borrowed values.
void AppendSQLRow(std::string& dst, std::span<const SQLValueView> values);

// One statement's result in a batch: its changes, or (when Columns is
// present, even empty) its columns and rows.
struct SQLResult {
  SQLDone Done;                                  // 1, 2
  std::optional<std::vector<std::string>> Columns;  // 3
  std::vector<std::vector<SQLValue>> Rows;       // 4
  friend bool operator==(const SQLResult& a, const SQLResult& b);
};

// The answer of a batch.
struct SQLResults {
  std::vector<SQLResult> Results;  // 1, always written

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const SQLResults&, const SQLResults&) = default;
};

}  // namespace quernhold::server::wire
