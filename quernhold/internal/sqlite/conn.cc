#include "quernhold/internal/sqlite/conn.h"

#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <thread>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/functions.h"
#include "quernhold/internal/sqlite/functions_json.h"
#include "quernhold/internal/sqlite/heap.h"
#include "quernhold/internal/sqlite/limits.h"
#include "quernhold/internal/sqlite/statement.h"

namespace quernhold::internal::sqlite {
namespace {

// The context of a connection between operations: it never ends.
const Context& Standing() {
  static const Context standing;
  return standing;
}

Error MakeSqliteError(int code, std::string message) {
  std::string text = Sprintf("%s (%d)", message, code);
  return Error::Typed(SqliteError{code, std::move(message)}, std::move(text));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one component of a URI query: "+" is a space, "%XX" a byte.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Errorf("invalid URL escape %q", bad));
      }
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A statement refused as SQLite refuses one past its limits (SQLITE_ERROR),
// for the reason `why`, with the message given.
Error Refusal(const Error& why, std::string message) {
  std::string shown = Sprintf("%s (%d)", message, SQLITE_ERROR);
  return Error::Typed(SqliteError{SQLITE_ERROR, std::move(message)}, std::move(shown), {why});
}

// A statement that would take SQLite deeper than the stack of the threads
// that run statements is sized for.
Error TooManySelects(std::string_view text) {
  if (SelectsPerStatement(text) <= kSelects) return {};
  return Refusal(ErrTooManySelects, Sprintf("%s (at most %d)", ErrTooManySelects.Text(), kSelects));
}

}  // namespace

int Code(const Error& err) noexcept {
  const SqliteError* e = As<SqliteError>(err);
  return e ? e->code : 0;
}

bool HasPrimaryCode(const Error& err, int primary) noexcept {
  const SqliteError* e = As<SqliteError>(err);
  return e && (e->code & 0xff) == primary;
}

bool IsInterrupt(const Error& err) noexcept { return HasPrimaryCode(err, SQLITE_INTERRUPT); }

Error InterruptError() { return MakeSqliteError(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT)); }

Error NotReadOnlyError() { return MakeSqliteError(SQLITE_READONLY, "the statement is not read-only"); }

