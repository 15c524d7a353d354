// Single-row reads and row loops over any Reader.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/internal/sqlite/rows.h"

namespace quernhold::internal::sqlite {

// The answer of a single-row read.
class Row {
 public:
  Row(Context ctx, Result<Rows> rows) : ctx_(std::move(ctx)) {
    if (rows) rows_.emplace(std::move(*rows));
    else err_ = rows.error();
  }
  Row(Context ctx, Error err) : ctx_(std::move(ctx)), err_(std::move(err)) {}

  // Makes the first step now rather than in Scan.
  void StepNow() {
    if (err_ || stepped_) return;
    has_row_ = rows_->Next();
    stepped_ = true;
  }

  // Scans the first row into the destinations and closes the cursor. The
  // error the Row carries comes first; no row is ErrNoRows (tested by
  // identity); an interruption after the context ended matches both the
  // context's error and SQLite's interrupt.
  template <class... D>
  Error Scan(D&... dests) {
    if (err_) return err_;
    Rows& r = *rows_;
    Error err;
    if (!(stepped_ ? has_row_ : r.Next())) {
      err = r.Err();
      if (!err) err = ErrNoRows;
      // Resetting a finished cursor repeats the step's own error, already in err.
      (void)r.Close();
    } else {
      err = r.Scan(dests...);
      Error closed = r.Close();
      if (!err) err = closed;
    }
    return Ended(ctx_, err);
  }

  // The error that stopped the query before it ran, if any.
  const Error& Err() const noexcept { return err_; }

 private:
  Context ctx_;
  std::optional<Rows> rows_;
  Error err_;
  bool stepped_ = false;
  bool has_row_ = false;
};

// Runs the query through the Reader under ctx.
Row QueryRow(const Context& ctx, Reader& reader, std::string_view query, std::span<const Arg> args);
inline Row QueryRow(const Context& ctx, Reader& reader, std::string_view query, std::initializer_list<Arg> args = {}) {
  return QueryRow(ctx, reader, query, std::span<const Arg>(args.begin(), args.size()));
}

// A point read: when ctx has ended, a Row holding ctx's error and nothing
// runs; otherwise the query runs under a context that keeps ctx's values but
// neither its cancellation nor its deadline, so that once started it ends.
// The row is read before this returns (so args are bound without a copy);
// a result column that is a parameter itself points into args.
Row QueryRowByKey(const Context& ctx, Reader& reader, std::string_view query, std::span<const Arg> args);
inline Row QueryRowByKey(const Context& ctx, Reader& reader, std::string_view query,
                         std::initializer_list<Arg> args = {}) {
  return QueryRowByKey(ctx, reader, query, std::span<const Arg>(args.begin(), args.size()));
}

// Calls fn once per row in order until it fails, then closes the cursor. A
// failure of fn or of the cursor is "read <what>: %w" (joined with a failing
// close); a failing close alone is "close <what>: %w".
template <class F>
Error EachRow(Rows& rows, std::string_view what, F&& fn) {
  Error err;
  while (rows.Next()) {
    err = fn(rows);
    if (err) break;
  }
  if (!err) err = rows.Err();
  Error closed = rows.Close();
  if (err) return Join({Errorf("read %s: %w", what, err), closed});
  if (closed) return Errorf("close %s: %w", what, closed);
  return {};
}

}  // namespace quernhold::internal::sqlite
