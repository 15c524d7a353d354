// The driver: SQLite connections and their errors, as a thin RAII layer over
// SQLite's C interface. A connection belongs to one thread at a time; every
// operation on it runs under a context whose end interrupts the statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/authorizer.h"
#include "quernhold/internal/sqlite/heap.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quernhold::internal::sqlite {

// SQLite's own failure: its extended result code and message. Tested with
// Code or IsInterrupt; its text is SQLite's message and the code.
struct SqliteError {
  int code = 0;  // extended result code
  std::string message;
};

// SQLite's extended result code of the first SQLite failure in err, 0 when
// err holds none.
int Code(const Error& err) noexcept;
// Whether err holds a SQLite failure whose primary code is `primary`.
bool HasPrimaryCode(const Error& err, int primary) noexcept;
// Whether err holds SQLite's interrupt (a statement stopped by its context).
bool IsInterrupt(const Error& err) noexcept;

// Errors of the connection layer, tested by identity.
inline const Error ErrNoRows = Sentinel(Error::New("sql: no rows in result set"));
inline const Error ErrBadConn = Sentinel(Error::New("driver: bad connection"));
inline const Error ErrConnDone = Sentinel(Error::New("sql: connection is already closed"));
inline const Error ErrTxDone = Sentinel(Error::New("sql: transaction has already been committed or rolled back"));
inline const Error ErrDBClosed = Sentinel(Error::New("sql: database is closed"));
// The refusal of a statement of more SELECT and VALUES clauses than
// kSelects (limits.h), which also holds the SqliteError SQLite's own limits
// give.
inline const Error ErrTooManySelects = Sentinel(Error::New("too many SELECT and VALUES clauses in one statement"));
// The refusal of a statement that SQLite would prepare deeper than the
// stack of the thread that runs it holds (heap.h), which also holds a
// SqliteError with SQLITE_ERROR.
inline const Error ErrNestedTooDeep = Sentinel(Error::New(
    "the statement nests too deep for the stack of the thread that runs it: SQLite recurses once for each view read "
    "through another and each trigger or foreign-key action that fires another"));

// ended: for an operation that ran under ctx, an interrupt that came from the
// end of ctx is reported as "%w: %w" (the context's error, then SQLite's),
// matching both; any other error is returned unchanged.
Error Ended(const Context& ctx, Error err);

// The outcome of a statement that changes rows. Both are 0 when the
// statement changed no row.
struct ExecResult {
  std::int64_t last_insert_id = 0;
  std::int64_t rows_affected = 0;
};

// Run on every new raw connection (extensions, functions, limits); its
// failure fails the connection. It runs last and must leave the handlers the
// connection set in place: its progress and busy handlers, which watch the
// statement's context, and its authorizer, which checks callers' statements.
using ConnectedHook = std::function<Error(sqlite3*)>;

// What opens the connections of one pool.
struct Connector {
  std::string name;   // a file name or a "file:" URI with arguments
  std::string begin;  // the BEGIN statement of its transactions
  std::int64_t max_length = 0;
  ConnectedHook connected;
};

// The BEGIN statement a file name's `_txlock` argument asks for.
Result<std::string> BeginOf(std::string_view name);

// The values of one key in a URI query, in the order written; parse errors
// as a URL query parser reports them.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

class Stmt;

// The functions a connection's statements run with. A connection opens with
// SQLite's own (Own: its json_set, json_insert and json_patch held to the
// bounds of limits.h, functions_json.h) and takes on the costly ones
// replaced by ones that stop with their statement (Bounded: functions.h)
// before it prepares a statement whose policy asks for them; it keeps them
// until it closes, as SQLite gives a replaced function back to no
// connection. A
// connection is asked for with one set (Any: whichever it has): one that
// has the replacements gets SQLite's own back by being opened anew.
enum class Functions : std::uint8_t { Any, Own, Bounded };