Error Ended(const Context& ctx, Error err) {
  // Once only: a cursor's advance has reported the context's end already.
  if (err && ctx.Done() && IsInterrupt(err) && !Is(err, ctx.Err())) return Errorf("%w: %w", ctx.Err(), err);
  return err;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return Fail(Error::New("invalid semicolon separator in query"));
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value) return Fail(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

namespace {

// The arguments of a "file:" name; none for other names. A query that does
// not parse is an error.
Result<std::vector<std::pair<std::string, std::string>>> ArgumentsOf(std::string_view name) {
  if (!name.starts_with("file:")) return std::vector<std::pair<std::string, std::string>>{};
  std::size_t q = name.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : name.substr(q + 1);
  return ParseQuery(query);
}

}  // namespace

Result<std::string> BeginOf(std::string_view name) {
  auto args = ArgumentsOf(name);
  if (!args) return Fail(Errorf("sqlite: the arguments of %s: %w", name, args.error()));
  for (const auto& [key, value] : *args) {
    if (key != "_txlock") continue;
    if (value.empty() || value == "deferred") return std::string("BEGIN DEFERRED");
    if (value == "immediate") return std::string("BEGIN IMMEDIATE");
    if (value == "exclusive") return std::string("BEGIN EXCLUSIVE");
    return Fail(Errorf("sqlite: the transaction lock %q", value));
  }
  return std::string("BEGIN DEFERRED");
}

Conn::Conn(sqlite3* db, std::string begin) noexcept : db_(db), begin_(std::move(begin)), current_(&Standing()) {}

Conn::~Conn() {
  if (db_) sqlite3_close_v2(db_);
}

Error Conn::Close() {
  if (!db_) return ErrConnDone;
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = ErrorOf(rc);
    // Statements still open: let SQLite finish the close when they go.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return {};
}

namespace {
constexpr std::string_view kCaseSensitiveLike =
    "PRAGMA case_sensitive_like would give the connection SQLite's own LIKE, which no statement's bound stops; "
    "GLOB matches heeding case";
}  // namespace

int Conn::OnAuthorize(void* self, int code, const char* arg1, const char* arg2, const char* database,
                      const char* inside) noexcept {
  auto* c = static_cast<Conn*>(self);
  const Authorizer* a = c->authorizer_;
  // Setting case_sensitive_like registers SQLite's own LIKE on the
  // connection in place of the one that stops with its statement: refused
  // on every connection, a migration's or an admin's statement included.
  if (code == SQLITE_PRAGMA && arg1 != nullptr && arg2 != nullptr && sqlite3_stricmp(arg1, "case_sensitive_like") == 0) {
    if (!a || c->refusal_.empty()) c->refusal_ = std::string(kCaseSensitiveLike);
    return SQLITE_DENY;
  }
  if (!a || !a->decide) return SQLITE_OK;
  std::string reason;
  try {
    reason = a->decide(Action{code, arg1 ? arg1 : "", arg2 ? arg2 : "", database ? database : "", inside ? inside : ""});
  } catch (...) {
    reason = "the statement's check failed";
  }
  if (reason.empty()) return SQLITE_OK;
  if (c->refusal_.empty()) c->refusal_ = std::move(reason);
  return SQLITE_DENY;
}

int Conn::OnProgress(void* self) noexcept { return static_cast<Conn*>(self)->current_->Done() ? 1 : 0; }

// Waits for a lock like SQLite's own busy timeout, but gives up as soon as
// the current context ends.
int Conn::OnBusy(void* self, int count) noexcept {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  auto* c = static_cast<Conn*>(self);
  const Context& ctx = *c->current_;
  if (ctx.Done()) return 0;
  int delay, prior;
  constexpr int n = sizeof(kDelays) / sizeof(kDelays[0]);
  if (count < n) {
    delay = kDelays[count];
    prior = kTotals[count];
  } else {
    delay = kDelays[n - 1];
    prior = kTotals[n - 1] + delay * (count - (n - 1));
  }
  if (prior + delay > c->busy_timeout_ms_) {
    delay = c->busy_timeout_ms_ - prior;
    if (delay <= 0) return 0;
  }
  auto until = SteadyClock::now() + std::chrono::milliseconds(delay);
  if (ctx.CanEnd()) {
    if (ctx.WaitUntil(until)) return 0;
  } else {
    std::this_thread::sleep_until(until);
  }
  return 1;
}

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const Connector& connector) {
  if (ctx.Done()) return Fail(ctx.Err());
  // SQLite's allocator is wrapped for heap accounts before SQLite starts
  // (as the program starts, or here at the latest).
  (void)HeapAccountsCount();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_EXRESCODE |
                    SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(connector.name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db ? MakeSqliteError(rc, sqlite3_errmsg(db)) : MakeSqliteError(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(err);
  }
  std::unique_ptr<Conn> c(new Conn(db, connector.begin));
  sqlite3_extended_result_codes(db, 1);
  // FTS3 would take a tokenizer from a statement as a bare address, and
  // tell one's address: no statement may hand SQLite code to run.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) != SQLITE_OK)
    return Fail(Join({Errorf("sqlite: turn the FTS3 tokenizer switch off: %s", sqlite3_errmsg(db)), c->Close()}));
  sqlite3_progress_handler(db, 1000, &Conn::OnProgress, c.get());
  // Asks nothing of statements prepared without an authorizer in scope.
  sqlite3_set_authorizer(db, &Conn::OnAuthorize, c.get());

  if (auto args = ArgumentsOf(connector.name)) {
    std::string pragmas;
    for (const auto& [key, value] : *args)
      if (key == "_pragma") pragmas += "PRAGMA " + value + ";";
    if (!pragmas.empty()) {
      auto done = c->ExecScript(ctx, pragmas);
      if (!done) {
        Error err = Errorf("sqlite3: invalid _pragma: %w", done.error());
        return Fail(Join({err, c->Close()}));
      }
    }
  }
  // Replace SQLite's busy handler by one that also watches the context.
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      c->busy_timeout_ms_ = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (c->busy_timeout_ms_ > 0) sqlite3_busy_handler(db, &Conn::OnBusy, c.get());
  }
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, kExprDepth);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, kCompoundSelect);
  if (Error err = ReplaceJsonPatch(db)) return Fail(Join({err, c->Close()}));
  if (Error err = BoundJsonPaths(db)) return Fail(Join({err, c->Close()}));
  if (connector.max_length > 0) {
    std::int64_t limit = connector.max_length > INT_MAX ? INT_MAX : connector.max_length;
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(limit));
  }
  if (connector.connected) {
    Error err;
    try {
      err = connector.connected(db);
    } catch (...) {
      err = Error::New("sqlite: the connection set-up failed with an exception");
    }
    if (err) return Fail(Join({err, c->Close()}));
  }
  return c;
}

