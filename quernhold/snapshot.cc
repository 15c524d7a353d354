// Store::Snapshot: a consistent copy of every Snapshotter engine's files in
// a fresh folder inside the store directory.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/store.h"
#include "quernhold/store_internal.h"

namespace quernhold {

namespace files = internal::files;

namespace {

// Removes path with everything in it; a missing path is no error.
Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return files::PathError("unlinkat", path, ec.value());
  return {};
}

}  // namespace

Result<SnapshotFolder> Store::Snapshot(const Context& ctx) {
  std::vector<std::shared_ptr<Engine>> engines;
  if (!EnterRunning(&engines)) return Fail(ErrStoreClosed);
  // Close waits for this snapshot until it leaves, whichever way; the
  // engines are let go first, so that the shutdown holds the last reference.
  struct Leave {
    Store* s;
    std::vector<std::shared_ptr<Engine>>& engines;
    ~Leave() {
      engines.clear();
      s->LeaveRunning();
    }
  } leave{this, engines};

  std::string pattern = files::Join(dir_, ".snapshot-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
    const int code = errno;
    return Fail(Errorf("snapshot: %w", files::PathError("mkdirtemp", files::Join(dir_, ".snapshot-*"), code)));
  }
  SnapshotFolder out{std::move(pattern), {}};

  for (const auto& engine : engines) {
    auto* snapshotter = dynamic_cast<Snapshotter*>(engine.get());
    if (!snapshotter) continue;
    auto got = snapshotter->Snapshot(ctx, out.dir);
    if (!got) return Fail(Join({got.error(), RemoveAll(out.dir)}));
    out.files.insert(out.files.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  return out;
}

}  // namespace quernhold
