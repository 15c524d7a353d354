/*
 * Implements the Rows cursor over a Stmt and the per-column conversions it scans with. Next steps
 * the statement under the query's context, keeps a failure in err_ and sets on_row_, which Scan
 * and ScanValues require. Close resets the statement, clears its bindings and busy_ flag, and
 * finalizes it when the cursor owns it. Close runs at most once, and moving or destroying a cursor
 * also closes it. The detail::ScanOne overloads turn each SQLite storage class into int64, double,
 * bool, string, RawBytes or Value, or into an error naming both types.
 */
#include "quernhold/internal/sqlite/rows.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "quernhold/internal/sqlite/statement.h"

namespace quernhold::internal::sqlite {

Rows::Rows(Context ctx, Stmt* stmt, std::unique_ptr<Stmt> owned) noexcept
    : ctx_(std::move(ctx)), stmt_(stmt), owned_(std::move(owned)) {}

// The source is left closed and without a statement, so its destructor's Close returns at once.
Rows::Rows(Rows&& o) noexcept
    : ctx_(std::move(o.ctx_)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      owned_(std::move(o.owned_)),
      err_(std::move(o.err_)),
      on_row_(o.on_row_),
      closed_(std::exchange(o.closed_, true)),
      columns_(std::move(o.columns_)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  // Without this guard, Close would reset the statement that is then moved back into this same
  // object.
  if (this != &o) {
    (void)Close();  // as in the destructor: the cursor given up has no one to tell
    ctx_ = std::move(o.ctx_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = std::move(o.owned_);
    err_ = std::move(o.err_);
    on_row_ = o.on_row_;
    // Marking the source closed keeps its later Close from resetting the statement this cursor now
    // holds.
    closed_ = std::exchange(o.closed_, true);
    columns_ = std::move(o.columns_);
  }
  return *this;
}

// A destructor has no one to tell; callers that care call Close.
Rows::~Rows() { (void)Close(); }

sqlite3_stmt* Rows::raw() const noexcept { return stmt_ ? stmt_->raw() : nullptr; }

bool Rows::Next() {
  // Cleared first, so a Scan after any false Next is refused.
  on_row_ = false;
  // A closed, failed or moved-from cursor stays at false without stepping again.
  if (closed_ || err_ || !stmt_) return false;
  Conn::Scope scope(stmt_->conn(), ctx_, stmt_->authorizer());
  // A cursor stopped by the end of its context reports that end too, so
  // that row loops tell a cancellation from a failure.
  if (ctx_.Done()) {
    err_ = Ended(ctx_, InterruptError());
    return false;
  }
  int rc = sqlite3_step(stmt_->raw());
  if (rc == SQLITE_ROW) return on_row_ = true;
  // SQLITE_DONE leaves err_ empty, so the end of rows is false with no error.
  if (rc != SQLITE_DONE) err_ = Ended(ctx_, stmt_->conn().ErrorOf(rc));
  return false;
}

const std::vector<std::string>& Rows::Columns() {
  // Names are read once and cached. A closed cursor returns what was cached before, or an empty
  // list.
  if (columns_.empty() && stmt_ && !closed_) {
    int n = sqlite3_column_count(stmt_->raw());
    columns_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_->raw(), i);
      columns_.emplace_back(name ? name : "");
    }
  }
  return columns_;
}

Error Rows::Close() {
  if (closed_) return {};
  // Set before any work, so a second call returns no error and touches nothing.
  closed_ = true;
  on_row_ = false;
  if (!stmt_) return {};
  Error err;
  int rc = sqlite3_reset(stmt_->raw());
  // reset repeats the failure of the last step, already reported by Err.
  if (rc != SQLITE_OK && !err_) err = stmt_->conn().ErrorOf(rc);
  // Bindings are cleared whatever reset returned; both failures are joined.
  err = Join({err, stmt_->ClearBindings()});
  // Lets the Stmt accept Exec or Query again.
  stmt_->busy_ = false;
  // Only cursors made by QueryOwned hold owned_, so only they finalize.
  if (owned_) {
    err = Join({err, owned_->Close()});
    owned_.reset();
  }
  stmt_ = nullptr;
  return err;
}

Error Rows::CheckScan(std::size_t n) {
  if (closed_) return Error::New("sql: Rows are closed");
  if (!on_row_) return Error::New("sql: Scan called without calling Next");
  int cols = sqlite3_column_count(stmt_->raw());
  // For example, "select a, b" scanned into one destination gives "expected 2 destination
  // arguments in Scan, not 1".
  if (static_cast<std::size_t>(cols) != n)
    return Errorf("sql: expected %d destination arguments in Scan, not %d", cols, n);
  return {};
}

Error Rows::ScanValues(std::vector<Value>& dests) {
  if (closed_) return Error::New("sql: Rows are closed");
  if (!on_row_) return Error::New("sql: Scan called without calling Next");
  const int cols = sqlite3_column_count(stmt_->raw());
  // Sized to the row, so an extra entry is dropped and a missing one is default-constructed.
  dests.resize(static_cast<std::size_t>(cols));
  for (int i = 0; i < cols; ++i)
    if (Error err = Wrap(i, detail::ScanOne(stmt_->raw(), i, dests[static_cast<std::size_t>(i)]))) return err;
  return {};
}

Error Rows::Wrap(int column, Error err) {
  // An empty error passes through, so callers can wrap every result.
  if (!err) return err;
  const char* name = sqlite3_column_name(stmt_->raw(), column);
  return Errorf("sql: Scan error on column index %d, name %q: %w", column, name ? name : "", err);
}

namespace detail {
namespace {

Error NullInto(std::string_view type) { return Errorf("converting NULL to %s is unsupported", type); }

Error Convert(std::string_view from, std::string_view text, std::string_view to, std::string_view why) {
  return Errorf("converting driver.Value type %s (%q) to a %s: %s", from, text, to, why);
}

std::string_view TextOf(sqlite3_stmt* st, int i) {
  // The pointer is fetched before the byte count, as SQLite requires. A null pointer gives a view
  // with null data, which callers test.
  const unsigned char* p = sqlite3_column_text(st, i);
  int n = sqlite3_column_bytes(st, i);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

std::string_view BlobOf(sqlite3_stmt* st, int i) {
  const void* p = sqlite3_column_blob(st, i);
  int n = sqlite3_column_bytes(st, i);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

// A text or blob column with no pointer: SQLite's error, when it has one.
Error MissingBytes(sqlite3_stmt* st) {
  sqlite3* db = sqlite3_db_handle(st);
  int rc = sqlite3_errcode(db);
  // Only these codes count as a failure. Any other null pointer is taken as an empty value.
  if (rc == SQLITE_NOMEM || rc == SQLITE_TOOBIG || rc == SQLITE_RANGE)
    return Errorf("%s (%d)", sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  return {};
}

}  // namespace

bool ColumnIsNull(sqlite3_stmt* st, int i) noexcept { return sqlite3_column_type(st, i) == SQLITE_NULL; }

Error OutOfRange(std::int64_t v, std::string_view type) {
  return Convert("int64", std::to_string(v), type, "value out of range");
}

Error ScanOne(sqlite3_stmt* st, int i, std::int64_t& dest) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: dest = sqlite3_column_int64(st, i); return {};
    case SQLITE_FLOAT: {
      double f = sqlite3_column_double(st, i);
      // Only whole values in [-2^63, 2^63) pass, so 3.0 gives 3 and 2.5 fails. NaN fails the range
      // test because every comparison with it is false.
      if (std::trunc(f) != f || !(f >= -9223372036854775808.0 && f < 9223372036854775808.0))
        return Convert("float64", std::to_string(f), "int64", "invalid syntax");
      dest = static_cast<std::int64_t>(f);
      return {};
    }
    case SQLITE_NULL: return NullInto("int64");
    default: {
      // Copied so that c_str is NUL-terminated for strtoll.
      std::string text(TextOf(st, i));
      // strtoll sets errno only on overflow, so a stale value must be cleared.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(text.c_str(), &end, 10);
      // "42" gives 42. "42x" fails because end stops short. " 42" fails on the leading space,
      // which strtoll would skip. "99999999999999999999" sets ERANGE and fails as out of range.
      if (text.empty() || end != text.c_str() + text.size() || errno != 0 || std::isspace(static_cast<unsigned char>(text[0])))
        return Convert(sqlite3_column_type(st, i) == SQLITE_TEXT ? "string" : "[]uint8", text, "int64",
                       errno == ERANGE ? "value out of range" : "invalid syntax");
      dest = v;
      return {};
    }
  }
}

Error ScanOne(sqlite3_stmt* st, int i, double& dest) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
    // SQLite converts an integer column to double itself.
    case SQLITE_FLOAT: dest = sqlite3_column_double(st, i); return {};
    case SQLITE_NULL: return NullInto("float64");
    default: {
      std::string text(TextOf(st, i));
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
        return Convert("string", text, "float64", "invalid syntax");
      dest = v;
      return {};
    }
  }
}

Error ScanOne(sqlite3_stmt* st, int i, bool& dest) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: {
      std::int64_t v = sqlite3_column_int64(st, i);
      // Only 0 and 1 pass, so 2 fails. A float column goes to the text branch, where "1.0" matches
      // no spelling and fails.
      if (v != 0 && v != 1) return Errorf("sql/driver: couldn't convert %d into type bool", v);
      dest = v == 1;
      return {};
    }
    case SQLITE_NULL: return NullInto("bool");
    default: {
      std::string_view t = TextOf(st, i);
      if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") dest = true;
      else if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") dest = false;
      else return Errorf("sql/driver: couldn't convert %q into type bool", t);
      return {};
    }
  }
}

