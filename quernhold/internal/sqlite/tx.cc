/*
 * Runs statements inside one transaction on a borrowed connection, which conn_ points to until
 * Commit or Rollback clears it; the destructor rolls back when neither has run. Each query or exec
 * prepares a fresh statement that QueryOwned takes over or that is run and dropped, so nothing is
 * cached. Checked calls go through prepareChecked, which prepares under the checks' authorizer and
 * asks Passes before anything runs.
 */
#include "quernhold/internal/sqlite/tx.h"

#include "quernhold/internal/sqlite/statement.h"

namespace quernhold::internal::sqlite {

Result<Tx> Tx::Begin(const Context& ctx, Conn& conn) {
  if (Error err = conn.Begin(ctx)) return Fail(err);
  // The Begin context is kept so that Commit can tell whether it ended, apart from the context
  // each call receives.
  return Tx(conn, ctx);
}

Tx::~Tx() {
  // An unfinished transaction rolls back; a destructor has no one to tell.
  if (conn_) (void)conn_->Rollback();
}

Error Tx::Commit() {
  // conn_ is cleared first, so a second Commit or Rollback, or the destructor, sees the
  // transaction as done even when this one fails.
  Conn* c = std::exchange(conn_, nullptr);
  if (!c) return ErrTxDone;
  if (ctx_.Done()) {
    // The context's end is the answer; a failed rollback adds nothing to it.
    (void)c->Rollback();
    return ctx_.Err();
  }
  return c->Commit();
}

Error Tx::Rollback() {
  Conn* c = std::exchange(conn_, nullptr);
  if (!c) return ErrTxDone;
  return c->Rollback();
}

Result<Rows> Tx::DoQuery(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  if (!conn_) return Fail(ErrTxDone);
  auto st = conn_->Prepare(ctx, query);
  if (!st) return Fail(st.error());
  return Stmt::QueryOwned(std::move(*st), ctx, args);
}

Result<ExecResult> Tx::DoExec(const Context& ctx, std::string_view statement, std::span<const Arg> args) {
  if (!conn_) return Fail(ErrTxDone);
  // Without arguments the text runs as a script, so several statements can run in one call.
  if (args.empty()) return conn_->ExecScript(ctx, statement);
  auto st = conn_->Prepare(ctx, statement);
  if (!st) return Fail(st.error());
  return (*st)->Exec(ctx, args);
}

Result<std::unique_ptr<Stmt>> Tx::prepareChecked(const Context& ctx, const Checks& checks, std::string_view text) {
  if (!conn_) return Fail(ErrTxDone);
  auto st = conn_->Prepare(ctx, text, checks.authorizer);
  if (!st) return Fail(st.error());
  if (Error err = (*st)->Passes(checks)) return Fail(err);
  return st;
}

Result<Rows> Tx::DoQueryChecked(const Context& ctx, const Checks& checks, std::string_view query,
                                std::span<const Arg> args) {
  auto st = prepareChecked(ctx, checks, query);
  if (!st) return Fail(st.error());
  return Stmt::QueryOwned(std::move(*st), ctx, args);
}

Result<ExecResult> Tx::DoExecChecked(const Context& ctx, const Checks& checks, std::string_view statement,
                                     std::span<const Arg> args) {
  auto st = prepareChecked(ctx, checks, statement);
  if (!st) return Fail(st.error());
  return (*st)->Exec(ctx, args);
}

}  // namespace quernhold::internal::sqlite
