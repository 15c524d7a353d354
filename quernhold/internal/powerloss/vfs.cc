/*
 * Wraps SQLite's default VFS so that a power-cut layer can see and steer SQLite's file I/O.
 * InstallVfs captures the default VFS once and registers the shim in its place. Each file SQLite
 * opens through the shim is a ShimFile, with the real VFS's file right behind it and the layer and
 * node that detail::Track gave for its path. Writes, truncations, syncs and deletions ask detail's
 * hooks first: they fail after the cut, or the layer takes the sync. Every other call goes
 * straight to the real file or VFS.
 */
#include "quernhold/internal/powerloss/vfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "quernhold/internal/files/files.h"
#include "quernhold/internal/powerloss/state.h"

namespace quernhold::internal::powerloss {
namespace {

// The default VFS found when the shim was installed; every call the shim does not handle itself is
// forwarded to it.
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs shim_vfs;

// The shim's file: the real VFS's file follows it in the same allocation.
struct ShimFile {
  sqlite3_file base;
  // Points just past this struct, into the same buffer SQLite allocated: InstallVfs sizes that
  // buffer as sizeof(ShimFile) plus the real VFS's own szOsFile.
  sqlite3_file* real;
  detail::Tracked tracked;
  const char* dir_of;  // a new journal or log: its first sync syncs its folder too
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int Close(sqlite3_file* f) {
  sqlite3_file* r = Real(f);
  // The real file's methods stay null if its xOpen never set them, because Open zeroes its bytes
  // first; then only the shim's part is torn down.
  const int rc = r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
  reinterpret_cast<ShimFile*>(f)->~ShimFile();
  return rc;
}

int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return Real(f)->pMethods->xRead(Real(f), buf, n, off); }

int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  auto* s = reinterpret_cast<ShimFile*>(f);
  // detail::Write both counts the write and reports the cut. An unwatched file (layer 0) skips it
  // and writes for real. Reads are never gated, even after the cut.
  if (s->tracked.layer != 0 && !detail::Write(s->tracked)) return SQLITE_IOERR_WRITE;
  return s->real->pMethods->xWrite(s->real, buf, n, off);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* s = reinterpret_cast<ShimFile*>(f);
  if (s->tracked.layer != 0 && detail::CutFor(s->tracked)) return SQLITE_IOERR_TRUNCATE;
  return s->real->pMethods->xTruncate(s->real, size);
}

int Sync(sqlite3_file* f, int flags) {
  auto* s = reinterpret_cast<ShimFile*>(f);
  if (s->tracked.layer != 0) {
    // A positive value is an errno. 0 means the layer took the sync, so the real fsync is skipped.
    // -1 means the file's layer has gone, so the real sync below runs.
    const int rc = detail::SyncTracked(s->tracked);
    if (rc > 0) return SQLITE_IOERR_FSYNC;
    if (rc == 0) {
      if (s->dir_of != nullptr) {
        if (detail::SyncFolderOf(s->dir_of) > 0) return SQLITE_IOERR_DIR_FSYNC;
        // Cleared after the first taken sync has also synced the folder, so later syncs of the
        // journal or log touch only the file. A -1 from SyncFolderOf clears it too.
        s->dir_of = nullptr;
      }
      return SQLITE_OK;
    }
  }
  return s->real->pMethods->xSync(s->real, flags);
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int off, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), off, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return Real(f)->pMethods->xFetch(Real(f), off, n, out); }
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), off, p); }

