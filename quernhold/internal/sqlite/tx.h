// A transaction on one connection, begun under a context. Its statements
// are prepared for each call (no cache); a text without arguments runs whole,
// every statement in it. When the context ends before the commit, the commit
// rolls back and fails with the context's error.
#pragma once

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/internal/sqlite/statement.h"

namespace quernhold::internal::sqlite {

class Tx final : public Writer {
 public:
  // Runs the connection's BEGIN statement under ctx.
  static Result<Tx> Begin(const Context& ctx, Conn& conn);

  Tx(Tx&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), ctx_(std::move(o.ctx_)) {}
  Tx& operator=(Tx&&) = delete;
  // Rolls back a transaction still open.
  ~Tx();

  // ErrTxDone once committed or rolled back.
  Error Commit();
  Error Rollback();

 protected:
  Result<Rows> DoQuery(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<ExecResult> DoExec(const Context& ctx, std::string_view statement, std::span<const Arg> args) override;
  // A checked text runs as one statement, never as a script.
  Result<Rows> DoQueryChecked(const Context& ctx, const Checks& checks, std::string_view query,
                              std::span<const Arg> args) override;
  Result<ExecResult> DoExecChecked(const Context& ctx, const Checks& checks, std::string_view statement,
                                   std::span<const Arg> args) override;

 private:
  Tx(Conn& conn, Context ctx) noexcept : conn_(&conn), ctx_(std::move(ctx)) {}
  // One statement of a checked text, prepared under the checks.
  Result<std::unique_ptr<Stmt>> prepareChecked(const Context& ctx, const Checks& checks, std::string_view text);
  Conn* conn_;  // null once done
  Context ctx_;
};

}  // namespace quernhold::internal::sqlite
