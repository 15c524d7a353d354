#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/sqlite/copy.h"
#include "quernhold/internal/sqlite/fts5_guard.h"
#include "quernhold/internal/sqlite/group.h"
#include "quernhold/sqldb/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::sqldb {

namespace sqlite = ::quernhold::internal::sqlite;
namespace engine = ::quernhold::internal::engine;

const Error ErrSnapshotHeld =
    Sentinel(Errorf(
    "%w: a snapshot held five seconds, as long as the write-ahead log may wait; page by key", ErrResourceLimit));
const Error ErrWritePanicked = Sentinel(Error::New("sqldb: a write panicked"));
const Error ErrTwoRows = Sentinel(Errorf("%w: two rows, and One reads one; All reads several", ErrInvalidRequest));
const Error ErrNoRow =
    Sentinel(Errorf("%w: no row, and Scalar reads one; a query that may find nothing asks One", ErrInvalidRequest));
const Error& ErrCommitOutcomeUnknown = sqlite::ErrCommitOutcomeUnknown;
const Error& ErrMigrationsNotApplied = sqlite::ErrMigrationsNotApplied;

Option ApplyNone() {
  return {[](detail::Tuning& t) { t.apply_none = true; }};
}

Option WithPatience(Duration patience) {
  return {[patience](detail::Tuning& t) { t.writer.Patience = patience; }};
}

Option WithSnapshotLimit(Duration limit) {
  return {[limit](detail::Tuning& t) { t.snapshot = limit; }};
}

namespace {

// FTS5 and R*Tree are compiled into the library: each connection checks
// that they are there, guards FTS5's query texts (fts5_guard.h), and keeps
// loading extensions off. Every
// connection is shared by callers: defensive mode keeps statements from
// corrupting the file (the schema table, shadow tables), and no database
// may be attached to it.
//
// The schema is trusted, as SQLite trusts it by default: only the
// application's migrations and the admin write it (a data connection runs
// no DDL), and views, triggers, generated columns and expression indexes
// use FTS5, R*Tree and the JSON functions as SQLite's documentation shows
// (SQLite 3.40.1 marks neither those tables nor its own JSON functions as
// safe for an untrusted schema). What SQLite keeps out of any schema stays
// out (load_extension, fts3_tokenizer, dbstat, sqlite_dbpage), and a data
// statement meets its walls inside views and triggers as well: SQLite asks
// the authorizer about every table, column and function a view or trigger
// brings into the statement, and the program it compiles holds them.
Error ConnectedHook(sqlite3* db) {
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK)
    return Errorf("disable extension loading: %s", sqlite3_errmsg(db));
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
    return Errorf("enable defensive mode: %s", sqlite3_errmsg(db));
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1, nullptr) != SQLITE_OK)
    return Errorf("trust the schema: %s", sqlite3_errmsg(db));
  if (!sqlite3_compileoption_used("ENABLE_FTS5"))
    return Errorf("register FTS5: %w", Error::New("SQLite is built without FTS5"));
  if (Error err = sqlite::GuardFts5(db)) return Errorf("register FTS5: %w", err);
  if (!sqlite3_compileoption_used("ENABLE_RTREE"))
    return Errorf("register R*Tree: %w", Error::New("SQLite is built without R*Tree"));
  return {};
}

std::string ClaimName(std::string_view name) { return "sql/" + std::string(name) + ".db"; }

}  // namespace

Result<std::shared_ptr<DB>> Open(const Context& ctx, Store& runtime, std::string_view name, const Scripts* migrations,
                                 const Schema* schema, std::initializer_list<Option> options) {
  auto state = std::make_shared<detail::State>();
  for (const Option& o : options)
    if (o.apply) o.apply(state->tuning);
  if (!detail::ValidName(name)) return Fail(Errorf("%w: database name %q", ErrInvalidRequest, name));
  state->name = std::string(name);
  auto found = detail::FindMigrations(migrations);
  if (!found) return Fail(Errorf("sql %q: %w", name, found.error()));

  const detail::Tuning& t = state->tuning;
  const std::int64_t capacity = runtime.MemoryCapacity();
  state->budgeted = capacity > 0;
  detail::State* raw = state.get();  // the file lives inside the state
  // Field by field: g++ 12 warns of brace-built std::function members.
  engine::FileSpec spec;
  spec.engine = "sql";
  spec.claim = ClaimName(name);
  spec.config.Readers = 8;
  spec.config.PageSize = t.writer.PageSize;
  spec.config.WriterCache = t.writer.WriterCache;
  spec.config.Statements = 128;
  // No value longer than the largest result a call gathers: a statement
  // cannot build one that could never be read back (nor a gigabyte string).
  spec.config.MaxLength = capacity > 0 ? std::min(capacity, detail::kRowsBound) : detail::kRowsBound;
  spec.config.Connected = ConnectedHook;
  spec.config.Waited = [raw](std::string_view label) { raw->Waited(label); };
  spec.config.GroupHold = t.writer.GroupHold;
  spec.config.Patience = t.writer.Patience;
  spec.app_id = detail::kAppID;
  spec.label = Sprintf("sql %q", name);
  spec.log_attrs = {LogAttr("database", std::string(name))};
  spec.closed = Errorf("%w: sql %q", ErrStoreClosed, name);
  if (t.apply_none) {
    spec.before_open = [name = state->name](const std::string& path) -> Error {
      std::error_code ec;
      // Only a file known to be missing fails here; other failures of the
      // look-up show when the file opens.
      if (!std::filesystem::exists(path, ec) && !ec)
        return detail::MigrationError(name, Errorf("%w: the file is not there", sqlite::ErrMigrationsNotApplied));
      return {};
    };
  }
  const Scripts* scripts = found->scripts;
  spec.migrate = [&, apply_none = t.apply_none](const Context& c, sqlite::File& file) -> Error {
    Error err;
    if (scripts && !apply_none) err = file.Migrate(c, detail::kAppID, *scripts);
    else if (scripts) err = file.Verify(c, detail::kAppID, *scripts);
    else if (!apply_none) err = file.Claim(c, detail::kAppID);
    if (!err && schema) return detail::Check(c, state->name, file, *schema);
    return detail::MigrationError(state->name, err);
  };
  auto life = engine::Lifecycle::Open(ctx, runtime, std::move(spec));
  if (!life) return Fail(life.error());
  state->life = std::move(*life);
  std::shared_ptr<DB> db(new DB(state));
  if (Error err = state->life->Attach(db)) return Fail(err);
  return db;
}

