/*
 * Implements the engine lifecycle. Open checks that a file lies inside its claimed folder, claims
 * the name, opens the SQLite file and migrates it. Every failure after the claim goes through
 * Abandon, which closes the file and releases the claim only while the stage is still kOpening.
 * Attach moves the stage to kAttached, so a later Abandon or the destructor leaves the file and
 * claim alone. Close shuts the gate, waits for admitted calls to drain, then runs the final work
 * and the file close exactly once and stores their outcome for every caller.
 */
#include "quernhold/internal/engine/lifecycle.h"

#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/sqlite/copy.h"
#include "quernhold/store_errors.h"

namespace quernhold::internal::engine {

// label_ is read in closed_err_'s initializer, which works because label_ is declared, and so
// initialized, before closed_err_. It falls back to engine_, which is set earlier still.
Lifecycle::Lifecycle(Store& runtime, std::string engine, std::string label, std::span<const LogAttr> attrs,
                     Error closed)
    : runtime_(&runtime),
      engine_(std::move(engine)),
      label_(label.empty() ? engine_ : std::move(label)),
      log_(runtime.Logger().With(LogAttr("engine", engine_)).WithAttrs(attrs)),
      closed_err_(closed ? std::move(closed) : Errorf("%s: %w", label_, ErrStoreClosed)) {}

Result<std::unique_ptr<Lifecycle>> Lifecycle::Open(const Context& ctx, Store& runtime, FileSpec spec) {
  // The check runs before Claim, so a refusal leaves nothing to give back. Appending "/" to the
  // cleaned folder keeps a sibling such as "blobsx/a.db" from passing as a file inside "blobs".
  if (!spec.file.empty()) {
    const std::string folder = files::Clean(spec.claim);
    const std::string file = files::Clean(spec.file);
    if (!spec.claim.ends_with('/') || !file.starts_with(folder + "/"))
      return Fail(Errorf("%w: %s: the file %q lies outside the claimed folder %q", ErrInvalidRequest, spec.engine,
                         spec.file, spec.claim));
  }
  auto claim = runtime.Claim(spec.claim);
  if (!claim) return Fail(claim.error());
  std::unique_ptr<Lifecycle> life(
      new Lifecycle(runtime, spec.engine, std::move(spec.label), spec.log_attrs, std::move(spec.closed)));
  // The release is stored before anything else can fail, so every later Abandon gives the name
  // back.
  life->release_ = std::move(claim->release);
  // A file inside a claimed folder lies below its path; a claimed file is it.
  life->file_name_ = spec.file.empty() ? files::Clean(spec.claim) : files::Clean(spec.file);
  const std::string path = spec.file.empty() ? claim->path : files::Join(runtime.Held(), life->file_name_);

  // From here on, every failure returns through Abandon, which closes whatever is open and
  // releases the claim.
  if (spec.before_open)
    if (Error err = spec.before_open(path)) return Fail(life->Abandon(std::move(err)));
  auto file = sqlite::File::Open(ctx, path, std::move(spec.config));
  if (!file) return Fail(life->Abandon(Errorf("%s: open: %w", life->label_, file.error())));
  life->owned_ = std::move(*file);
  life->file_ = life->owned_.get();
  // A custom migrate replaces the scripts entirely, and its error is returned without the
  // "migrate:" prefix.
  if (spec.migrate) {
    if (Error err = spec.migrate(ctx, *life->file_)) return Fail(life->Abandon(std::move(err)));
    return life;
  }
  Error migrated = spec.migrations ? life->file_->Migrate(ctx, spec.app_id, *spec.migrations)
                                   : life->file_->Claim(ctx, spec.app_id);
  if (migrated) return Fail(life->Abandon(Errorf("%s: migrate: %w", life->label_, migrated)));
  return life;
}

// owned_ stays null, so hosted() is true and neither Abandon nor Close closes the host's file.
// Nothing is claimed, so release_ stays empty.
Result<std::unique_ptr<Lifecycle>> Lifecycle::OpenHosted(const Context& ctx, Store& runtime, std::string engine,
                                                         sqlite::File& host, const sqlite::Scripts& migrations) {
  if (Error err = host.MigrateHosted(ctx, engine, migrations)) return Fail(err);
  std::unique_ptr<Lifecycle> life(new Lifecycle(runtime, std::move(engine)));
  life->file_ = &host;
  return life;
}

Lifecycle::~Lifecycle() {
  // Dropped before Attach: an engine whose opening failed. Nobody is left to
  // hear of a failed close, which Abandon would have reported.
  if (stage_.load(std::memory_order_acquire) == Stage::kOpening) (void)Abandon({});
}

// The compare-exchange makes the rollback happen at most once, and only before Attach. A second
// Abandon, or one after Attach, returns cause untouched. The file closes before the claim is
// released.
Error Lifecycle::Abandon(Error cause) {
  Stage opening = Stage::kOpening;
  if (!stage_.compare_exchange_strong(opening, Stage::kAbandoned)) return cause;
  if (owned_) cause = Join({std::move(cause), owned_->Close()});
  if (release_) release_();
  return cause;
}

Error Lifecycle::Attach(std::shared_ptr<Engine> engine) {
  // The stage is still kOpening here, so Abandon rolls the open back. kAttached is stored only
  // after the store has accepted the engine.
  if (Error err = runtime_->Attach(std::move(engine))) return Abandon(std::move(err));
  stage_.store(Stage::kAttached, std::memory_order_release);
  if (hosted()) log_.Info("opened in a database");
  else log_.Info("opened", LogAttr("path", runtime_->Shown(file_->Path())));
  return {};
}

Error Lifecycle::Close(const Context& ctx, FunctionRef<Error(const Context&)> final_work) {
  return Close(ctx, final_work, [] { return std::vector<LogAttr>(); });
}

Error Lifecycle::Close(const Context& ctx, FunctionRef<Error(const Context&)> final_work,
                       FunctionRef<std::vector<LogAttr>()> closed_attrs) {
  // Inside the engine's own transaction the admitted calls never drain: the
  // caller is one of them.
  if (file_ != nullptr && file_->WriterHeldByThisThread())
    return Errorf("%w: %s: Close inside the engine's own transaction would wait for that transaction to end",
                  ErrInvalidRequest, label_);
  // The gate closes first so no new call is admitted. If ctx ends before the drain, Close returns
  // before closing_, so a later Close waits again.
  auto gate = gate_.Close();
  if (Error err = gate.drained->Wait(ctx)) return err;
  // Concurrent and later Closes all return the same close_err_. The final work runs without ctx's
  // cancellation so flushes are not cut short. closed_ is set only after close_err_ is written.
  std::call_once(closing_, [&] {
    Error err = final_work(WithoutCancel(ctx));
    if (owned_) err = Join({std::move(err), owned_->Close()});
    close_err_ = std::move(err);
    closed_.store(true, std::memory_order_release);
    const std::vector<LogAttr> attrs = closed_attrs();
    log_.LogAttrs(nullptr, LogLevel::Info, "closed", attrs);
  });
  return close_err_;
}

Result<std::vector<SnapshotFile>> Lifecycle::Snapshot(const Context& ctx, const std::string& dir) {
  // A hosted engine's tables are copied with its host's file.
  if (hosted()) return std::vector<SnapshotFile>{};
  if (closed()) return Fail(Errorf("snapshot %s: %w", label_, closed_err_));
  auto schema = sqlite::Copy(ctx, file_->Path(), files::Join(dir, file_name_));
  if (!schema) return Fail(Errorf("snapshot %s: %w", label_, schema.error()));
  return std::vector<SnapshotFile>{{file_name_, engine_, *schema, false}};
}

}  // namespace quernhold::internal::engine
