// The lifecycle of an engine's SQLite file, written once for every engine.
//
// The engine author's contract:
//
//   Open:   auto life = Lifecycle::Open(ctx, runtime, {.engine = "kv", .claim = "kv.db",
//                                       .config = {...}, .app_id = kAppID, .migrations = &Migrations()});
//           claims the name, opens the File and migrates it under the application id.
//           Then the engine loads what it needs (a revision, an id block). When that
//           fails: `return Fail(life->Abandon(Errorf("kv: read the revision: %w", err)));`
//           which closes the file and gives the name back. Then it builds its object and
//           calls `life->Attach(engine)`: attached to the store and "opened" logged, or,
//           on failure, rolled back as by Abandon. A Lifecycle dropped before Attach rolls
//           back by itself; after Attach the name stays claimed while the store is open.
//   Hosted: OpenHosted runs the engine's scripts inside another engine's File (jobs in an
//           SQL database): it claims nothing, and never closes nor snapshots that file.
//   Calls:  every public call makes one Call (call.h) on its stack: it enters the gate
//           once, and through it reads the store's clock and reserves memory. Code that
//           runs inside the engine's own Tx or View is admitted already and uses
//           runtime() directly.
//   Close:  Engine::Close is `return life->Close(ctx, [&](const Context& c) { ... });`: the
//           gate closes, the admitted calls drain (or ctx ends: its error, and a later
//           Close waits again), then once: the engine's final work (flushes) under a
//           context without ctx's end, the file's close, "closed" logged (with the
//           engine's attributes when it gives some). Every later
//           Close returns that same outcome. Close on a thread that holds the file's
//           writer (inside the engine's own Tx) fails at once with ErrInvalidRequest.
//   Snapshot: Snapshotter::Snapshot is `return life->Snapshot(ctx, dir);`: a compact copy
//           of the file under its name below dir (none for a hosted engine).
//
// Messages carry the engine's name: "<engine>: open: %w", "<engine>: migrate: %w",
// "snapshot <engine>: %w", and the gate's closed error "<engine>: %w" around
// ErrStoreClosed. The store's claim errors pass through unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/base/log.h"
#include "quernhold/engine.h"
#include "quernhold/internal/admission/gate.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/scripts.h"
#include "quernhold/store.h"

namespace quernhold::internal::engine {

// What an engine opens: its name, the name it claims in the store directory,
// and its file with the file's settings and migrations.
struct FileSpec {
  std::string engine;  // "kv": the log attribute `engine` and the messages' prefix
  std::string claim;   // the claimed name: "kv.db", or a folder "blobs/"
  std::string file;    // the file below the directory; empty: the claimed name
  sqlite::Config config;
  std::int64_t app_id = 0;
  // The engine's scripts; none: the application id alone is set or checked.
  const sqlite::Scripts* migrations = nullptr;

  // For an engine of several files (the SQL databases): the messages' prefix
  // ("sql \"orders\""; empty: the engine's name), attributes its logger
  // carries after "engine", and the gate's refusal once closed (empty:
  // "<prefix>: %w" around ErrStoreClosed).
  std::string label;
  std::vector<LogAttr> log_attrs;
  Error closed;
  // Run once the name is claimed and before the file opens, given the file's
  // path; its failure is returned as it is, with the claim given back.
  std::function<Error(const std::string& path)> before_open;
  // Brings the opened file up to date in place of the migration above; its
  // failure is returned as it is, with the file closed and the claim given back.
  std::function<Error(const Context& ctx, sqlite::File& file)> migrate;
};

class Lifecycle {
 public:
  // Claims, opens and migrates; on failure nothing stays claimed or open.
  static Result<std::unique_ptr<Lifecycle>> Open(const Context& ctx, Store& runtime, FileSpec spec);
  // The engine's scripts inside host as a hosted engine; the errors of the
  // migration come back unwrapped, for the engine to say where it opened.
  static Result<std::unique_ptr<Lifecycle>> OpenHosted(const Context& ctx, Store& runtime, std::string engine,
                                                       sqlite::File& host, const sqlite::Scripts& migrations);

  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  // Before Attach: rolls back as Abandon does. After: the file closes with
  // its own destructor when Close never ran.
  ~Lifecycle();

  // Attaches the engine to the store and logs "opened" ("opened in a
  // database" when hosted); on failure rolls back and returns the failure
  // joined with the rollback's.
  Error Attach(std::shared_ptr<Engine> engine);
  // Before Attach: closes the file, gives the name back and returns cause
  // joined with the close's failure. After Attach it returns cause alone.
  Error Abandon(Error cause);

  // The engine's Close; final_work runs once, before the file closes.
  Error Close(const Context& ctx, FunctionRef<Error(const Context&)> final_work);
  // The same, with closed_attrs giving the attributes of the "closed" line
  // once the final work has run and the file has closed (an engine's final
  // counts).
  Error Close(const Context& ctx, FunctionRef<Error(const Context&)> final_work,
              FunctionRef<std::vector<LogAttr>()> closed_attrs);
  // The engine's Snapshot.
  Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir);

  sqlite::File& file() const noexcept { return *file_; }
  const Logger& log() const noexcept { return log_; }
  admission::Gate& gate() noexcept { return gate_; }
  // "<engine>: %w" around ErrStoreClosed.
  const Error& closed_error() const noexcept { return closed_err_; }
  const std::string& engine() const noexcept { return engine_; }
  bool hosted() const noexcept { return owned_ == nullptr; }
  // Whether Close has finished its once-only work.
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // The store core. Use it only inside an admitted call (a Call that has
  // entered, or the engine's own Tx or View): once the engine has closed the
  // store may be gone.
  Store& runtime() const noexcept { return *runtime_; }

 private:
  Lifecycle(Store& runtime, std::string engine, std::string label = {}, std::span<const LogAttr> attrs = {},
            Error closed = {});

  enum class Stage { kOpening, kAttached, kAbandoned };

  Store* runtime_;
  const std::string engine_;
  const std::string label_;  // the messages' prefix
  const Logger log_;
  const Error closed_err_;
  std::unique_ptr<sqlite::File> owned_;  // none when hosted
  sqlite::File* file_ = nullptr;         // owned_ or the host's
  std::string file_name_;                // below the store directory
  std::function<void()> release_;        // gives the claimed name back
  std::atomic<Stage> stage_{Stage::kOpening};
  admission::Gate gate_;
  std::once_flag closing_;
  Error close_err_;  // written once inside closing_, read after it
  std::atomic<bool> closed_{false};
};

}  // namespace quernhold::internal::engine
