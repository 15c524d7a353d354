// A simulated power cut, for tests. A Layer watches one directory tree and
// keeps what its disk would hold if the power went now: the contents of each
// file as of its last sync, and each folder's entries as of the folder's last
// sync. Syncs reach it through the file helpers' sync hook and through the
// SQLite VFS shim (vfs.h); both then skip the real fsync. Writes, creates,
// renames and unlinks go to the real files as always.
//
// At the cut (a chosen sync, a chosen SQLite write, or Cut()), the layer
// notes what each file held in memory and what each folder listed; from
// then on every sync and SQLite write fails with EIO. Once the engines are
// closed, Restore rewrites the tree as it would be found after the power
// came back, or Revive as a killed process leaves it: everything written
// before the cut there to read, and on the disk no more than before; the
// layer then watches on, so that a later run starts from such a tree. A
// folder holds the entries of its last sync, and, per the plan, none, all
// or some of the changes made to them since (creates, renames and
// unlinks): a journalling file system may commit those before the folder's
// sync, in any order, but a rename whole. Each file holds its synced
// contents plus, per the plan, none, all, a prefix (in file order) or any
// subset of the pages written since. A synced file's contents and
// a synced folder's entries always survive.
//
// One layer at a time in a process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::internal::powerloss {

// What becomes of the pages written since a file's last sync.
enum class Tear {
  Drop,     // all lost
  Keep,     // all kept (the system wrote them back in time)
  Prefix,   // a random prefix kept, per file
  Scatter,  // a random subset kept, per file: pages reach the disk in any order
};

// What becomes of the changes to a folder's entries since its last sync.
// Changes that share a file or folder (the two names of a rename, a rename
// over another file) stand or fall together.
enum class Names {
  Synced,  // all undone
  Cut,     // all kept, whatever became of the files' data
  Any,     // each kept or undone at random
};

struct Plan {
  std::int64_t at_sync = 0;   // cut as the n-th sync (from 1) comes, before it; 0: never
  std::int64_t at_write = 0;  // cut as the n-th SQLite write comes, before it; 0: never
  std::int64_t at_event = 0;  // cut as the n-th sync or SQLite write comes, before it; 0: never
  // The n-th sync (from 1) fails with EIO and makes nothing durable, while
  // the power stays on; 0: none.
  std::int64_t fail_sync = 0;
  Tear tear = Tear::Drop;
  Names names = Names::Synced;
  std::uint64_t seed = 1;     // the tears' and the names' draws
};

// What Restore found.
struct Counts {
  std::int64_t files = 0;          // files put back
  std::int64_t unsynced_files = 0; // of which some pages were never synced
  std::int64_t torn_files = 0;     // of which a part of those pages was kept
  std::int64_t dropped_pages = 0;
  std::int64_t kept_pages = 0;
  std::int64_t changed_names = 0;  // folder entries changed since their folder's sync
  std::int64_t kept_names = 0;     // of which the change lasted
};

// A sync through the file helpers: its number among all syncs, and where
// in the code it came from (the same number for the same call path).
struct OwnSync {
  std::int64_t sync = 0;
  std::uint64_t site = 0;
};

// The page of the simulated disk: what a tear keeps or drops whole.
inline constexpr std::int64_t kPage = 4096;

class Layer {
 public:
  // Starts watching root (a folder that exists): everything beneath it
  // counts as synced. Fails when another layer is active.
  static Result<std::unique_ptr<Layer>> Start(const std::string& root, Plan plan);
  // Stops watching; the tree stays as it is.
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Cuts the power now (nothing when it is cut already).
  void Cut();
  bool cut() const;
  // Syncs and SQLite writes seen so far (those refused after the cut too).
  std::int64_t syncs() const;
  std::int64_t writes() const;
  // Syncs and writes together, in the order at_event counts them.
  std::int64_t events() const;
  // The syncs that came through the file helpers (the engines' own files
  // and folders, not SQLite's), in order.
  std::vector<OwnSync> own_syncs() const;
  // Syncs failed with the power on, as the plan asked.
  std::int64_t failed() const;

  // Rewrites the tree as found after the cut; cuts first when not cut yet.
  // Call it once nothing writes beneath root any more.
  Result<Counts> Restore();
  // Rewrites the tree as a process killed at the cut leaves it (cuts first
  // when not cut yet): every file with all it held, every folder with all
  // it listed, while the disk keeps only what was synced. The layer then
  // watches on with the power on under next, its counts of events begun
  // afresh. Call it once nothing writes beneath root any more. The counts
  // tell what was there unsynced.
  Result<Counts> Revive(Plan next);

  struct State;

 private:
  explicit Layer(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace quernhold::internal::powerloss