Error ScanOne(sqlite3_stmt* st, int i, std::string& dest) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: return NullInto("string");
    case SQLITE_BLOB: {
      std::string_view b = BlobOf(st, i);
      // A zero-length blob has a null pointer and no bytes, so it becomes an empty string. Only a
      // null pointer with bytes asks SQLite for an error.
      if (!b.data() && sqlite3_column_bytes(st, i) > 0)
        if (Error err = MissingBytes(st)) return err;
      dest.assign(b);
      return {};
    }
    // Integer and float columns arrive here as SQLite's text form, so 7 becomes "7".
    default: {
      std::string_view t = TextOf(st, i);
      if (!t.data())
        if (Error err = MissingBytes(st)) return err;
      dest.assign(t);
      return {};
    }
  }
}

Error ScanOne(sqlite3_stmt* st, int i, RawBytes& dest) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: dest.data = {}; return {};
    // A view into SQLite's memory, valid only until the cursor moves or closes.
    case SQLITE_BLOB: dest.data = BlobOf(st, i); return {};
    default: {
      std::string_view t = TextOf(st, i);
      if (!t.data())
        if (Error err = MissingBytes(st)) return err;
      dest.data = t;
      return {};
    }
  }
}

Error ScanOne(sqlite3_stmt* st, int i, Value& dest) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: dest = Value::Int(sqlite3_column_int64(st, i)); return {};
    case SQLITE_FLOAT: dest = Value::Float(sqlite3_column_double(st, i)); return {};
    case SQLITE_NULL: dest = Value(); return {};
    case SQLITE_BLOB: {
      std::string_view b = BlobOf(st, i);
      if (!b.data() && sqlite3_column_bytes(st, i) > 0)
        if (Error err = MissingBytes(st)) return err;
      // Text and blob bytes are copied, so the Value outlives the cursor.
      dest = Value::Bytes(std::string(b));
      return {};
    }
    default: {
      std::string_view t = TextOf(st, i);
      if (!t.data())
        if (Error err = MissingBytes(st)) return err;
      dest = Value::Text(std::string(t));
      return {};
    }
  }
}

}  // namespace detail
}  // namespace quernhold::internal::sqlite
