// The layer's entry points for its own hooks (the files' sync hook and the
// VFS shim): each acts on the active layer, when there is one.
#pragma once

#include <cstdint>

namespace quernhold::internal::powerloss::detail {

// A file the active layer watches, as the VFS shim holds it: the layer it
// belongs to (a serial) and its node there.
struct Tracked {
  std::uint64_t layer = 0;  // 0: not watched
  std::int64_t node = -1;
};

// The file at path (absolute), when an active layer watches it.
Tracked Track(const char* path);
// A sync of a watched file: 0 or an errno (EIO after the cut). A file of a
// layer that has gone is synced for real by the caller: -1.
int SyncTracked(const Tracked& t);
// A sync of the folder holding the file at path (absolute): 0 or an errno;
// -1 when no active layer watches it.
int SyncFolderOf(const char* path);
// One SQLite write to a watched file is about to run: false when the power
// is cut (at this write or before).
bool Write(const Tracked& t);
// Whether the layer of t is active and cut.
bool CutFor(const Tracked& t);
// Whether an active layer watches path and is cut.
bool CutAt(const char* path);

}  // namespace quernhold::internal::powerloss::detail
