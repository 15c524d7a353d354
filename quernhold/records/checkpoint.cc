#include "quernhold/records/checkpoint.h"

#include <sqlite3.h>

#include "quernhold/internal/sqlite/row.h"

namespace quernhold::records::detail {

Error Checkpoints::Install(sqlite3* db) {
  sqlite3_wal_hook(db, &Checkpoints::Committed, this);
  return {};
}

void Checkpoints::SetSoon(std::function<void()> soon) {
  std::lock_guard lock(mu_);
  soon_ = std::move(soon);
}

int Checkpoints::Committed(void* self, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<Checkpoints*>(self);
  c->frames_.store(frames, std::memory_order_relaxed);
  if (frames >= kForcedFrames) {
    // The same passive checkpoint SQLite's automatic one runs; its failure
    // leaves the log for the next one and fails no commit.
    c->forced_.fetch_add(1, std::memory_order_relaxed);
    int log = 0, done = 0;
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &done) == SQLITE_OK && done >= log)
      c->frames_.store(0, std::memory_order_relaxed);
    return SQLITE_OK;
  }
  if (frames >= kWantedFrames) {
    std::lock_guard lock(c->mu_);
    if (c->soon_) c->soon_();
  }
  return SQLITE_OK;
}

Error Checkpoints::Run(const Context& ctx, internal::sqlite::File& file, bool forced) {
  const int seen = frames_.load(std::memory_order_relaxed);
  if (!forced && seen < kWantedFrames) return {};
  std::int64_t busy = 0, log = 0, done = 0;
  Error err = file.Lookup(ctx, [&](internal::sqlite::Reader& r) -> Error {
    return internal::sqlite::QueryRow(ctx, r, "pragma wal_checkpoint(passive)").Scan(busy, log, done);
  });
  if (err) return Errorf("records: checkpoint: %w", err);
  // Everything copied: nothing to ask for until the next commit says so.
  int expected = seen;
  if (busy == 0 && done >= log) frames_.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
  return {};
}

}  // namespace quernhold::records::detail
