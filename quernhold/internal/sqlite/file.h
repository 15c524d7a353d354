// File: one SQLite file opened for one engine, and the only way an engine
// touches its data. One writer behind a single write slot, a pool of reader
// connections behind read slots, each connection with its own cache of
// prepared statements. The file runs in WAL mode, so readers read while the
// writer writes. Each read and write may ask for the functions its
// statements run with (Functions, conn.h; Any by default): a read takes an
// idle reader that has them when one is idle, and the connection it gets is
// given them before the read or the transaction begins. The writer is one of
// two connections, one for each set of functions, made as first needed: a
// write asking for SQLite's own takes the first, one asking for the bounded
// ones the second, and one asking for neither the one used last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/internal/sqlite/group.h"
#include "quernhold/internal/sqlite/reader_slots.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/scripts.h"
#include "quernhold/internal/sqlite/tx.h"
#include "quernhold/base/sync.h"

namespace quernhold::internal::sqlite {

class Pool;
class PreparedConn;

// How Open builds a File; a zero field means the default.
struct Config {
  std::int64_t Readers = 0;      // reader connections and reads at once; above 0
  std::int64_t PageSize = 0;     // 0, or a power of two from 512 to 65536 (new files)
  std::int64_t WriterCache = 0;  // bytes of the writer's page cache; 0: 1 MiB
  std::int64_t Statements = 0;   // prepared statements kept per connection; 0: 32
  std::int64_t MaxLength = 0;    // SQLite's length limit on every connection; 0: SQLite's
  ConnectedHook Connected;       // run on every new connection
  std::function<void(std::string_view)> Waited;  // a grouped write waited Patience
  Duration GroupHold{0};         // time limit of a group commit; 0: 10 s
  Duration Patience{0};          // wait before Waited is called; 0: 10 s
};
// %+v: the field names with their values.
void FormatValue(std::string& out, const Config& c, const FmtSpec& spec);
inline std::string_view GoTypeName(const Config&) { return "sqlite.Config"; }

// A "file:" URI: the absolute path escaped as a URI path (a further "//" in
// front when it begins with "//"), then the arguments in key order: each
// pragma as `_pragma`, `_txlock` unless empty, and `mode`.
std::string ConnectionURL(std::string_view abs_path, const std::vector<std::string>& pragmas, std::string_view txlock,
                          std::string_view mode);
// The "file:" URIs of the writer and of each reader of a file.
std::string WriterURL(std::string_view abs_path, const Config& c);
std::string ReaderURL(std::string_view abs_path, const Config& c);

// The sentinels of migrations.
inline const Error ErrMigrationsMismatch = Sentinel(Error::New("migrations that do not match the file"));
inline const Error ErrMigrationsNotApplied = Sentinel(Error::New("migrations the file has not applied"));
// A write asked for on a thread that holds the file's writer already: it
// would wait for itself for ever.
inline const Error ErrWriterHeld = Sentinel(Error::New("SQLite writer held by this thread"));

class File {
 public:
  // Opens (creating when missing) the file at path: its writer connection in
  // WAL mode, and its reader pool. ctx bounds the opening only.
  static Result<std::unique_ptr<File>> Open(const Context& ctx, std::string_view path, Config config);

  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes what Close has not.
  ~File();

  // Closes the idle readers, the reader pool, the writer connection and the
  // writer pool, joining their failures. No read or write may be running; on
  // a thread that holds the writer it fails at once with ErrWriterHeld.
  Error Close();

  // Whether the calling thread holds this file's writer now: it is inside the
  // function of an Update, UpdatePrepared or migration, or leads a group
  // commit. Kept per thread and per file, so a thread inside A's transaction
  // and then B's holds both. Every write asked for on such a thread (Update,
  // UpdatePrepared, UpdateGrouped, migrations) fails at once with
  // "%w: ..." around ErrWriterHeld instead of waiting for itself; engines
  // ask first to refuse such a call in their own words.
  bool WriterHeldByThisThread() const noexcept;

  // The absolute path of the file.
  const std::string& Path() const noexcept { return path_; }

  // Reads. Each takes a read slot (or returns ctx's error) and the idle
  // reader connection returned last, among those with the functions asked
  // for when any is idle.
  // A read transaction ("BEGIN DEFERRED"): one snapshot for the function.
  Error View(const Context& ctx, FunctionRef<Error(Tx&)> fn, Functions want = Functions::Any);
  // The same transaction; queries go through the connection's cache.
  Error ViewPrepared(const Context& ctx, FunctionRef<Error(Reader&)> fn, Functions want = Functions::Any);
  // No transaction: each query its own snapshot, through the cache.
  Error Lookup(const Context& ctx, FunctionRef<Error(Reader&)> fn, Functions want = Functions::Any);

  // Writes, one at a time on the writer connection ("BEGIN IMMEDIATE"). The
  // function's failure rolls back.
  Error Update(const Context& ctx, FunctionRef<Error(Tx&)> fn, Functions want = Functions::Any);
  // The same transaction; statements go through the writer's cache.
  Error UpdatePrepared(const Context& ctx, FunctionRef<Error(Writer&)> fn, Functions want = Functions::Any);

