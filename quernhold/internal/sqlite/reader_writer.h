// What engines run their statements through: a Reader runs queries, a
// Writer also runs statements that change rows. A reader connection, the
// writer connection and a transaction are each one of them.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/authorizer.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/internal/sqlite/value.h"

namespace quernhold::internal::sqlite {

class Reader {
 public:
  // Runs a query under ctx; the cursor steps under ctx too. An interruption
  // by the end of ctx matches both ctx's error and SQLite's interrupt.
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, std::initializer_list<Arg> args = {}) {
    return DoQuery(ctx, query, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, std::span<const Arg> args) {
    return DoQuery(ctx, query, args);
  }
  // The same for a caller that makes the cursor's one and only step while
  // args still live: texts and blobs may be bound without a copy. A Reader
  // that does not tell these apart copies them.
  Result<Rows> QueryBorrowing(const Context& ctx, std::string_view query, std::span<const Arg> args) {
    return DoQueryBorrowing(ctx, query, args);
  }
  // A query whose text comes from outside the engine, under checks (see
  // authorizer.h): a refused statement fails before it runs.
  Result<Rows> QueryChecked(const Context& ctx, const Checks& checks, std::string_view query,
                            std::span<const Arg> args) {
    return DoQueryChecked(ctx, checks, query, args);
  }

 protected:
  Reader() = default;
  Reader(const Reader&) = default;
  Reader& operator=(const Reader&) = default;
  ~Reader() = default;
  virtual Result<Rows> DoQuery(const Context& ctx, std::string_view query, std::span<const Arg> args) = 0;
  virtual Result<Rows> DoQueryBorrowing(const Context& ctx, std::string_view query, std::span<const Arg> args) {
    return DoQuery(ctx, query, args);
  }
  // A Reader that cannot check statements refuses checked ones.
  virtual Result<Rows> DoQueryChecked(const Context&, const Checks&, std::string_view, std::span<const Arg>) {
    return Fail(Error::New("sqlite: this reader runs no checked statements"));
  }
};

class Writer : public Reader {
 public:
  // Runs one statement under ctx: its last inserted row id and rows changed.
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view statement, std::initializer_list<Arg> args = {}) {
    return DoExec(ctx, statement, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view statement, std::span<const Arg> args) {
    return DoExec(ctx, statement, args);
  }
  // A statement whose text comes from outside the engine, under checks.
  Result<ExecResult> ExecChecked(const Context& ctx, const Checks& checks, std::string_view statement,
                                 std::span<const Arg> args) {
    return DoExecChecked(ctx, checks, statement, args);
  }

 protected:
  Writer() = default;
  Writer(const Writer&) = default;
  Writer& operator=(const Writer&) = default;
  ~Writer() = default;
  virtual Result<ExecResult> DoExec(const Context& ctx, std::string_view statement, std::span<const Arg> args) = 0;
  virtual Result<ExecResult> DoExecChecked(const Context&, const Checks&, std::string_view, std::span<const Arg>) {
    return Fail(Error::New("sqlite: this writer runs no checked statements"));
  }
};

}  // namespace quernhold::internal::sqlite