// One open SQLite connection. Not movable: SQLite's callbacks point at it.
class Conn {
 public:
  // Opens a connection as the connector says (flags, pragmas, length limit,
  // set-up hook), with FTS3's switch for tokenizers given by address off,
  // the bounds of limits.h on how deep a statement takes SQLite (json_set
  // and json_insert held to their paths' steps, json_patch to its bound of
  // work), and SQLite's own LIKE, GLOB, instr, replace and trim functions.
  // Fails at once when ctx has ended.
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const Connector& connector);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Closes the connection (its statements must be closed already).
  Error Close();

  sqlite3* raw() const noexcept { return db_; }
  // Whether the context of the operation running on the connection has
  // ended: what its progress handler, and the work of a long function
  // call, stop at.
  bool Interrupted() const noexcept { return current_->Done(); }
  const std::string& begin_statement() const noexcept { return begin_; }

  // Whether the connection has taken on the costly functions that stop with
  // their statement (functions.h) in place of SQLite's own.
  bool bounded() const noexcept { return bounded_; }
  // Takes them on, once: every statement of the connection is then prepared
  // anew as it next runs. Fails, changing nothing, while a statement of the
  // connection runs. Preparing a statement under a policy that asks for them
  // takes them on first.
  Error Bound();

  // Prepares exactly one statement of text under ctx. A text of more
  // SELECTs than kSelects fails as SQLite's own limits do.
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, std::string_view text);
  // The same, each action checked by an authorizer, which the statement
  // keeps for the times SQLite prepares it anew. A refused action fails with
  // SQLite's SQLITE_AUTH and the authorizer's reason as the message.
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, std::string_view text,
                                        const std::shared_ptr<const Authorizer>& authorizer);
  // Runs every statement of text, without arguments, under ctx.
  Result<ExecResult> ExecScript(const Context& ctx, std::string_view text);

  // Transactions: BEGIN under ctx (the connector's statement; once ctx has
  // ended, its error joined with the interruption); COMMIT, never
  // interrupted, rolling back when it fails inside the transaction; ROLLBACK
  // under a context that never ends.
  Error Begin(const Context& ctx);
  Error Commit();
  Error Rollback();
  // Whether a transaction is open (SQLite is not in autocommit mode).
  bool InTransaction() const noexcept;

  // The outcome of the last statement that ran on this connection.
  ExecResult ResultOf() const noexcept;
  // SQLite's error for a result code, with this connection's message (out
  // of memory for the thread's stack: ErrNestedTooDeep).
  Error ErrorOf(int rc) const;

  // Puts ctx in place as the connection's current context for its lifetime,
  // and the authorizer that checks what SQLite prepares meanwhile (none for
  // the access layer's own statements), then puts the previous ones back.
  // ctx and the authorizer must outlive the scope.
  class Scope {
   public:
    Scope(Conn& c, const Context& ctx, const Authorizer* authorizer = nullptr) noexcept
        : c_(c), prev_(c.current_), prev_authorizer_(c.authorizer_) {
      ForgetStackRefusal();
      c.current_ = &ctx;
      c.authorizer_ = authorizer;
      if (authorizer) c.refusal_.clear();
    }
    ~Scope() {
      c_.current_ = prev_;
      c_.authorizer_ = prev_authorizer_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Conn& c_;
    const Context* prev_;
    const Authorizer* prev_authorizer_;
  };

 private:
  Conn(sqlite3* db, std::string begin) noexcept;
  static int OnProgress(void* self) noexcept;
  static int OnBusy(void* self, int count) noexcept;
  static int OnAuthorize(void* self, int code, const char* arg1, const char* arg2, const char* database,
                         const char* inside) noexcept;
  Result<std::unique_ptr<Stmt>> prepare(const Context& ctx, std::string_view text,
                                        std::shared_ptr<const Authorizer> authorizer);

  sqlite3* db_;
  std::string begin_;
  const Context* current_;
  int busy_timeout_ms_ = 0;
  bool bounded_ = false;
  // The authorizer of the statement being prepared or stepped, and the
  // first reason it gave to refuse an action since then.
  const Authorizer* authorizer_ = nullptr;
  std::string refusal_;
};

// The interrupt error reported for a statement whose context ended before it
// started.
Error InterruptError();
// The refusal of a statement that may write where Checks ask for a read:
// SQLite's SQLITE_READONLY, "the statement is not read-only".
Error NotReadOnlyError();

}  // namespace quernhold::internal::sqlite
