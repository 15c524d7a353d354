// The SQL database methods (0x0401 to 0x0404): open a named database of the
// application, exec, query and batch. An admin connection opens a database
// with its migrations applied and runs any SQL; a data connection opens only
// a database already migrated, and each of its statements passes the guard
// (sql_guard.h) and runs under the data policy and a time limit. A handle
// opened read-only (an agent's look at the data) opens only a database that
// exists, and holds its statements to that same guard in read snapshots,
// whatever the connection.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/internal/sqlite/scripts.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/server/call.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/jobs_handle.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/sql_guard.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/server/wire/sql_messages.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

struct SQLHandle {
  std::string name;
  std::shared_ptr<sqldb::DB> db;
  bool read_only = false;
};

namespace {

namespace sqlite = ::quernhold::internal::sqlite;

bool IsData(const Call& call) { return call.session().capability() != wire::kCapabilityAdmin; }

// The request's migrations as a tree of files; none without migrations.
Result<std::unique_ptr<sqlite::MemoryScripts>> MigrationsOf(const std::vector<wire::SQLMigration>& list) {
  if (list.empty()) return std::unique_ptr<sqlite::MemoryScripts>();
  std::map<std::string, std::string> files;
  for (const wire::SQLMigration& m : list) {
    if (!ValidUTF8(m.Name) || m.Name.empty() || m.Name == "." || m.Name == ".." ||
        m.Name.find('/') != std::string::npos)
      return Fail(Errorf("%w: a migration named %q; a name is a file's, without a directory", ErrInvalidRequest, m.Name));
    if (!files.emplace(m.Name, m.Text).second)
      return Fail(Errorf("%w: two migrations named %q", ErrInvalidRequest, m.Name));
  }
  return std::make_unique<sqlite::MemoryScripts>(std::move(files));
}

Error NotMigrated(const Error& err) { return Errorf("%w: an admin connection applies its migrations: %s", errRowsOnly, err); }

// A database open on the server, tested against the request's migrations.
Error Migrated(const Context& ctx, sqldb::DB& db, const std::string& name, const sqlite::Scripts* scripts, bool data) {
  if (!scripts) return {};
  Error err = db.Migrated(ctx, scripts);
  if (!err || !Is(err, sqldb::ErrMigrationsNotApplied)) return err;
  if (data) return NotMigrated(err);
  return Errorf("%w: sql %q is open, and a database applies its migrations as it opens: %s", ErrInUse, name, err);
}

// Finds or opens the database, under the server's lock of open databases.
// A read-only open makes nothing: it opens as a data connection does, and a
// file that is not there is said to be missing.
Result<std::shared_ptr<sqldb::DB>> Database(Call& call, const std::string& name, const sqlite::Scripts* scripts,
                                            bool read_only) {
  ServerState& s = call.server();
  const bool data = IsData(call) || read_only;
  std::lock_guard g(s.sqlOpening());
  auto& open = s.databases();
  if (auto it = open.find(name); it != open.end()) {
    if (Error err = Migrated(call.ctx(), *it->second, name, scripts, data)) return Fail(err);
    return it->second;
  }
  if (Error err = s.RoomForDescriptors(kOpeningDescriptors, call.session().remote())) return Fail(err);
  Result<std::shared_ptr<sqldb::DB>> db =
      data ? sqldb::Open(call.ctx(), s.store(), name, scripts, nullptr, {sqldb::ApplyNone()})
           : sqldb::Open(call.ctx(), s.store(), name, scripts);
  if (!db) {
    const Error& err = db.error();
    if (read_only && !scripts && Is(err, sqldb::ErrMigrationsNotApplied))
      return Fail(Errorf("%w: sql: no database %q in this store", ErrInvalidRequest, name));
    if (Is(err, sqldb::ErrMigrationsNotApplied)) return Fail(NotMigrated(err));
    if (Is(err, ErrInUse))
      return Fail(Errorf("%w; a program serving its own store passes the engine it opened as server.Options.SQL[%q]",
                         err, name));
    return Fail(err);
  }
  open.emplace(name, *db);
  return *db;
}

Error SQLOpen(Call& call) {
  wire::SQLDatabase req;
  if (Error err = req.Decode(call.request())) return err;
  auto scripts = MigrationsOf(req.Migrations);
  if (!scripts) return scripts.error();
  auto db = Database(call, req.Name, scripts->get(), req.ReadOnly);
  if (!db) return db.error();
  auto h = std::make_shared<SQLHandle>(SQLHandle{req.Name, *db, req.ReadOnly});
  return call.Respond(wire::Handle{.Handle = call.AddHandle(call.session().sqlHandles, std::move(h))});
}

// The context statements run under: a data connection's ends at the
// statement limit with errStatementDeadline as its cause.
struct StatementContext {
  Context ctx;
  Canceler cancel;
  StatementContext(Call& call) {
    if (IsData(call))
      std::tie(ctx, cancel) = WithTimeout(call.ctx(), call.server().limits().statement, errStatementDeadline);
    else
      std::tie(ctx, cancel) = WithCancel(call.ctx());
  }
  ~StatementContext() { cancel(); }
  // A failure of a statement that ran past the limit says so.
  Error TookTooLong(const Error& err) const {
    if (!err || !Is(ctx.Cause(), errStatementDeadline) || Is(err, sqldb::ErrCommitOutcomeUnknown)) return err;
    return Errorf("%w: %s", errStatementDeadline, err);
  }
};

// The statement's arguments: positional, then named in byte order of names.
std::vector<sqldb::Arg> ArgumentsOf(const wire::SQLStatement& st) {
  std::vector<sqldb::Arg> out;
  out.reserve(st.Args.size() + st.Named.size());
  auto one = [](const wire::SQLArg& a) -> sqldb::Arg {
    return std::visit(
        [](const auto& v) -> sqldb::Arg {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, wire::SQLNull>) return sqldb::Arg(nullptr);
          else if constexpr (std::is_same_v<V, std::int64_t>) return sqldb::Arg(v);
          else if constexpr (std::is_same_v<V, double>) return sqldb::Arg(v);
          else if constexpr (std::is_same_v<V, bool>) return sqldb::Arg(v);
          else if constexpr (std::is_same_v<V, std::string>) return sqldb::Arg(std::string_view(v));
          else return sqldb::Arg(sqldb::Blob{v.Bytes});
        },
        a);
  };
  for (const wire::SQLArg& a : st.Args) out.push_back(one(a));
  for (const auto& [name, a] : st.Named) out.push_back(one(a).Named(name));  // a std::map: names in byte order
  return out;
}

