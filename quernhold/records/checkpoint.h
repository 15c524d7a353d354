// records.db's checkpoints, kept out of the commits that hold the append
// lock. SQLite's automatic checkpoint runs inside whichever commit takes the
// log past 1000 pages: a seal's publish as often as not, while appends wait
// for it. Here every connection only reports the log's length after each
// commit; a background run (asked for once the log holds kWantedFrames) and
// the maintenance pass (around each transaction it publishes) copy the log
// into the database through a reader connection, beside the writer and
// outside every lock. A commit checkpoints by itself only past kForcedFrames,
// so the log stays bounded when no background work runs (a manual store) or
// it falls behind: at most kForcedFrames pages and one transaction's.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/file.h"

struct sqlite3;

namespace quernhold::records::detail {

class Checkpoints {
 public:
  // Log pages (1 KiB each) that ask for a checkpoint, and that force one
  // inside the commit that reaches them.
  static constexpr int kWantedFrames = 1000;
  static constexpr int kForcedFrames = 4096;

  // Replaces the connection's automatic checkpoint: for Config::Connected.
  Error Install(sqlite3* db);
  // What asks for a background run soon; never waits.
  void SetSoon(std::function<void()> soon);
  // A passive checkpoint through a reader of file when the log holds at
  // least kWantedFrames, or when forced; "records: checkpoint: %w".
  Error Run(const Context& ctx, internal::sqlite::File& file, bool forced = false);
  // The log's length in pages after the last commit, until a checkpoint
  // copies all of it.
  int frames() const noexcept { return frames_.load(std::memory_order_relaxed); }
  // Checkpoints run inside a commit because the log passed kForcedFrames.
  std::uint64_t forced() const noexcept { return forced_.load(std::memory_order_relaxed); }

 private:
  static int Committed(void* self, sqlite3* db, const char* name, int frames);
  std::atomic<int> frames_{0};
  std::atomic<std::uint64_t> forced_{0};
  std::mutex mu_;
  std::function<void()> soon_;  // under mu_
};

}  // namespace quernhold::records::detail
