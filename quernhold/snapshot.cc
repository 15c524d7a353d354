// Store::Snapshot: a consistent copy of every Snapshotter engine's files in
// a fresh folder inside the store directory.
#include <stdlib.h>

#include <cerrno>
#include <iterator>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/store.h"
#include "quernhold/store_internal.h"

namespace quernhold {

namespace files = internal::files;

Result<SnapshotFolder> Store::Snapshot(const Context& ctx) {
  std::vector<std::shared_ptr<Engine>> engines;
  if (!EnterRunning(&engines)) return Fail(ErrStoreClosed);
  // Close waits for this snapshot until it leaves, whichever way; the
  // engines are let go first, so that the shutdown holds the last reference.
  ScopeExit leave([&] {
    engines.clear();
    LeaveRunning();
  });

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
    if (!got) return Fail(Join({got.error(), files::RemoveAll(out.dir)}));
    out.files.insert(out.files.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  return out;
}

}  // namespace quernhold