// Whether statements on the handle pass the data guard: a data
// connection's, and any on a read-only handle.
bool Guarded(const Call& call, const SQLHandle& h) { return IsData(call) || h.read_only; }

// The policy statements on the handle are prepared under: none (every
// caller's) for admin.
std::shared_ptr<const sqldb::Authorizer> PolicyOf(const Call& call, const SQLHandle& h) {
  return Guarded(call, h) ? DataPolicy() : sqldb::CallerPolicy();
}

// A statement's failure as the connection hears it: on a guarded handle the
// data policy's refusal is the guard's; elsewhere the caller policy's
// refusal keeps its own words (what was refused, and why).
Error FailureOf(bool guarded, const Error& err) { return guarded ? PolicyRefusal(err) : err; }

// A write asked of a handle opened read-only.
Error ReadsOnly(const SQLHandle& h) {
  return Errorf("%w: sql %q was opened read-only here: it runs reads in a snapshot", ErrInvalidRequest, h.name);
}

Result<std::shared_ptr<SQLHandle>> HandleOf(Call& call, std::uint64_t n) { return call.session().sqlHandles.Get(n); }

// What exec and query share: the request decoded, its database found, the
// statement context and arguments taken, and on a data connection the
// guard passed.
struct Statement {
  explicit Statement(Call& call) : sc(call) {}
  wire::SQLStatement req;
  std::shared_ptr<SQLHandle> h;
  StatementContext sc;
  std::vector<sqldb::Arg> args;

  Error Take(Call& call) {
    if (Error err = req.Decode(call.request())) return err;
    auto found = HandleOf(call, req.Handle);
    if (!found) return found.error();
    h = std::move(*found);
    args = ArgumentsOf(req);
    if (Guarded(call, *h))
      if (Error err = CheckDataSQL(sc.ctx, *h->db, req.SQL, args)) return sc.TookTooLong(err);
    return {};
  }
};