  // One single write, committed in a group with the writes of other threads:
  // many writes share one transaction, each in a savepoint of its own. The
  // write runs on whichever thread leads the group, and its statements run
  // without ctx's cancellation or deadline (see UntilDeadline). bytes is its
  // weight against the size bound of a group; label is what Config::Waited
  // reports. The outcome: success once committed; the write's own error (only
  // its savepoint rolled back); ctx's error when it ended before the write
  // was taken into a group; "rolled back with its group: %w" when the group
  // failed before all its writes ran; ErrCommitOutcomeUnknown joined with the
  // cause when the commit failed after they all ran. A write function that
  // throws fails its write and the exception is rethrown here. A group holds
  // writes that ask for one set of functions, or for none (group.cc).
  Error UpdateGroupedAs(const Context& ctx, std::string_view label, std::int64_t bytes,
                        FunctionRef<Error(Writer&)> write, Functions want = Functions::Any);
  Error UpdateGrouped(const Context& ctx, std::int64_t bytes, FunctionRef<Error(Writer&)> write,
                      Functions want = Functions::Any) {
    return UpdateGroupedAs(ctx, {}, bytes, write, want);
  }

  // Migrations under an application id: claim a fresh file and apply the
  // scripts it has not applied, checking those it has. Scripts run with
  // SQLite's own functions.
  Error Migrate(const Context& ctx, std::int64_t app_id, const Scripts& scripts);
  // Sets the id on a fresh file with no scripts, or checks it.
  Error Claim(const Context& ctx, std::int64_t app_id);
  // One engine's scripts inside another engine's file, with a history table
  // of its own ("_quernhold_" + engine + "_migrations").
  Error MigrateHosted(const Context& ctx, std::string_view engine, const Scripts& scripts);
  // Checks, without writing, that the file carries exactly these scripts.
  Error Verify(const Context& ctx, std::int64_t app_id, const Scripts& scripts);

  // For tests and measurements: reader connections made so far (idle or in
  // use), and whether the writer connection used last is pinned now.
  std::size_t reader_connections() const;
  bool writer_pinned() const noexcept;

 private:
  friend class FileTestPeer;
  friend class Group;
  friend class GroupTestPeer;
  File() = default;

  // The write slot and writer connection: fn runs holding both; it answers
  // whether the connection may be kept, and its error.
  using WriteFn = FunctionRef<std::pair<bool, Error>(PreparedConn&)>;
  Error update(const Context& ctx, WriteFn fn, Functions want);
  Error closeAll();
  // The refusal of a write asked for while this thread holds the writer.
  Error refuseHeld(std::string_view what) const;
  // The same for a holder of the write slot: the writer connection with the
  // functions asked for ((re)connected), fn run on it, and the connection
  // dropped when it may not serve again.
  Error holding(const Context& ctx, WriteFn fn, Functions want);
  using ReadFn = FunctionRef<std::pair<bool, Error>(PreparedConn&)>;
  Error withReader(const Context& ctx, ReadFn fn, Functions want);
  // For the write slot's holder: the writer connection for `want`, connected.
  Result<PreparedConn*> writerFor(const Context& ctx, Functions want);
  // Foreign keys off, the work in one write transaction, foreign keys on.
  std::pair<bool, Error> migrateOn(const Context& ctx, PreparedConn& w, FunctionRef<Error(Tx&)> work);

  std::string path_;
  std::unique_ptr<Pool> writer_;
  // The writer connections, pinned or not: [0] has SQLite's own functions
  // until a transaction gives it the bounded ones (it then takes [1]'s
  // place), [1] has the bounded ones. Only the write slot's holder touches
  // them, and last_writer_, the one used last.
  std::unique_ptr<PreparedConn> writers_[2];
  int last_writer_ = 0;
  Semaphore write_slots_{1};
  // A group commit's leader holds write_slots_ and uses the writers, with
  // hold_, patience_ and waited_ (group.cc).
  std::unique_ptr<Pool> reader_;
  // The read slots, each with its reader connection: a stack of the idle
  // ones, the last returned on top.
  std::unique_ptr<ReaderSlots> read_slots_;
  std::atomic<std::size_t> reader_count_{0};  // reader connections made so far
  std::int64_t statements_ = 32;
  Duration hold_{};
  Duration patience_{};
  std::function<void(std::string_view)> waited_;
  std::unique_ptr<Group> writes_;  // the grouped writes' queue and leader
  bool closed_ = false;
};

// A statement inside a transaction's function ended the transaction.
inline const Error ErrTransactionEnded = Sentinel(Error::New("a statement ended the transaction inside its function"));

// Runs fn in a transaction on conn begun under ctx: rolled back when fn
// fails, committed otherwise. Answers whether conn may be used again, and the
// error ("begin SQLite transaction: %w", the function's own, "commit SQLite
// transaction: %w", or the function's joined with "rollback SQLite
// transaction: %w"). When fn returned no error but one of its statements
// ended the transaction itself, the error is "%w: %w" with
// ErrCommitOutcomeUnknown and ErrTransactionEnded: what fn wrote may be stored.
std::pair<bool, Error> TransactReusable(const Context& ctx, Conn& conn, FunctionRef<Error(Tx&)> fn);

}  // namespace quernhold::internal::sqlite