// Version 3: every slot through xUnfetch is filled, so SQLite may reach shared-memory and
// memory-mapped calls through the shim.
const sqlite3_io_methods shim_methods = {
    3,          Close,       Read,     Write,     Truncate, Sync,     FileSize,
    Lock,       Unlock,      CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics,
    ShmMap,     ShmLock,     ShmBarrier, ShmUnmap, Fetch,   Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  // f is SQLite's buffer of shim_vfs.szOsFile bytes. The shim is built at its start, and the real
  // part is zeroed so the real VFS starts from a null pMethods.
  auto* s = new (f) ShimFile{};
  s->real = reinterpret_cast<sqlite3_file*>(s + 1);
  std::memset(s->real, 0, static_cast<std::size_t>(real_vfs->szOsFile));
  const int rc = real_vfs->xOpen(real_vfs, name, s->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    s->~ShimFile();
    // A null pMethods tells SQLite not to call Close on a file whose open failed.
    f->pMethods = nullptr;
    return rc;
  }
  f->pMethods = &shim_methods;
  // A file with no name, such as a temporary one, is never tracked.
  if (name != nullptr) {
    s->tracked = detail::Track(name);
    // SQLite's own VFS syncs the folder of a journal or log it has just
    // made, at the file's first sync: the shim takes that sync too.
    const int type = flags & 0x0FFF00;
    if (s->tracked.layer != 0 && (flags & SQLITE_OPEN_CREATE) != 0 &&
        (type == SQLITE_OPEN_MAIN_JOURNAL || type == SQLITE_OPEN_WAL || type == SQLITE_OPEN_SUPER_JOURNAL)) {
      // Holds SQLite's own name pointer, not a copy; SyncFolderOf derives the folder from it at
      // the first sync.
      s->dir_of = name;
    }
  }
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (name != nullptr && detail::CutAt(name)) return SQLITE_IOERR_DELETE;
  // The real delete is asked for no folder sync (0). The sync the caller wanted is made below, by
  // the layer or on disk.
  const int rc = real_vfs->xDelete(real_vfs, name, 0);
  if (rc != SQLITE_OK || name == nullptr || sync_dir == 0) return rc;
  // The folder's sync the caller asked for: the layer's when it watches
  // the file, else a real one.
  const int synced = detail::SyncFolderOf(name);
  if (synced > 0) return SQLITE_IOERR_DIR_FSYNC;
  if (synced == 0) return SQLITE_OK;
  // Reached on -1: no active layer watches the file, so the folder is synced on disk.
  return files::SyncDir(files::Dir(name)) ? SQLITE_IOERR_DIR_FSYNC : SQLITE_OK;
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return real_vfs->xAccess(real_vfs, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void DlError(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return real_vfs->xDlSym(real_vfs, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { real_vfs->xDlClose(real_vfs, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int Sleep(sqlite3_vfs*, int us) { return real_vfs->xSleep(real_vfs, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return real_vfs->xSetSystemCall(real_vfs, name, p);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) { return real_vfs->xGetSystemCall(real_vfs, name); }
const char* NextSystemCall(sqlite3_vfs*, const char* name) { return real_vfs->xNextSystemCall(real_vfs, name); }

}  // namespace

void InstallVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The default VFS at the first call. Connections opened before this keep the VFS they were
    // opened with.
    real_vfs = sqlite3_vfs_find(nullptr);
    shim_vfs = sqlite3_vfs{};
    shim_vfs.iVersion = 3;
    // Each file buffer holds the ShimFile followed by the real file, which Open addresses as s +
    // 1.
    shim_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + real_vfs->szOsFile;
    shim_vfs.mxPathname = real_vfs->mxPathname;
    shim_vfs.zName = "powerloss";
    shim_vfs.xOpen = Open;
    shim_vfs.xDelete = Delete;
    shim_vfs.xAccess = Access;
    shim_vfs.xFullPathname = FullPathname;
    shim_vfs.xDlOpen = DlOpen;
    shim_vfs.xDlError = DlError;
    shim_vfs.xDlSym = DlSym;
    shim_vfs.xDlClose = DlClose;
    shim_vfs.xRandomness = Randomness;
    shim_vfs.xSleep = Sleep;
    shim_vfs.xCurrentTime = CurrentTime;
    shim_vfs.xGetLastError = GetLastError;
    shim_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    shim_vfs.xSetSystemCall = SetSystemCall;
    shim_vfs.xGetSystemCall = GetSystemCall;
    shim_vfs.xNextSystemCall = NextSystemCall;
    // The 1 makes the shim the default, so opens that name no VFS go through it.
    sqlite3_vfs_register(&shim_vfs, 1);
  });
}

}  // namespace quernhold::internal::powerloss
