// One prepared statement: its parameters, how arguments bind to them, and
// running it to completion or as a cursor.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/value.h"

namespace quernhold::internal::sqlite {

class Rows;

class Stmt {
 public:
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Finalizes the statement; later calls do nothing.
  Error Close();

  // The number of arguments the statement takes when every parameter is a
  // bare "?", else -1 (no count is checked; binding checks each parameter).
  int Inputs() const noexcept { return inputs_; }

  // Binds the arguments: every named parameter needs an argument of its name
  // (":a", "@a" and "$a" need the argument "a"), every positional parameter
  // an unnamed argument at its position. Copies texts and blobs when `copy`.
  // A failure leaves the statement without bindings.
  Error Bind(std::span<const Arg> args, bool copy);

  // Binds, steps to completion under ctx, resets and clears the bindings.
  Result<ExecResult> Exec(const Context& ctx, std::span<const Arg> args);

  // Binds (copying the bytes unless `copy` is false: then they must stay
  // until the cursor's last step) and returns a cursor that steps this
  // statement under ctx. The statement stays prepared when the cursor closes.
  Result<Rows> Query(const Context& ctx, std::span<const Arg> args, bool copy = true);
  // The same for a statement the cursor then owns and finalizes.
  static Result<Rows> QueryOwned(std::unique_ptr<Stmt> stmt, const Context& ctx, std::span<const Arg> args,
                                 bool copy = true);

  // Whether a cursor is open on the statement.
  bool busy() const noexcept { return busy_; }
  // The authorizer the statement was prepared under, or none.
  const Authorizer* authorizer() const noexcept { return authorizer_.get(); }
  // Whether checks let the statement run: NotReadOnlyError when they ask
  // for a read and it may write. (Its actions were checked when prepared.)
  Error Passes(const Checks& checks) const;
  sqlite3_stmt* raw() const noexcept { return raw_; }
  Conn& conn() const noexcept { return *conn_; }

 private:
  friend class Conn;
  friend class Rows;
  Stmt(Conn& conn, sqlite3_stmt* raw, std::shared_ptr<const Authorizer> authorizer);
  Error CheckCount(std::span<const Arg> args) const;
  Error BindAt(int index, const Arg& arg, int ordinal, bool copy);
  Error ClearBindings();

  struct Param {
    int position;
    std::string name;      // empty for a positional parameter
    std::string raw_name;  // as SQLite reports it
  };

  Conn* conn_;
  sqlite3_stmt* raw_;
  std::shared_ptr<const Authorizer> authorizer_;
  int inputs_;
  bool busy_ = false;
  std::vector<Param> params_;
};

}  // namespace quernhold::internal::sqlite
