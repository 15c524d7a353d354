/*
 * Takes a store directory's lock by opening its LOCK file and putting a non-blocking exclusive
 * flock on it; a Lock owns that open file and releases the lock by closing it.
 */
#include "quernhold/internal/dirlock/dirlock.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>

#include "quernhold/internal/files/files.h"

namespace quernhold::internal::dirlock {

Lock::Lock() noexcept = default;

Lock::Lock(Lock&& other) noexcept : file_(std::move(other.file_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    file_ = std::move(other.file_);
  }
  return *this;
}

Lock::~Lock() { (void)Close(); }

bool Lock::held() const noexcept { return file_ != nullptr && file_->valid(); }

Error Lock::Close() {
  if (!file_) return {};
  // file_ is emptied before closing, so held turns false and later Closes do nothing even when
  // this close fails.
  auto file = std::move(file_);
  return file->Close();
}

Result<Lock> Hold(std::string_view dir) {
  auto file = files::File::Open(files::Join(dir, "LOCK"), O_RDWR | O_CREAT, 0600);
  if (!file) return Fail(std::move(file.error()));
  int rc;
  do {
    rc = ::flock(file->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    // EWOULDBLOCK means another open file holds the lock; any other errno is reported with the
    // path.
    Error cause = e == EWOULDBLOCK ? ErrHeld : files::PathError("flock", file->name(), e);
    Error close_err = file->Close();
    return Fail(Join({cause, close_err}));
  }
  Lock lock;
  lock.file_ = std::make_unique<files::File>(std::move(*file));
  return lock;
}

}  // namespace quernhold::internal::dirlock
