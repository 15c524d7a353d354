/*
 * Wraps one prepared statement on a Conn. The constructor catalogues its parameters, and Bind
 * checks that every parameter has an argument before binding each argument by position or by
 * prefixed name. Exec steps to completion under a Conn::Scope, then resets and clears bindings.
 * Query returns a Rows cursor that borrows this statement and sets busy_ until the cursor closes.
 * QueryOwned gives the cursor ownership, so closing it finalizes the statement.
 */
#include "quernhold/internal/sqlite/statement.h"

#include <utility>

#include <sqlite3.h>

#include <string>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/rows.h"

namespace quernhold::internal::sqlite {

Stmt::Stmt(Conn& conn, sqlite3_stmt* raw, std::shared_ptr<const Authorizer> authorizer)
    : conn_(&conn), raw_(raw), authorizer_(std::move(authorizer)) {
  const int count = sqlite3_bind_parameter_count(raw);
  // inputs_ is the positional count, or -1 once any parameter has a name, which makes CheckCount
  // skip the count.
  inputs_ = count;
  params_.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    const char* n = sqlite3_bind_parameter_name(raw, i);
    std::string raw_name = n ? n : "";
    std::string name = raw_name;
    if (!name.empty()) {
      inputs_ = -1;
      // "?3", or "$2" at index 2, is treated as positional; raw_name keeps the spelling. For
      // "select ?, :id", the params are {1,"",""} and {2,":id",":id"}.
      if (name[0] == '?' || name == "$" + std::to_string(i)) name.clear();
    }
    params_.push_back({i, std::move(name), std::move(raw_name)});
  }
}

// A destructor has no one to tell; callers that care call Close.
Stmt::~Stmt() { (void)Close(); }

Error Stmt::Close() {
  if (!raw_) return {};
  // Every use resets the statement, which clears a step's failure; what
  // finalize reports beyond that is the statement's own.
  const int rc = sqlite3_finalize(std::exchange(raw_, nullptr));
  return rc == SQLITE_OK ? Error() : conn_->ErrorOf(rc);
}

Error Stmt::Passes(const Checks& checks) const {
  // EXPLAIN lists a program without running it: a read, whatever it lists.
  if (checks.read_only && !sqlite3_stmt_readonly(raw_) && sqlite3_stmt_isexplain(raw_) == 0)
    return NotReadOnlyError();
  return {};
}

Error Stmt::ClearBindings() {
  int rc = sqlite3_clear_bindings(raw_);
  return rc == SQLITE_OK ? Error() : conn_->ErrorOf(rc);
}

Error Stmt::CheckCount(std::span<const Arg> args) const {
  // With two positional parameters, three arguments fail with "expected 2 arguments, got 3".
  if (inputs_ >= 0 && static_cast<std::size_t>(inputs_) != args.size())
    return Errorf("sql: expected %d arguments, got %d", inputs_, args.size());
  return {};
}

Error Stmt::BindAt(int index, const Arg& arg, int ordinal, bool copy) {
  // With SQLITE_STATIC the caller's bytes must stay alive until the bindings are cleared;
  // SQLITE_TRANSIENT makes SQLite copy them.
  auto destructor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int rc = SQLITE_OK;
  switch (arg.kind()) {
    case Arg::Kind::Null: rc = sqlite3_bind_null(raw_, index); break;
    case Arg::Kind::Integer: rc = sqlite3_bind_int64(raw_, index, arg.integer()); break;
    case Arg::Kind::Float: rc = sqlite3_bind_double(raw_, index, arg.real()); break;
    case Arg::Kind::Text: {
      std::string_view s = arg.bytes();
      // A null pointer would bind NULL, so empty text is given "" to stay an empty string.
      rc = sqlite3_bind_text64(raw_, index, s.data() ? s.data() : "", s.size(), destructor, SQLITE_UTF8);
      break;
    }
    case Arg::Kind::Blob: {
      std::string_view s = arg.bytes();
      // An empty blob is bound as a zero-length zeroblob so that it stays a blob rather than NULL.
      rc = s.empty() ? sqlite3_bind_zeroblob(raw_, index, 0) : sqlite3_bind_blob64(raw_, index, s.data(), s.size(), destructor);
      break;
    }
    case Arg::Kind::Unsupported: return Errorf("sqlite: an argument of type %T", GoType{arg.type_name()});
    case Arg::Kind::HighBit:
      return Errorf("sql: converting argument $%d type: uint64 values with high bit set are not supported", ordinal);
  }
  return rc == SQLITE_OK ? Error() : conn_->ErrorOf(rc);
}

