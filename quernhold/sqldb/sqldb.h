// SQL databases: the application's named SQLite files "sql/<name>.db" inside
// the store directory, migrated by the application's own scripts.
//
//   sqldb::MemoryScripts migrations{{"0001_items.sql", "create table items(id integer primary key, name text);"}};
//   auto db = sqldb::Open(ctx, store, "orders", &migrations);
//   auto res = (*db)->Exec(ctx, "insert into items(name) values (?)", {"pen"});
//   auto rows = sqldb::Query(ctx, **db, "select id, name from items where id = ?", {res->last_insert_id});
//   (*db)->Tx(ctx, [&](sqldb::Tx& tx) -> Error { ... tx.Exec(...) ...; return {}; });
//
// A statement on a DB is one call: a read runs on a reader connection, a
// write joins group commit (many writes share one transaction and one sync,
// each in a savepoint of its own). Tx runs statements in one write
// transaction, View in one read snapshot of at most five seconds. Results are
// gathered whole, at most 64 MiB, against the store's memory budget. Every
// failure names the database and wraps the store's sentinel that fits it; a
// broken constraint is a ConstraintError.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/engine.h"
#include "quernhold/internal/sqlite/authorizer.h"
#include "quernhold/internal/sqlite/database.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/internal/sqlite/scripts.h"
#include "quernhold/sqldb/args.h"
#include "quernhold/sqldb/constraint.h"
#include "quernhold/store.h"

namespace quernhold::sqldb {

namespace detail {
struct State;
struct TxState;
struct Call;
struct Tuning;
}  // namespace detail

// What a write did: last_insert_id and rows_affected (both 0 when it
// changed no row).
using ExecResult = ::quernhold::internal::sqlite::ExecResult;
// Migration scripts: a read-only tree of files whose "*.sql" files are
// applied in byte order of their names. Three kinds:
//   compiled into the program by the CMake helper qh_embed_migrations
//     (see cmake/qh_embed_migrations.cmake), declared as
//     `const sqldb::Scripts& Migrations();`;
//   written in code: `sqldb::MemoryScripts scripts{{"0001_items.sql", "create table ..."}};`
//     (or from a std::map of name to bytes);
//   read from a folder: `sqldb::DirScripts scripts("/path/to/migrations");`.
using Scripts = ::quernhold::internal::sqlite::Scripts;
using MemoryScripts = ::quernhold::internal::sqlite::MemoryScripts;
using DirScripts = ::quernhold::internal::sqlite::DirScripts;
// Another engine's change applied in a transaction of this database (Tx::Add;
// a job queue's Enqueued is one).
using Change = ::quernhold::internal::sqlite::Change;

// A view held past the five seconds a snapshot may last; wraps ErrResourceLimit.
extern const Error ErrSnapshotHeld;
// A grouped write or transaction function that threw.
extern const Error ErrWritePanicked;
// For one-row and one-value reads: two rows, or none.
extern const Error ErrTwoRows;
extern const Error ErrNoRow;
// The access layer's, under this package's names.
extern const Error& ErrCommitOutcomeUnknown;
extern const Error& ErrMigrationsNotApplied;

// One table of a declared schema, and the application type that declares it
// (empty for none).
struct SchemaTable {
  std::string Name;
  std::string DeclaredIn;
};
// A declared schema that Open compares with the file.
struct Schema {
  std::vector<SchemaTable> Tables;
  std::string SQL;
};

// An option of Open.
struct Option {
  std::function<void(detail::Tuning&)> apply;
};
// Opens without applying migrations: the file must exist and have applied
// every script already.
Option ApplyNone();
// How long a grouped write waits for the writer before the warning (10 s).
Option WithPatience(Duration patience);
// How long a View's snapshot may last (5 s).
Option WithSnapshotLimit(Duration limit);

// A statement's result rows, gathered whole.
struct Rows {
  std::vector<std::string> Columns;
  std::vector<std::vector<Value>> Values;  // empty, not absent, without rows
};

// What a call runs on: a DB or a Tx.
class Handle {
 public:
  virtual ~Handle() = default;
  // Runs one call (package use).
  virtual Error run(const Context& ctx, detail::Call& call) = 0;
};

// A read, at most 64 MiB of rows. A statement that writes is refused.
Result<Rows> Query(const Context& ctx, Handle& on, std::string_view query, std::initializer_list<Arg> args = {});
Result<Rows> Query(const Context& ctx, Handle& on, std::string_view query, std::span<const Arg> args);
// A write that returns rows (insert ... returning), at most 64 MiB of them.
Result<Rows> ExecQuery(const Context& ctx, Handle& on, std::string_view query, std::initializer_list<Arg> args = {});
Result<Rows> ExecQuery(const Context& ctx, Handle& on, std::string_view query, std::span<const Arg> args);

// A policy a caller's statements are held to, asked about every action of a
// statement as SQLite prepares it (and prepares it anew after a change of
// schema): an empty answer allows the action, any other text refuses the
// statement with that reason. Its `memory`, when above 0, bounds the bytes
// of SQLite's memory the statement takes while it runs, drawn from the
// store's budget as they grow: past either the statement fails with a
// resource limit. Its `kept`, when above 0, bounds the bytes of such
// statements each connection of the database keeps prepared; while kept,
// they hold those bytes from the store's budget (a statement that does not
// fit is prepared for its one use).
using Authorizer = ::quernhold::internal::sqlite::Authorizer;
using Action = ::quernhold::internal::sqlite::Action;
// The policy every caller's statement is held to by default: no transaction
// or savepoint control, no ATTACH or DETACH, no temporary objects (by any
// name), only the pragmas that read, no FTS3 tokenizer by address. A
// stricter policy asks it first.
const std::shared_ptr<const Authorizer>& CallerPolicy();
// Exec, and Query or ExecQuery (write), held to policy instead of the
// default one; for a server that runs a guarded client's statements.
Result<ExecResult> ExecChecked(const Context& ctx, Handle& on, std::string_view query, std::span<const Arg> args,
                               std::shared_ptr<const Authorizer> policy);
Result<Rows> QueryChecked(const Context& ctx, Handle& on, std::string_view query, std::span<const Arg> args,
                          bool write, std::shared_ptr<const Authorizer> policy);

class DB;

// The statements of one transaction or view, usable only while its function
// runs; a copy kept past it is refused.
class Tx final : public Handle {
 public:
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, std::initializer_list<Arg> args = {});
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, std::span<const Arg> args);
  // Applies another engine's change with this transaction's writer; the
  // change is told the outcome (Done) once the transaction has ended, or at
  // once when refused. A change whose Bytes or Apply failed leaves no rows
  // and is told that failure even when the transaction commits.
  Error Add(const Context& ctx, std::shared_ptr<Change> change);
  bool IsView() const noexcept;
  Error run(const Context& ctx, detail::Call& call) override;

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<detail::TxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TxState> s_;
};