Error Conn::Bound() {
  if (bounded_) return {};
  // SQLite refuses the first replacement while a statement runs, changing
  // nothing; a later failure leaves some replaced, which statements of
  // SQLite's own set may run with (they give SQLite's results), and the
  // next call tries again before any statement that needs them all runs.
  if (Error err = ReplaceCostlyFunctions(db_, *this)) return err;
  bounded_ = true;
  return {};
}

Error Conn::ErrorOf(int rc) const {
  if ((rc & 0xFF) == SQLITE_NOMEM && TakeStackRefusal()) return Refusal(ErrNestedTooDeep, ErrNestedTooDeep.Text());
  // An action refused while a checked statement was prepared (SQLite may
  // then report SQLITE_AUTH, or SQLITE_SCHEMA): the authorizer's reason.
  // Without an authorizer only the refusal of case_sensitive_like is one.
  if (!refusal_.empty() && (authorizer_ || (rc & 0xFF) == SQLITE_AUTH)) return MakeSqliteError(SQLITE_AUTH, refusal_);
  const char* msg = nullptr;
  if (db_ && sqlite3_extended_errcode(db_) == rc) msg = sqlite3_errmsg(db_);
  if (!msg) msg = sqlite3_errstr(rc);
  return MakeSqliteError(rc, msg);
}

ExecResult Conn::ResultOf() const noexcept {
  std::int64_t changes = sqlite3_changes64(db_);
  if (changes == 0) return {};
  return {sqlite3_last_insert_rowid(db_), changes};
}

bool Conn::InTransaction() const noexcept { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<ExecResult> Conn::ExecScript(const Context& ctx, std::string_view text) {
  Scope scope(*this, ctx);
  if (ctx.Done()) return Fail(InterruptError());
  if (Error err = TooManySelects(text)) return Fail(err);
  std::string sql(text);
  const std::int64_t before = sqlite3_total_changes64(db_);
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(ErrorOf(rc));
  // A text that changed no row reports nothing, whatever an earlier
  // statement left in SQLite's counters.
  if (sqlite3_total_changes64(db_) == before) return ExecResult{};
  return ResultOf();
}

Error Conn::Begin(const Context& ctx) {
  auto r = ExecScript(ctx, begin_);
  return r ? Error() : Ended(ctx, r.error());
}

Error Conn::Commit() {
  auto r = ExecScript(Standing(), "COMMIT");
  if (r) return {};
  Error err = r.error();
  if (InTransaction()) return Join({err, Rollback()});
  return err;
}

Error Conn::Rollback() {
  // SQLite may have ended the transaction itself (after some errors): then
  // there is nothing left to roll back.
  if (!InTransaction()) return {};
  auto r = ExecScript(Standing(), "ROLLBACK");
  return r ? Error() : r.error();
}

namespace {

// Whether what follows a statement holds no further statement: only white
// space, semicolons and comments.
bool Blank(std::string_view s) {
  while (!s.empty()) {
    char c = s[0];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      s.remove_prefix(1);
    } else if (s.starts_with("--")) {
      std::size_t nl = s.find('\n');
      s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    } else if (s.starts_with("/*")) {
      std::size_t end = s.find("*/", 2);
      s = end == std::string_view::npos ? std::string_view() : s.substr(end + 2);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Stmt>> Conn::Prepare(const Context& ctx, std::string_view text) {
  return prepare(ctx, text, nullptr);
}

Result<std::unique_ptr<Stmt>> Conn::Prepare(const Context& ctx, std::string_view text,
                                            const std::shared_ptr<const Authorizer>& authorizer) {
  return prepare(ctx, text, authorizer);
}

Result<std::unique_ptr<Stmt>> Conn::prepare(const Context& ctx, std::string_view text,
                                            std::shared_ptr<const Authorizer> authorizer) {
  Scope scope(*this, ctx, authorizer.get());
  if (authorizer && authorizer->bounded)
    if (Error err = Bound()) return Fail(err);
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Fail(MakeSqliteError(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)));
  if (Error err = TooManySelects(text)) return Fail(err);
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), 0, &st, &tail);
  if (rc != SQLITE_OK) return Fail(ErrorOf(rc));
  if (!st) return Fail(Error::New("sqlite: the SQL holds no statement"));
  std::string_view rest = tail ? text.substr(static_cast<std::size_t>(tail - text.data())) : std::string_view();
  if (!Blank(rest)) {
    int frc = sqlite3_finalize(st);
    Error fin = frc == SQLITE_OK ? Error() : ErrorOf(frc);
    return Fail(Join({Error::New("sqlite: multiple statements in one call"), fin}));
  }
  return std::unique_ptr<Stmt>(new Stmt(*this, st, std::move(authorizer)));
}

}  // namespace quernhold::internal::sqlite
