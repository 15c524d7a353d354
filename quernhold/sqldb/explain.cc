/*
 * Turns the error from running a named SQL statement into one a caller can sort. Explain reads the
 * SQLite result code and wraps the error with a sentinel and the statement's name. For constraint
 * failures it uses ConstraintOf, which takes a kind from KindOf and parses SQLite's message into
 * the table and the constraint or columns. HeldTooLong swaps an ending error for ErrSnapshotHeld
 * when the snapshot limit caused it.
 */
#include <string>
#include <tuple>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/sqldb/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::sqldb {

// None, and any value outside the enum, fall through to the empty string.
std::string_view String(ConstraintKind kind) noexcept {
  switch (kind) {
    case ConstraintKind::Unique: return "unique";
    case ConstraintKind::PrimaryKey: return "primary key";
    case ConstraintKind::ForeignKey: return "foreign key";
    case ConstraintKind::Check: return "check";
    case ConstraintKind::NotNull: return "not null";
    case ConstraintKind::None: break;
  }
  return "";
}

namespace detail {
namespace {

// Only the extended codes named here map to a kind. The bare SQLITE_CONSTRAINT code 19, and any
// other code, give None, which ConstraintOf refuses.
ConstraintKind KindOf(int extended_code) noexcept {
  switch (extended_code) {
    case 2067: return ConstraintKind::Unique;      // SQLITE_CONSTRAINT_UNIQUE
    case 1555:                                     // SQLITE_CONSTRAINT_PRIMARYKEY
    case 2579: return ConstraintKind::PrimaryKey;  // SQLITE_CONSTRAINT_ROWID
    case 787: return ConstraintKind::ForeignKey;   // SQLITE_CONSTRAINT_FOREIGNKEY
    case 275: return ConstraintKind::Check;        // SQLITE_CONSTRAINT_CHECK
    case 1299: return ConstraintKind::NotNull;     // SQLITE_CONSTRAINT_NOTNULL
    default: return ConstraintKind::None;
  }
}

constexpr std::string_view kFailed = " constraint failed: ";

}  // namespace

// Splits at each ", ": "users.org, users.email" gives ("users", "org, email"). The table is
// reassigned for each piece, so the last piece's table stands. A piece without a dot gives an
// empty table and the whole detail as the columns, as "a.x, nodot" does. Empty input is one
// dotless piece, so it gives ("", "").
std::pair<std::string, std::string> ColumnsOf(std::string_view detail) {
  std::string table, columns;
  std::size_t start = 0;
  while (true) {
    std::size_t end = detail.find(", ", start);
    std::string_view piece = detail.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t dot = piece.find('.');
    if (dot == std::string_view::npos) return {std::string(), std::string(detail)};
    table.assign(piece.substr(0, dot));
    if (!columns.empty()) columns += ", ";
    columns += piece.substr(dot + 1);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return {std::move(table), std::move(columns)};
}

// Returns err itself as the failure when KindOf names no kind. A check's detail is kept whole,
// whether a name or an expression. A detail of "index 'x'" gives x, and the rest go through
// ColumnsOf. A message with no " constraint failed: " leaves Table and Constraint empty.
Result<ConstraintError> ConstraintOf(int extended_code, const Error& err) {
  ConstraintKind kind = KindOf(extended_code);
  if (kind == ConstraintKind::None) return Fail(err);
  // SQLite's own message, without the code the error's text adds to it.
  std::string message;
  if (const auto* se = As<::quernhold::internal::sqlite::SqliteError>(err)) {
    message = se->message;
  } else {
    std::string_view text = err.Text();
    // 19 is the length of "constraint failed: ", so the message starts after it. Without a match,
    // the whole text is kept.
    std::size_t at = text.find("constraint failed: ");
    message = at == std::string_view::npos ? std::string(text) : std::string(text.substr(at + 19));
  }
  ConstraintError c{kind, {}, {}, extended_code, err, message};
  std::string_view m = c.message;
  if (std::size_t at = m.find(kFailed); at != std::string_view::npos) {
    std::string_view detail = m.substr(at + kFailed.size());
    if (kind == ConstraintKind::Check) {
      c.Constraint = std::string(detail);
    } else if (detail.starts_with("index '")) {
      std::string_view rest = detail.substr(7);
      if (rest.ends_with('\'')) rest.remove_suffix(1);
      c.Constraint = std::string(rest);
    } else {
      std::tie(c.Table, c.Constraint) = ColumnsOf(detail);
    }
  }
  return c;
}

bool MissingArgument(const Error& err) {
  const std::string& t = err.Text();
  return t.find(" arguments, got ") != std::string::npos || t.find("missing argument with index ") != std::string::npos ||
         t.find("missing named argument ") != std::string::npos;
}

Error HeldTooLong(const Context& ctx, Error err) {
  if (!err) return err;
  // Only a deadline or an ended transaction or connection can come from the snapshot limit. Any
  // other error passes through unchanged.
  if (!Is(err, ErrDeadlineExceeded) && !Is(err, ::quernhold::internal::sqlite::ErrTxDone) &&
      !Is(err, ::quernhold::internal::sqlite::ErrConnDone))
    return err;
  if (Is(ctx.Cause(), ErrSnapshotHeld)) return ErrSnapshotHeld;
  return err;
}

Error Explain(std::string_view name, Error err) {
  if (!err) return err;
  // These come back unwrapped, so callers can compare them directly.
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) || Is(err, ErrStoreClosed)) return err;
  if (int code = ::quernhold::internal::sqlite::Code(err); code != 0) {
    // The low byte is the primary result code: for example, 2067 & 0xff is 19.
    switch (code & 0xff) {
      case 1:   // SQLITE_ERROR
      case 20:  // SQLITE_MISMATCH
      case 25:  // SQLITE_RANGE
        return Errorf("%w: sql %q: %w", ErrInvalidRequest, name, err);
      case 23:  // SQLITE_AUTH: refused by the statement's policy
        return Errorf("%w: sql %q: %w", ErrInvalidRequest, name, err);
      case 8:  // SQLITE_READONLY
        return Errorf("%w: sql %q: a read cannot write; use Exec or an Exec form: %w", ErrInvalidRequest, name, err);
      case 11:  // SQLITE_CORRUPT
      case 26:  // SQLITE_NOTADB
        return Errorf("%w: sql %q: %w", ErrCorruptData, name, err);
      case 18:  // SQLITE_TOOBIG
        return Errorf("%w: sql %q: %w", ErrResourceLimit, name, err);
      case 19: {  // SQLITE_CONSTRAINT
        auto c = ConstraintOf(code, err);
        // A constraint code that KindOf doesn't know, such as bare 19, still counts as an invalid
        // request.
        if (!c) return Errorf("%w: sql %q: %w", ErrInvalidRequest, name, err);
        // A clash on a unique or primary key is marked ErrStateChanged. Every other kind counts as
        // a fault of the request.
        const Error& kind = c->Kind == ConstraintKind::Unique || c->Kind == ConstraintKind::PrimaryKey
                                ? ErrStateChanged
                                : ErrInvalidRequest;
        std::string text = c->message;
        // The typed error's text is SQLite's message alone, so the full text is the statement's
        // name plus that message. The error still matches both the sentinel and err.
        return Errorf("sql %q: %w", name, Error::Typed(std::move(*c), std::move(text), {kind, err}));
      }
      default: return Errorf("sql %q: %w", name, err);
    }
  }
  if (MissingArgument(err)) return Errorf("%w: sql %q: %w", ErrInvalidRequest, name, err);
  return Errorf("sql %q: %w", name, err);
}

}  // namespace detail
}  // namespace quernhold::sqldb