DB::~DB() = default;

const std::string& DB::name() const noexcept { return state_->name; }

// Null once closed: a guest engine must not open in a file that is gone.
sqlite::File* DB::SQLiteFile() { return state_->life->closed() ? nullptr : &state_->file(); }

Error DB::Close(const Context& ctx) {
  return state_->life->Close(ctx, [](const Context&) -> Error { return {}; });
}

Result<std::vector<SnapshotFile>> DB::Snapshot(const Context& ctx, const std::string& dir) {
  return state_->life->Snapshot(ctx, dir);
}

Error DB::Migrated(const Context& ctx, const Scripts* migrations) {
  auto found = detail::FindMigrations(migrations);
  if (!found) return Errorf("sql %q: %w", state_->name, found.error());
  if (!found->scripts) return {};
  engine::Call call(*state_->life);
  if (Error err = call.Enter(ctx)) return err;
  return detail::MigrationError(state_->name, state_->file().Verify(ctx, detail::kAppID, *found->scripts));
}

Result<SnapshotFile> Copy(const Context& ctx, Store& runtime, std::string_view name, const std::string& dir) {
  if (!detail::ValidName(name)) return Fail(Errorf("%w: database name %q", ErrInvalidRequest, name));
  const std::string file = ClaimName(name);
  auto claim = runtime.Claim(file);
  if (!claim) return Fail(Errorf("copy sql %q: %w", name, claim.error()));
  struct Release {
    std::function<void()>& fn;
    ~Release() {
      if (fn) fn();
    }
  } release{claim->release};
  std::error_code ec;
  if (!std::filesystem::exists(claim->path, ec)) {
    const std::string shown = runtime.Shown(claim->path);
    Error missing = ec ? Errorf("stat %s: %s", shown, ec.message())
                       : Errorf("stat %s: no such file or directory", shown);
    return Fail(Errorf("copy sql %q: %w", name, missing));
  }
  auto schema = sqlite::Copy(ctx, claim->path, ::quernhold::internal::files::Join(dir, file));
  if (!schema) return Fail(Errorf("copy sql %q: %w", name, schema.error()));
  return SnapshotFile{file, "sql", *schema, false};
}

namespace detail {

Error State::AdmitWrite(const Context& ctx, engine::Call& call, ::quernhold::internal::admission::Slot& slot) {
  if (Error err = call.Enter(ctx)) return err;
  auto taken = writes.Take(ctx);
  if (!taken) return taken.error();
  slot = std::move(*taken);
  return {};
}

Error State::RefuseInsideTx() const {
  if (!file().WriterHeldByThisThread()) return {};
  return Errorf("%w: sql %q: a write outside the Tx that runs on this thread would wait for ever for the writer "
                "that Tx holds; write through the Tx",
                ErrInvalidRequest, name);
}

void State::Waited(std::string_view label) {
  std::optional<Holder> h;
  {
    std::lock_guard g(holder_mu);
    h = holder;
  }
  if (!h) {
    log().Warn("a write has waited ten seconds for the writer", LogAttr("query", label));
    return;
  }
  Duration held = runtime().Now().Sub(h->since);
  held = std::chrono::round<std::chrono::milliseconds>(held);
  log().Warn("a write has waited ten seconds behind a transaction", LogAttr("query", label),
             LogAttr("transaction", h->site), LogAttr("held", held));
}

Result<Held> State::Hold(const Context& ctx, std::int64_t n, std::int64_t bound, bool wait) {
  Held h;
  h.bound = bound;
  if (budgeted) h.budget = &runtime();
  if (!budgeted || n <= 0) return h;
  auto r = wait ? runtime().Reserve(ctx, n) : runtime().ReserveNow(n);
  if (!r) return Fail(r.error());
  h.parts.push_back(std::move(*r));
  h.capacity = n;
  h.runtime = &runtime();
  return h;
}

Error State::Explain(Error err) const { return detail::Explain(name, std::move(err)); }

}  // namespace detail
}  // namespace quernhold::sqldb
