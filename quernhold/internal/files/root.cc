/*
 * Opens files read-only beneath a held directory descriptor. It first tries the openat2 syscall
 * with RESOLVE_BENEATH and, where the kernel lacks openat2, walks the name one part at a time with
 * openat and O_NOFOLLOW.
 */
#include "quernhold/internal/files/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "quernhold/base/format.h"

namespace quernhold::internal::files {

Result<Root> Root::Open(std::string_view dir) {
  auto f = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!f) return Fail(f.error());
  return Root(std::move(*f));
}

Result<File> Root::OpenFile(std::string_view name) const {
  std::string n(name);
  // c_str() would end the name at an embedded NUL and open a shorter name, so such names are
  // refused with EINVAL.
  if (n.find('\0') != std::string::npos) return Fail(PathError("openat", name, EINVAL));
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_.fd(), n.c_str(), &how, sizeof how);
    if (fd >= 0) return File(static_cast<int>(fd), n);
    // The call is simply retried; EAGAIN here comes from the kernel noticing a race while
    // resolving.
    if (errno == EINTR || errno == EAGAIN) continue;
    // Under RESOLVE_BENEATH, openat2 reports a name that would leave the directory with EXDEV.
    if (errno == EXDEV) return Fail(Errorf("openat %s: %w", name, ErrPathEscapes));
    if (errno == ENOSYS || errno == EPERM) break;  // no openat2 here
    return Fail(PathError("openat", name, errno));
  }
  return OpenByParts(n);
}

// Without openat2: one part at a time, refusing every symbolic link.
Result<File> Root::OpenByParts(const std::string& name) const {
  if (!IsLocal(name)) return Fail(Errorf("openat %s: %w", name, ErrPathEscapes));
  const std::string clean = Clean(name);
  File cur;
  int at = dir_.fd();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = clean.find('/', start);
    const bool last = slash == std::string::npos;
    // For example, "a/b/c" yields "a" and "b", both opened with O_DIRECTORY, then "c" last.
    const std::string part = clean.substr(start, last ? std::string::npos : slash - start);
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | (last ? 0 : O_DIRECTORY);
    int fd;
    do fd = ::openat(at, part.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(PathError("openat", name, errno));
    cur = File(fd, name);
    if (last) return cur;
    // The next part opens relative to this descriptor, so cur must stay open until that openat
    // returns.
    at = cur.fd();
    start = slash + 1;
  }
}

}  // namespace quernhold::internal::files