Error Stmt::Bind(std::span<const Arg> args, bool copy) {
  // Every parameter must find its argument before anything is bound.
  for (const Param& p : params_) {
    if (!p.name.empty()) {
      // The parameter's prefix is dropped, so ":id" wants an argument named "id".
      std::string_view want = std::string_view(p.name).substr(1);
      bool found = false;
      for (const Arg& a : args)
        if (!a.name().empty() && a.name() == want) {
          found = true;
          break;
        }
      if (!found) return Errorf("missing named argument %q", p.name);
    } else if (args.size() < static_cast<std::size_t>(p.position) || !args[p.position - 1].name().empty()) {
      return Errorf("missing argument with index %d", p.position);
    }
  }
  for (std::size_t k = 0; k < args.size(); ++k) {
    const Arg& a = args[k];
    const int ordinal = static_cast<int>(k) + 1;
    Error err;
    if (a.name().empty()) {
      // At its ordinal, even past the last parameter: SQLite refuses that
      // index, so a stray argument is reported rather than dropped.
      err = BindAt(ordinal, a, ordinal, copy);
    } else {
      // Every prefix is tried, so ":id", "@id" and "$id" in one query all take the argument "id".
      for (char prefix : {':', '@', '$'}) {
        for (const Param& p : params_) {
          if (p.raw_name.size() == a.name().size() + 1 && p.raw_name[0] == prefix &&
              std::string_view(p.raw_name).substr(1) == a.name()) {
            err = BindAt(p.position, a, ordinal, copy);
            break;
          }
        }
        if (err) break;
      }
    }
    // Bindings already made are cleared, so a failed Bind leaves none behind.
    if (err) return Join({err, ClearBindings()});
  }
  return {};
}

Result<ExecResult> Stmt::Exec(const Context& ctx, std::span<const Arg> args) {
  // Refused while a borrowing cursor is open, since stepping would disturb that cursor.
  if (busy_) return Fail(Error::New("sqlite: the statement has an open cursor"));
  if (Error err = CheckCount(args)) return Fail(err);
  // No copy is needed, because the bindings are cleared before Exec returns.
  if (Error err = Bind(args, /*copy=*/false)) return Fail(err);
  Error err;
  ExecResult result;
  {
    Conn::Scope scope(*conn_, ctx, authorizer_.get());
    sqlite3* db = sqlite3_db_handle(raw_);
    // The change totals are compared so that ResultOf is read only when this run changed rows;
    // otherwise the result stays default.
    const std::int64_t before = sqlite3_total_changes64(db);
    if (ctx.Done()) {
      err = InterruptError();
    } else {
      int rc;
      // Any rows produced are stepped past and discarded.
      while ((rc = sqlite3_step(raw_)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) {
        err = conn_->ErrorOf(rc);
      } else if (sqlite3_total_changes64(db) != before) {
        result = conn_->ResultOf();
      }
    }
    // The result of reset is ignored, because it repeats the step's error.
    sqlite3_reset(raw_);
  }
  err = Join({err, ClearBindings()});
  if (err) return Fail(err);
  return result;
}

Result<Rows> Stmt::Query(const Context& ctx, std::span<const Arg> args, bool copy) {
  if (busy_) return Fail(Error::New("sqlite: the statement has an open cursor"));
  if (Error err = CheckCount(args)) return Fail(err);
  if (Error err = Bind(args, copy)) return Fail(err);
  // Stays set until Rows::Close clears it.
  busy_ = true;
  return Rows(ctx, this, nullptr);
}

Result<Rows> Stmt::QueryOwned(std::unique_ptr<Stmt> stmt, const Context& ctx, std::span<const Arg> args,
                               bool copy) {
  // On failure the statement is destroyed here, and its destructor finalizes it.
  if (Error err = stmt->CheckCount(args)) return Fail(err);
  if (Error err = stmt->Bind(args, copy)) return Fail(err);
  stmt->busy_ = true;
  // The pointer is taken before the move, which empties stmt.
  Stmt* raw = stmt.get();
  return Rows(ctx, raw, std::move(stmt));
}

}  // namespace quernhold::internal::sqlite