Error SQLExec(Call& call) {
  Statement st(call);
  if (Error err = st.Take(call)) return err;
  if (st.h->read_only) return ReadsOnly(*st.h);
  auto done = sqldb::ExecChecked(st.sc.ctx, *st.h->db, st.req.SQL, st.args, PolicyOf(call, *st.h));
  if (!done) return st.sc.TookTooLong(FailureOf(Guarded(call, *st.h), done.error()));
  return call.Respond(wire::SQLDone{.Changes = done->rows_affected, .LastID = done->last_insert_id});
}

wire::SQLValueView ViewOf(const sqldb::Value& v) {
  switch (v.kind) {
    case sqldb::Value::Kind::Null: return wire::SQLNull{};
    case sqldb::Value::Kind::Integer: return v.integer;
    case sqldb::Value::Kind::Float: return v.real;
    case sqldb::Value::Kind::Text: return std::string_view(v.bytes);
    case sqldb::Value::Kind::Blob: return wire::SQLBytesView{v.bytes};
  }
  return wire::SQLNull{};
}

wire::SQLValue ValueOf(sqldb::Value&& v) {
  switch (v.kind) {
    case sqldb::Value::Kind::Null: return wire::SQLNull{};
    case sqldb::Value::Kind::Integer: return v.integer;
    case sqldb::Value::Kind::Float: return v.real;
    case sqldb::Value::Kind::Text: return std::move(v.bytes);
    case sqldb::Value::Kind::Blob: return wire::SQLBytes{std::move(v.bytes)};
  }
  return wire::SQLNull{};
}

// One row written straight from the result's values.
struct RowItem {
  const std::vector<sqldb::Value>& row;
  void Append(std::string& dst) const {
    std::vector<wire::SQLValueView> views;
    views.reserve(row.size());
    for (const sqldb::Value& v : row) views.push_back(ViewOf(v));
    wire::AppendSQLRow(dst, views);
  }
};

Error SQLQuery(Call& call) {
  Statement st(call);
  if (Error err = st.Take(call)) return err;
  if (st.h->read_only && st.req.Write) return ReadsOnly(*st.h);
  auto rows = sqldb::QueryChecked(st.sc.ctx, *st.h->db, st.req.SQL, st.args, st.req.Write, PolicyOf(call, *st.h));
  if (!rows) return st.sc.TookTooLong(FailureOf(Guarded(call, *st.h), rows.error()));
  Result<Reservation> held = call.HoldAnswer([&] {
    std::int64_t n = 16;
    for (const std::string& c : rows->Columns) n += static_cast<std::int64_t>(c.size());
    for (const auto& row : rows->Values)
      for (const sqldb::Value& v : row) n += 16 + static_cast<std::int64_t>(v.bytes.size());
    return n;
  });
  if (!held) return held.error();
  if (Error err = call.Begin(wire::SQLColumns{rows->Columns})) return err;
  for (const auto& row : rows->Values)
    if (Error err = call.Item(RowItem{row})) return err;
  return call.Trailer(wire::Empty{});
}

// The jobs a batch enqueues, prepared before its transaction and each told
// its outcome exactly once.
struct PreparedJobs {
  std::vector<std::shared_ptr<sqldb::Change>> changes;
  std::size_t added = 0;

  void Release(const Error& err) {
    static const Error ended = Sentinel(Error::New("server: the batch ended before its job was written"));
    for (std::size_t i = added; i < changes.size(); i++) changes[i]->Done(err ? err : ended);
    added = changes.size();
  }
  ~PreparedJobs() { Release({}); }
};

Error EnqueuedIn(Call& call, const wire::SQLStatements& req, PreparedJobs& prepared) {
  const std::int64_t n = static_cast<std::int64_t>(req.Statements.size());
  if (req.Read && !req.Jobs.empty()) return Errorf("%w: a job in a view, which reads", ErrInvalidRequest);
  for (const wire::JobsBatch& batch : req.Jobs) {
    auto fail = [&](const Error& err) {
      Error e = BatchError(n + static_cast<std::int64_t>(prepared.changes.size()), err);
      prepared.Release(e);
      return e;
    };
    auto h = call.session().jobsHandles.Get(batch.Handle);
    if (!h) return fail(h.error());
    auto q = QueueOf(**h, "enqueue");
    if (!q) return fail(q.error());
    for (const wire::JobsJob& job : batch.Jobs) {
      auto value = JobValue(job.Value);
      if (!value) return fail(value.error());
      auto opts = EnqueueOptions(job);
      if (!opts) return fail(opts.error());
      std::unique_ptr<sqldb::Change> change = WithOptions<3>(*opts, [&](const auto&... o) {
        return q->Enqueued(call.ctx(), *value, o...);
      });
      prepared.changes.push_back(std::shared_ptr<sqldb::Change>(std::move(change)));
    }
  }
  return {};
}

