// The shared state of one open database and the records of its calls
// (package use only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/budget.h"
#include "quernhold/internal/admission/slots.h"
#include "quernhold/internal/engine/call.h"
#include "quernhold/internal/engine/lifecycle.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/sqldb/sqldb.h"

namespace quernhold::sqldb::detail {

inline constexpr std::int64_t kAppID = 0x5153514C;  // "QSQL"
inline constexpr std::int64_t kWriteSlots = 2048;
inline constexpr std::int64_t kFirstHold = 64 * 1024;
inline constexpr std::int64_t kRowsBound = 64 * 1024 * 1024;

struct Tuning {
  ::quernhold::internal::sqlite::Config writer;
  Duration snapshot = std::chrono::seconds(5);
  bool apply_none = false;
};

// Grows parts, reservations from budget that cover capacity bytes, until
// they cover bytes: by doubling, the first at least `least`. None, or why
// the budget could not.
Error Cover(Store& budget, std::vector<Reservation>& parts, std::int64_t& capacity, std::int64_t bytes,
            std::int64_t least = 0);

// The memory one call holds from the store's budget while it builds its result.
struct Held {
  Store* runtime = nullptr;  // none without a budget or a reservation
  Store* budget = nullptr;   // the store whose budget the call may draw on; none without a budget
  std::vector<Reservation> parts;
  std::int64_t capacity = 0;
  // The rows' weight, which the bound limits, and the memory they take,
  // which the reservations cover.
  std::int64_t used = 0;
  std::int64_t bytes = 0;
  std::int64_t bound = 0;

  Held() = default;
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) noexcept = default;
  ~Held() { release(); }
  // Counts a row's weight against the bound, and the memory it takes
  // against the reservations.
  Error take(std::int64_t weight, std::int64_t bytes);
  Error fit();
  void release() noexcept;
};

// One statement to run.
struct Call {
  std::string_view query;
  std::span<const Arg> args;
  bool write = false;
  // Reads the result rows, when the statement has them.
  std::function<Error(::quernhold::internal::sqlite::Rows&, Held&)> rows;
  ExecResult result;
  std::int64_t bound = 0;
  bool snapshot = false;
  // What the statement is checked by as it is prepared: none means the
  // policy of every caller (CallerAuthorizer); the server's guards give a
  // stricter one.
  std::shared_ptr<const ::quernhold::internal::sqlite::Authorizer> authorizer;
};

// The policy every caller's statement runs under: no transaction or
// savepoint control, no ATTACH or DETACH, no temporary objects (by any
// name), of the pragmas only those that read, and no FTS3 tokenizer by
// address. A statement on the reader road must also be read-only.
const std::shared_ptr<const ::quernhold::internal::sqlite::Authorizer>& CallerAuthorizer();
// The checks of a call: its authorizer, or the caller policy. A statement
// kept prepared under an authorizer that bounds what is kept holds its
// bytes from budget (none: no budget) while it is kept.
::quernhold::internal::sqlite::Checks ChecksOf(const Call& call, bool read_only, Store* budget);
// The functions statements under policy run with: the bounded ones when it
// asks for them, else SQLite's own (none: the caller policy).
::quernhold::internal::sqlite::Functions FunctionsOf(
    const std::shared_ptr<const ::quernhold::internal::sqlite::Authorizer>& policy) noexcept;

// The arguments in the access layer's form; they borrow from the Args.
using Encoded = std::vector<::quernhold::internal::sqlite::Arg>;
// The memory a heap block of n bytes takes: the allocator's header and its
// rounding to 16 bytes included.
std::int64_t HeapBytes(std::size_t n) noexcept;
// "%w: argument %d: %w" with ErrInvalidRequest for the first refused value.
Result<Encoded> EncodeArguments(std::span<const Arg> args);
std::int64_t Weigh(std::span<const Arg> args) noexcept;

// Runs a call with rows through a reader: the query, then the call's rows
// function, then the close.
Error ReadFrom(const Context& ctx, Call& call, ::quernhold::internal::sqlite::Reader& reader,
               const ::quernhold::internal::sqlite::Checks& checks, const Encoded& args, Held& held);
// A call with rows reads through the writer; one without runs and keeps its result.
Error WriteTo(const Context& ctx, Call& call, ::quernhold::internal::sqlite::Writer& writer,
              const ::quernhold::internal::sqlite::Checks& checks, const Encoded& args, Held& held);

// The transaction that holds the writer: where Tx was called and since when.
struct Holder {
  std::string site;
  Time since;
};

struct State {
  std::string name;
  Tuning tuning;
  std::unique_ptr<::quernhold::internal::engine::Lifecycle> life;
  bool budgeted = false;
  ::quernhold::internal::admission::Slots writes{kWriteSlots};
  std::mutex holder_mu;
  std::optional<Holder> holder;  // guarded by holder_mu

  ::quernhold::internal::sqlite::File& file() const noexcept { return life->file(); }
  const Logger& log() const noexcept { return life->log(); }
  Store& runtime() const noexcept { return life->runtime(); }

  // The gate and one of the write slots. call leaves the gate on its own;
  // slot is given back before it when declared after it.
  Error AdmitWrite(const Context& ctx, ::quernhold::internal::engine::Call& call, ::quernhold::internal::admission::Slot& slot);
  // A write asked for on the thread that holds the writer (inside this
  // database's own Tx) would wait for itself: refused at once.
  Error RefuseInsideTx() const;
  // The access layer's report of a write that waited for the writer.
  void Waited(std::string_view label);
  // n bytes of the budget for a call with this bound; wait: in line, else at once.
  Result<Held> Hold(const Context& ctx, std::int64_t n, std::int64_t bound, bool wait);
  // The database's words for an outcome.
  Error Explain(Error err) const;
};

// The failures of the SQL database engine, sorted into the store's sentinels.
Error Explain(std::string_view name, Error err);
Result<ConstraintError> ConstraintOf(int extended_code, const Error& err);
// The table and the columns of a constraint message's detail.
std::pair<std::string, std::string> ColumnsOf(std::string_view detail);
bool MissingArgument(const Error& err);
// The snapshot error when err came from ctx's snapshot limit; else err.
Error HeldTooLong(const Context& ctx, Error err);

// A database name: "^[a-z0-9][a-z0-9_-]{0,63}$".
bool ValidName(std::string_view name) noexcept;
// The migrations directory of a tree: the root when it holds a script, else
// the one folder it holds, followed down. None: none.
struct Migrations {
  std::unique_ptr<Scripts> owned;
  const Scripts* scripts = nullptr;
};
Result<Migrations> FindMigrations(const Scripts* tree);
// Failures of migrating or verifying, explained.
Error MigrationError(std::string_view name, Error err);
// "%s (%s:%d)": the function, its file's base name and the line.
std::string Site(const std::source_location& at);
// Compares a declared schema with the file's.
Error Check(const Context& ctx, std::string_view name, ::quernhold::internal::sqlite::File& file, const Schema& schema);

}  // namespace quernhold::sqldb::detail
