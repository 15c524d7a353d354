#include "quernhold/server/internal/private/private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"

namespace quernhold::server::internal::priv {

namespace files = ::quernhold::internal::files;

const Error ErrNotOwnDir = Sentinel(Error::New("not a directory of its own"));

namespace {

// The file type as a ten-character mode string: the type letters, then "-"
// for each of the nine permission places ("L---------" for a link).
std::string TypeString(mode_t mode) {
  std::string s;
  switch (mode & S_IFMT) {
    case S_IFDIR: s = "d"; break;
    case S_IFLNK: s = "L"; break;
    case S_IFBLK: s = "D"; break;
    case S_IFCHR: s = "Dc"; break;
    case S_IFIFO: s = "p"; break;
    case S_IFSOCK: s = "S"; break;
    default: break;
  }
  if (s.empty()) s = "-";
  return s + "---------";
}

}  // namespace

Error Dir(const std::string& path) {
  if (Error err = files::MkdirAll(path, 0700)) return Errorf("private %s: %w", path, err);
  // Looked at and changed through one descriptor that refuses a symbolic
  // link, so nothing can be swapped in between the check and the change.
  struct stat st;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (::lstat(path.c_str(), &st) != 0) return Errorf("private %s: %w", path, files::PathError("lstat", path, errno));
    if (!S_ISDIR(st.st_mode)) return Errorf("private %s: %w: %s", path, ErrNotOwnDir, TypeString(st.st_mode));
    return Errorf("private %s: %w", path, files::PathError("open", path, code));
  }
  files::File dir(fd, path);
  if (::fstat(fd, &st) != 0) return Errorf("private %s: %w", path, files::PathError("fstat", path, errno));
  if (st.st_uid != ::getuid())
    return Errorf("private %s: %w", path, Errorf("%w: owned by user %d", ErrNotOwnDir, std::int64_t{st.st_uid}));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    return Errorf("private %s: %w", path, files::PathError("chmod", path, errno));
  return {};
}

}  // namespace quernhold::server::internal::priv