// One statement's result in a batch: counts, or columns and rows.
Result<wire::SQLResult> RunBatched(const Context& ctx, sqldb::Tx& tx, const wire::SQLStatement& st,
                                   const std::vector<sqldb::Arg>& args, bool read, bool guarded,
                                   const std::shared_ptr<const sqldb::Authorizer>& policy) {
  wire::SQLResult r;
  if (!read && !st.Rows) {
    auto done = sqldb::ExecChecked(ctx, tx, st.SQL, args, policy);
    if (!done) return Fail(FailureOf(guarded, done.error()));
    r.Done = wire::SQLDone{.Changes = done->rows_affected, .LastID = done->last_insert_id};
    return r;
  }
  auto rows = sqldb::QueryChecked(ctx, tx, st.SQL, args, !read, policy);
  if (!rows) return Fail(FailureOf(guarded, rows.error()));
  r.Columns = std::move(rows->Columns);
  r.Rows.reserve(rows->Values.size());
  for (auto& row : rows->Values) {
    std::vector<wire::SQLValue> values;
    values.reserve(row.size());
    for (sqldb::Value& v : row) values.push_back(ValueOf(std::move(v)));
    r.Rows.push_back(std::move(values));
  }
  return r;
}

Error SQLBatch(Call& call) {
  wire::SQLStatements req;
  if (Error err = req.Decode(call.request())) return err;
  auto h = HandleOf(call, req.Handle);
  if (!h) return h.error();
  if (req.Statements.empty() && req.Jobs.empty()) return Errorf("%w: a batch of no statements", ErrInvalidRequest);
  const SQLHandle& handle = **h;
  if (handle.read_only && !req.Read) return ReadsOnly(handle);
  StatementContext sc(call);
  sqldb::DB& db = *handle.db;
  std::vector<std::vector<sqldb::Arg>> args;
  args.reserve(req.Statements.size());
  for (std::size_t i = 0; i < req.Statements.size(); i++) {
    args.push_back(ArgumentsOf(req.Statements[i]));
    if (Guarded(call, handle))
      if (Error err = CheckDataSQL(sc.ctx, db, req.Statements[i].SQL, args.back()))
        return BatchError(static_cast<std::int64_t>(i), sc.TookTooLong(err));
  }
  PreparedJobs prepared;
  if (Error err = EnqueuedIn(call, req, prepared)) return err;
  const auto policy = PolicyOf(call, handle);
  wire::SQLResults out;
  auto body = [&](sqldb::Tx& tx) -> Error {
    out.Results.clear();
    for (std::size_t i = 0; i < req.Statements.size(); i++) {
      auto r = RunBatched(sc.ctx, tx, req.Statements[i], args[i], req.Read, Guarded(call, handle), policy);
      if (!r) return BatchError(static_cast<std::int64_t>(i), r.error());
      out.Results.push_back(std::move(*r));
    }
    for (std::size_t j = prepared.added; j < prepared.changes.size(); j = prepared.added) {
      prepared.added++;
      if (Error err = tx.Add(sc.ctx, prepared.changes[j]))
        return BatchError(static_cast<std::int64_t>(req.Statements.size() + prepared.added - 1), err);
    }
    return {};
  };
  Error err = req.Read ? db.View(sc.ctx, policy, body) : db.Tx(sc.ctx, policy, body);
  if (err) {
    err = sc.TookTooLong(err);
    prepared.Release(err);
    return err;
  }
  return call.Respond(out);
}

}  // namespace

void SQLMethods(MethodTable& t) {
  t.Set(method::kSQLOpen, &SQLOpen);
  t.Set(method::kSQLExec, &SQLExec);
  t.Set(method::kSQLQuery, &SQLQuery);
  t.Set(method::kSQLBatch, &SQLBatch);
}

}  // namespace quernhold::server::detail
