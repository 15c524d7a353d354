// The lock of a store directory: the file LOCK inside it, held with an
// exclusive, non-blocking, whole-file advisory lock of the flock kind. The
// lock belongs to the open file, so a second Hold fails even in the same
// process, and the system drops it when the process dies.
#pragma once

#include <memory>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::internal::files {
class File;
}

namespace quernhold::internal::dirlock {

// Another holder has the lock.
inline const Error ErrHeld = Sentinel(Error::New("the directory is held"));

// The held lock: closing it (or destroying it) releases the lock. The file
// LOCK stays in the directory.
class Lock {
 public:
  Lock() noexcept;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Releases the lock by closing the file; later calls do nothing.
  Error Close();
  bool held() const noexcept;

 private:
  friend Result<Lock> Hold(std::string_view dir);
  std::unique_ptr<files::File> file_;  // the open LOCK file; its lock goes with it
};

// Takes the lock of dir: opens (creating with mode 0600, never truncating)
// dir/LOCK and locks it. ErrHeld (joined with a close error, if any) when
// another holder has it; the system's error otherwise.
Result<Lock> Hold(std::string_view dir);

}  // namespace quernhold::internal::dirlock
