// A stand-in for fsync, for tests that simulate a power cut: while a hook is
// set, every SyncFile (and so File::Sync, SyncPath and SyncDir) asks it
// first. No hook is set outside such tests, and then nothing changes.
#pragma once

namespace quernhold::internal::files {

// Called with the descriptor about to be synced. Returns -1 to let the real
// fsync run, 0 when the hook took the sync as done, or an errno the sync
// fails with.
using SyncHook = int (*)(int fd);

// Sets the hook (nullptr: none). The caller keeps every sync from running
// while it changes the hook.
void SetSyncHook(SyncHook hook) noexcept;

}  // namespace quernhold::internal::files
