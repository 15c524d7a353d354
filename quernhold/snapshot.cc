// Store::Snapshot: a consistent copy of every Snapshotter engine's files in
// a fresh folder inside the store directory; and the removal, at open, of the
// folders a crash left behind.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>

#include <cerrno>
#include <iterator>
#include <string_view>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/store.h"
#include "quernhold/store_internal.h"

namespace quernhold {

namespace files = internal::files;

namespace {

constexpr std::string_view kSnapshotPrefix = ".snapshot-";

// A snapshot folder opened for its in-use lock; a symbolic link is not
// followed (it fails with ELOOP or ENOTDIR, as a file does).
Result<files::File> OpenFolder(const std::string& path) {
  return files::File::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Takes the lock that marks a snapshot folder in use, without waiting: false
// when another descriptor holds it.
Result<bool> TryLock(const files::File& folder) {
  int rc;
  do {
    rc = ::flock(folder.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Fail(files::PathError("flock", folder.name(), errno));
}

// The names directly inside dir that begin with the snapshot prefix.
Result<std::vector<std::string>> SnapshotNames(const std::string& dir) {
  auto all = files::ReadNames(dir);
  if (!all) return all;
  std::erase_if(*all, [](const std::string& name) { return !name.starts_with(kSnapshotPrefix); });
  return all;
}

}  // namespace

void RemoveLeftSnapshots(const std::string& held, const std::string& dir, const Logger& logger) {
  auto names = SnapshotNames(held);
  if (!names) {
    logger.Warn("snapshot folders left behind not looked for", LogAttr("dir", dir), LogAttr("error", names.error()));
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = files::Join(held, name);
    const std::string shown = files::Join(dir, name);
    auto folder = OpenFolder(path);
    if (!folder) {
      const auto* failure = As<files::PathFailure>(folder.error());
      if (failure && (failure->code == ENOTDIR || failure->code == ELOOP || failure->code == ENOENT))
        continue;  // not a folder of ours
      logger.Warn("a snapshot folder left behind is kept", LogAttr("dir", shown), LogAttr("error", folder.error()));
      continue;
    }
    auto free = TryLock(*folder);
    if (!free) {
      logger.Warn("a snapshot folder left behind is kept", LogAttr("dir", shown), LogAttr("error", free.error()));
      continue;
    }
    if (!*free) continue;  // a live holder still uses it
    // Removed while locked: the descriptor keeps the lock until it closes.
    if (Error err = files::RemoveAll(path))
      logger.Warn("a snapshot folder left behind is kept", LogAttr("dir", shown), LogAttr("error", err));
    else
      logger.Info("a snapshot folder left behind removed", LogAttr("dir", shown));
  }
}

Result<SnapshotFolder> Store::Snapshot(const Context& ctx) {
  std::vector<std::shared_ptr<Engine>> engines;
  if (!EnterRunning(&engines)) return Fail(ErrStoreClosed);
  // Close waits for this snapshot until it leaves, whichever way; the
  // engines are let go first, so that the shutdown holds the last reference.
  ScopeExit leave([&] {
    engines.clear();
    LeaveRunning();
  });

  // Made inside the directory the store holds, wherever it is now; named
  // by its present path, which stays valid after the store has gone.
  std::string pattern = files::Join(held_, ".snapshot-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
    const int code = errno;
    return Fail(Errorf("snapshot: %w", files::PathError("mkdirtemp", files::Join(dir_, ".snapshot-*"), code)));
  }
  SnapshotFolder out{Shown(pattern), {}, nullptr};
  {
    // Held until the caller lets go of every copy of out: a store opened on
    // the directory meanwhile leaves the folder alone.
    auto folder = OpenFolder(out.dir);
    Result<bool> locked = folder ? TryLock(*folder) : Fail(folder.error());
    if (locked && !*locked) locked = Fail(files::PathError("flock", out.dir, EWOULDBLOCK));
    if (!locked) return Fail(Join({Errorf("snapshot: %w", locked.error()), files::RemoveAll(out.dir)}));
    out.in_use = std::make_shared<const files::File>(std::move(*folder));
  }

  for (const auto& engine : engines) {
    auto* snapshotter = dynamic_cast<Snapshotter*>(engine.get());
    if (!snapshotter) continue;
    auto got = snapshotter->Snapshot(ctx, out.dir);
    if (!got) return Fail(Join({got.error(), files::RemoveAll(out.dir)}));
    out.files.insert(out.files.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  return out;
}

}  // namespace quernhold