// One open database; safe for concurrent use.
class DB final : public Engine, public Snapshotter, public Handle, public ::quernhold::internal::sqlite::Database {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& name() const noexcept;

  // A write without rows, in group commit: rows affected and last insert id.
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, std::initializer_list<Arg> args = {});
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, std::span<const Arg> args);
  // fn in one write transaction: committed when it returns no error. site
  // names the caller in the warning of writes that wait behind it.
  Error Tx(const Context& ctx, FunctionRef<Error(sqldb::Tx&)> fn,
           std::source_location site = std::source_location::current());
  // fn in one read snapshot of at most five seconds.
  Error View(const Context& ctx, FunctionRef<Error(sqldb::Tx&)> fn);
  // Tx and View for a function whose statements run under policy
  // (ExecChecked, QueryChecked; none: the caller policy): the transaction
  // begins on a connection that has the functions that policy's statements
  // run with (Authorizer::bounded). Inside a transaction, a statement whose
  // policy asks for the bounded functions gives them to its connection for
  // the rest of it, and every other statement runs with what the connection
  // has.
  Error Tx(const Context& ctx, const std::shared_ptr<const Authorizer>& policy, FunctionRef<Error(sqldb::Tx&)> fn,
           std::source_location site = std::source_location::current());
  Error View(const Context& ctx, const std::shared_ptr<const Authorizer>& policy, FunctionRef<Error(sqldb::Tx&)> fn);
  // Whether the file has applied exactly these migrations.
  Error Migrated(const Context& ctx, const Scripts* migrations);

  // Refuses new calls, waits for the admitted ones (or ctx), then closes the
  // file once; later calls return that outcome. The name "sql/<name>.db"
  // stays claimed until the store closes: the database does not open again
  // in this store.
  Error Close(const Context& ctx) override;
  Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir) override;
  // The database's SQLite file, for engines that keep tables in it; it lives
  // as long as the DB, and is null once the DB has closed.
  ::quernhold::internal::sqlite::File* SQLiteFile() override;

  Error run(const Context& ctx, detail::Call& call) override;

  // Package use.
  const std::shared_ptr<detail::State>& state() const noexcept { return state_; }

 private:
  friend Result<std::shared_ptr<DB>> Open(const Context&, Store&, std::string_view, const Scripts*,
                                          const Schema*, std::initializer_list<Option>);
  explicit DB(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;
};

// Opens the database name (1 to 64 of a-z, 0-9, "_", "-", beginning with a
// letter or digit): claims "sql/<name>.db", opens it, applies the migrations
// (or, with ApplyNone, checks them), compares a declared schema and attaches
// the database to the store. Without migrations the file is only stamped as
// an SQL database. On failure nothing stays claimed or open.
Result<std::shared_ptr<DB>> Open(const Context& ctx, Store& runtime, std::string_view name, const Scripts* migrations,
                                 const Schema* schema = nullptr, std::initializer_list<Option> options = {});

// A compact copy of a database that is not open, to dir/sql/<name>.db.
Result<SnapshotFile> Copy(const Context& ctx, Store& runtime, std::string_view name, const std::string& dir);

}  // namespace quernhold::sqldb
