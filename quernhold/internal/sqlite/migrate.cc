// Migrations and application ids: every file says which engine it belongs
// to (the application id of its header) and which scripts made its schema
// (a history table of names and SHA-256 digests).
#include <algorithm>
#include <climits>

#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/statement_cache.h"

namespace quernhold::internal::sqlite {
namespace {

namespace digest = internal::digest;

// The history table of Migrate, Claim and Verify. MigrateHosted uses a table of its own per engine
// instead.
constexpr std::string_view kHistory = "_quernhold_migrations";

// The sorted script names; errors say which operation found none.
Result<std::vector<std::string>> ListScripts(const Scripts& scripts) {
  auto names = scripts.List();
  if (!names) return Fail(Errorf("list migrations: %w", names.error()));
  // Sorting makes name order the version order: version i+1 is names[i]. Given {"0002_more.sql",
  // "0001_schema.sql"}, 0002 still becomes version 2.
  std::sort(names->begin(), names->end());
  return names;
}

// Zero is what ClaimWork reads as an unclaimed file, so only 1 to INT32_MAX is accepted as an id.
bool ValidAppId(std::int64_t id) { return id > 0 && id <= INT32_MAX; }

bool ValidEngineName(std::string_view name) {
  // The engine name is pasted into a table name in SQL text, so only a lower-case letter followed
  // by lower-case letters or digits, 1 to 32 bytes, is allowed.
  if (name.empty() || name.size() > 32 || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

Result<std::int64_t> ReadAppId(const Context& ctx, Reader& r) {
  std::int64_t id = 0;
  if (Error err = QueryRow(ctx, r, "pragma application_id").Scan(id)) return Fail(Errorf("read application id: %w", err));
  return id;
}

// Version is the integer primary key, so each version can be recorded only once.
std::string CreateHistory(std::string_view table) {
  return "create table " + std::string(table) + "(version integer primary key,name text not null,checksum blob not null) strict";
}

// Claims a fresh file for id, or checks a claimed one.
Error ClaimWork(const Context& ctx, Tx& tx, std::int64_t id) {
  auto have = ReadAppId(ctx, tx);
  if (!have) return have.error();
  // An id that is already set is only compared. The same id returns at once, and the history that
  // claimed it is expected to exist already.
  if (*have != 0) {
    if (*have == id) return {};
    return Errorf("%w: SQLite file belongs to application %d", ErrMigrationsMismatch, *have);
  }
  // Counts the objects other than SQLite's own. An unclaimed file that holds any of them was made
  // some other way, and it is refused rather than adopted.
  std::int64_t objects = 0;
  if (Error err = QueryRow(ctx, tx, "select count(*) from sqlite_schema where name not like 'sqlite_%'").Scan(objects))
    return Errorf("inspect fresh file: %w", err);
  if (objects > 0) return Error::New("refuse to claim a populated SQLite file");
  // The id and the history are written in the caller's transaction, so a later failure in the same
  // run leaves the file unclaimed.
  if (auto r = tx.ExecContext(ctx, Sprintf("pragma application_id=%d", id)); !r)
    return Errorf("claim SQLite file: %w", r.error());
  if (auto r = tx.ExecContext(ctx, CreateHistory(kHistory)); !r) return Errorf("create migration history: %w", r.error());
  return {};
}

Result<std::int64_t> CountApplied(const Context& ctx, Reader& r, std::string_view table, std::size_t scripts) {
  std::int64_t applied = 0;
  if (Error err = QueryRow(ctx, r, "select count(*) from " + std::string(table)).Scan(applied))
    return Fail(Errorf("read migration history: %w", err));
  // More history rows than scripts means a longer list of scripts was applied. Nothing here can
  // check those extra rows, so the run is refused.
  if (applied > static_cast<std::int64_t>(scripts))
    return Fail(Errorf("%w: SQLite schema is newer than this reader", ErrMigrationsMismatch));
  return applied;
}

// Checks that the applied script v is this name with this digest.
Error CheckApplied(const Context& ctx, Reader& r, std::string_view table, std::int64_t v, std::string_view name,
                   std::string_view sum) {
  std::string have_name, have_sum;
  if (Error err = QueryRow(ctx, r, "select name,checksum from " + std::string(table) + " where version=?", {v})
                      .Scan(have_name, have_sum))
    return Errorf("read migration %d: %w", v, err);
  // Name and digest are both compared, so renaming an applied script is as much a mismatch as
  // editing its body.
  if (have_name != name || have_sum != sum)
    return Errorf("%w: migration %d changed after application", ErrMigrationsMismatch, v);
  return {};
}

// Applies the scripts past the history's count, checking the others, then
// refuses a schema whose foreign keys refer to nothing.
Error RunScripts(const Context& ctx, Tx& tx, std::string_view table, const std::vector<std::string>& names,
                 const Scripts& scripts, bool hosted) {
  // A hosted engine's history may not exist yet. It is created on the engine's first run, inside
  // the same transaction as its scripts.
  if (hosted) {
    std::int64_t found = 0;
    if (Error err = QueryRow(ctx, tx, "select count(*) from sqlite_schema where type = 'table' and name = ?1", {table})
                        .Scan(found))
      return Errorf("find migration history %s: %w", table, err);
    if (found == 0)
      if (auto r = tx.ExecContext(ctx, CreateHistory(table)); !r)
        return Errorf("create migration history %s: %w", table, r.error());
  }
  auto applied = CountApplied(ctx, tx, table, names.size());
  if (!applied) return applied.error();
  bool ran = false;
  // Every script is read and digested on every run. Versions ascend, so all applied scripts are
  // checked before the first new one runs.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::int64_t v = static_cast<std::int64_t>(i) + 1;
    const std::string& name = names[i];
    auto body = scripts.Read(name);
    if (!body) return Errorf("read migration %s: %w", name, body.error());
    const std::string sum = digest::Sum(*body);
    if (v <= *applied) {
      if (Error err = CheckApplied(ctx, tx, table, v, name, sum)) return err;
      continue;
    }
    // A script and its history row run in one transaction. A failure returns before the row is
    // written, and the error ends the run's work.
    if (auto r = tx.ExecContext(ctx, *body); !r) return Errorf("apply migration %s: %w", name, r.error());
    if (auto r = tx.ExecContext(ctx, "insert into " + std::string(table) + " values(?,?,?)", {v, name, Blob{sum}});
        !r)
      return Errorf("record migration %s: %w", name, r.error());
    ran = true;
  }
  // A run that only checked applied scripts changed nothing, so the foreign key check is skipped.
  if (!ran) return {};

  // Foreign keys are off during the run (see migrateOn), so broken references are found here
  // instead. Each row gives the child table, its rowid (which may be null), the parent table and
  // the key's id.
  auto rows = tx.QueryContext(ctx, "pragma foreign_key_check");
  if (!rows) return Errorf("check foreign keys: %w", rows.error());
  std::int64_t count = 0;
  std::vector<std::string> first;
  Error err = EachRow(*rows, "foreign key check", [&](Rows& r) -> Error {
    std::string child, parent;
    std::optional<std::int64_t> rowid;
    std::int64_t fkid = 0;
    if (Error e = r.Scan(child, rowid, parent, fkid)) return e;
    // count is the total, but only the first three are described. With five broken rows, the
    // message says 5 and lists three.
    if (++count <= 3) first.push_back(Sprintf("%s row %d refers to no %s", child, rowid.value_or(0), parent));
    return {};
  });
  if (err) return Errorf("check foreign keys: %w", err);
  if (count > 0) {
    std::string joined;
    for (const std::string& d : first) joined += (joined.empty() ? "" : "; ") + d;
    return Errorf("migrations leave %d rows referring to nothing: %s", count, joined);
  }
  return {};
}

}  // namespace

// Returns whether the connection can be reused, along with the work's error.
std::pair<bool, Error> File::migrateOn(const Context& ctx, PreparedConn& w, FunctionRef<Error(Tx&)> work) {
  Conn& conn = *w.conn();
  // Outside any transaction: SQLite ignores the pragma inside one.
  if (auto r = conn.ExecScript(ctx, "pragma foreign_keys = off"); !r)
    return {true, Errorf("turn foreign keys off: %w", Ended(ctx, r.error()))};
  auto [reusable, err] = TransactReusable(ctx, conn, work);
  // WithoutCancel restores the keys even when ctx is cancelled. If that fails, the connection is
  // reported as not reusable, because its foreign keys may still be off.
  if (auto r = conn.ExecScript(WithoutCancel(ctx), "pragma foreign_keys = on"); !r)
    return {false, Join({err, Errorf("turn foreign keys on: %w", r.error())})};
  return {reusable, err};
}

Error File::Migrate(const Context& ctx, std::int64_t app_id, const Scripts& scripts) {
  auto names = ListScripts(scripts);
  if (!names) return names.error();
  // Checked before the file is touched. A list with no scripts is refused as well as a bad id.
  if (names->empty() || !ValidAppId(app_id)) return Error::New("migrate SQLite: missing scripts or application id");
  return update(ctx, [&](PreparedConn& w) {
    return migrateOn(ctx, w, [&](Tx& tx) -> Error {
      // Claiming and applying share one transaction. A fresh file is stamped, gets its history and
      // its scripts, or gets none of them.
      if (Error err = ClaimWork(ctx, tx, app_id)) return err;
      return RunScripts(ctx, tx, kHistory, *names, scripts, false);
    });
  }, Functions::Own);
}

Error File::Claim(const Context& ctx, std::int64_t app_id) {
  if (!ValidAppId(app_id)) return Error::New("claim SQLite: missing application id");
  return update(ctx, [&](PreparedConn& w) {
    return migrateOn(ctx, w, [&](Tx& tx) { return ClaimWork(ctx, tx, app_id); });
  }, Functions::Own);
}

// Leaves the application id alone and keeps a separate history per engine. For "jobs" the history
// is "_quernhold_jobs_migrations".
Error File::MigrateHosted(const Context& ctx, std::string_view engine, const Scripts& scripts) {
  auto names = ListScripts(scripts);
  if (!names) return names.error();
  if (names->empty() || !ValidEngineName(engine))
    return Errorf("migrate SQLite: missing scripts or an engine named %q", engine);
  const std::string table = "_quernhold_" + std::string(engine) + "_migrations";
  return update(ctx, [&](PreparedConn& w) {
    return migrateOn(ctx, w, [&](Tx& tx) { return RunScripts(ctx, tx, table, *names, scripts, true); });
  }, Functions::Own);
}

Error File::Verify(const Context& ctx, std::int64_t app_id, const Scripts& scripts) {
  auto names = ListScripts(scripts);
  if (!names) return names.error();
  if (names->empty() || !ValidAppId(app_id)) return Error::New("verify SQLite: missing scripts or application id");
  // Reads only, in a View transaction: Verify never claims a file or applies a script.
  return View(ctx, [&](Tx& tx) -> Error {
    auto have = ReadAppId(ctx, tx);
    if (!have) return have.error();
    // An id of zero means nothing was applied. The count of scripts is reported: with 3 scripts
    // the message says "3, and the file none".
    if (*have == 0) return Errorf("%w: %d, and the file none", ErrMigrationsNotApplied, names->size());
    if (*have != app_id) return Errorf("%w: SQLite file belongs to application %d", ErrMigrationsMismatch, *have);
    auto applied = CountApplied(ctx, tx, kHistory, names->size());
    if (!applied) return applied.error();
    for (std::int64_t v = 1; v <= *applied; ++v) {
      const std::string& name = (*names)[static_cast<std::size_t>(v - 1)];
      auto body = scripts.Read(name);
      if (!body) return Errorf("read migration %s: %w", name, body.error());
      if (Error err = CheckApplied(ctx, tx, kHistory, v, name, digest::Sum(*body))) return err;
    }
    // Names the first script not applied and how many follow it. With 3 scripts and 1 applied,
    // next is 1, giving "0002_more.sql and 1 after it".
    if (*applied < static_cast<std::int64_t>(names->size())) {
      const std::size_t next = static_cast<std::size_t>(*applied);
      return Errorf("%w: %s and %d after it", ErrMigrationsNotApplied, (*names)[next], names->size() - next - 1);
    }
    return {};
  });
}

}  // namespace quernhold::internal::sqlite
