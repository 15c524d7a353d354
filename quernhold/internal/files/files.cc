#include "quernhold/internal/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/sync_hook.h"

namespace quernhold::internal::files {
namespace {

std::atomic<SyncHook> sync_hook{nullptr};

// The system's message for an errno in the form error texts use: English
// whatever the locale, the first letter lower-cased unless it starts an
// acronym ("RFS specific error").
std::string ErrnoText(int code) {
  const char* desc = strerrordesc_np(code);
  if (desc == nullptr || *desc == '\0') return Sprintf("errno %d", code);
  std::string text(desc);
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The end of the parent of the first n bytes of path, as an index into path:
// trailing slashes are skipped, then the last part; 0 when there is no
// parent to make (a single part, or the root).
std::size_t ParentEnd(std::string_view path, std::size_t n) {
  std::size_t i = n;
  while (i > 0 && path[i - 1] == '/') i--;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  return j > 1 ? j - 1 : 0;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer go back
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; r++) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }

std::string Dir(std::string_view path) {
  const auto slash = path.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

namespace {

// realpath(3) of path, or its errno.
std::expected<std::string, int> RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(errno);
  std::string out(real);
  std::free(real);
  return out;
}

bool Refused(std::string_view path) { return path.empty() || path.find('\0') != std::string_view::npos; }

}  // namespace

Result<std::string> ResolveExisting(std::string_view path) {
  if (Refused(path)) return Fail(PathError("stat", path, path.empty() ? ENOENT : EINVAL));
  auto real = RealPath(std::string(path));
  if (!real) return Fail(PathError("stat", path, real.error()));
  return std::move(*real);
}

Result<std::string> ResolveToMake(std::string_view path) {
  if (Refused(path)) return Fail(PathError("stat", path, path.empty() ? ENOENT : EINVAL));
  std::string prefix(path);
  std::string rest;  // the parts below prefix, none of which exists
  for (;;) {
    auto real = RealPath(prefix);
    if (real) return rest.empty() ? std::move(*real) : Clean(*real + "/" + rest);
    const int code = real.error();
    if (code != ENOENT || prefix == "." || prefix == "/") return Fail(PathError("stat", path, code));
    // Something is missing below the last existing folder: unless the last
    // part is there itself (a link that leads nowhere, which the system
    // does not read past), it is one of the parts that do not exist yet.
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0) return Fail(PathError("stat", path, ENOENT));
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    const std::size_t slash = prefix.rfind('/');
    const std::string part = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    rest = rest.empty() ? part : part + "/" + rest;
    prefix = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
  }
}

FileInFolder ResolveFolderOf(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  FileInFolder f;
  f.named = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
  f.folder = ResolveExisting(f.named).value_or(f.named);
  f.path = (f.folder.ends_with('/') ? f.folder : f.folder + "/") +
           std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  return f;
}

std::string FolderFromEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    struct stat st;
    if (v != nullptr && v[0] == '/' && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode)) return v;
  }
  return "/tmp";
}

bool IsLocal(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  bool dots = false;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") {
      dots = true;
      break;
    }
    start = end + 1;
  }
  if (!dots) return true;
  const std::string cleaned = Clean(path);
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

Error ErrnoError(int code) {
  std::vector<Error> causes;
  switch (code) {
    case ENOENT:
      causes.push_back(ErrNotExist);
      break;
    case EEXIST:
    case ENOTEMPTY:
      causes.push_back(ErrExist);
      break;
    case EACCES:
    case EPERM:
      causes.push_back(ErrPermission);
      break;
    default:
      break;
  }
  return Error::Typed(Errno{code}, ErrnoText(code), std::move(causes));
}

Error PathError(std::string_view op, std::string_view path, int code) {
  Error cause = ErrnoError(code);
  std::string text;
  text.reserve(op.size() + path.size() + cause.Text().size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(cause.Text());
  return Error::Typed(PathFailure{std::string(op), std::string(path), code}, std::move(text), {std::move(cause)});
}

Error SyscallError(std::string_view op, int code) {
  Error cause = ErrnoError(code);
  std::string text(op);
  text.append(": ").append(cause.Text());
  return Error::Wrap(std::move(text), {std::move(cause)});
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

Result<File> File::Open(std::string_view path, int flags, mode_t mode) {
  const std::string p = std::string(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return File(fd, p);
}

Error File::Sync() const { return SyncFile(fd_, name_); }

Error File::Close() {
  if (fd_ < 0) return {};
  // The descriptor is released whatever close answers; EINTR is no failure.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return PathError("close", name_, errno);
  return {};
}

std::string HeldPath(int fd, std::string_view otherwise) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  struct stat open_st {}, path_st {};
  if (::fstat(fd, &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0) return std::string(otherwise);
  if (open_st.st_dev != path_st.st_dev || open_st.st_ino != path_st.st_ino) return std::string(otherwise);
  return path;
}

void SetSyncHook(SyncHook hook) noexcept { sync_hook.store(hook, std::memory_order_release); }

Error SyncFile(int fd, std::string_view name) {
  int rc = 0;
  int code = 0;
  if (const SyncHook hook = sync_hook.load(std::memory_order_acquire); hook != nullptr && (code = hook(fd)) >= 0) {
    if (code == 0) return {};
  } else {
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    code = errno;
  }
  if (name.empty()) return SyscallError("fsync", code);
  return PathError("sync", name, code);
}

Error SyncPath(std::string_view path) {
  auto f = File::Open(path, O_RDONLY | O_NOCTTY);
  if (!f) return f.error();
  Error err = f->Sync();
  return quernhold::Join({err, f->Close()});
}

Error SyncDir(std::string_view path) {
  auto f = File::Open(path, O_RDONLY | O_DIRECTORY);
  if (!f) return f.error();
  Error err = f->Sync();
  return quernhold::Join({err, f->Close()});
}

Error MkdirAll(std::string_view path, mode_t mode) {
  struct stat st;
  // One copy of the path; a prefix is passed to the system by writing a
  // terminator after it for the length of the call.
  std::string buf(path);
  if (::stat(buf.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  auto prefix = [&](std::size_t n, auto&& call) {
    const char saved = buf[n];
    buf[n] = '\0';
    const int rc = call(buf.c_str());
    const int code = errno;
    buf[n] = saved;
    errno = code;
    return rc;
  };
  // Walk up to the deepest ancestor that exists, noting the missing ones as
  // lengths of prefixes, then make them from the top down. A loop, not
  // recursion: the path's length is the caller's. A prefix too long for the
  // system is missing without asking; making it fails with ENAMETOOLONG.
  std::vector<std::size_t> missing{path.size()};
  for (std::size_t n = path.size();;) {
    const std::size_t parent = ParentEnd(path, n);
    if (parent == 0) break;
    if (parent < PATH_MAX && prefix(parent, [&](const char* p) { return ::stat(p, &st); }) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return PathError("mkdir", path.substr(0, parent), ENOTDIR);
    }
    missing.push_back(parent);
    n = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (prefix(*it, [&](const char* p) { return ::mkdir(p, mode); }) == 0) continue;
    const int code = errno;
    // Made meanwhile by someone else, or there already: fine when a directory.
    if (prefix(*it, [&](const char* p) { return ::lstat(p, &st); }) == 0 && S_ISDIR(st.st_mode)) continue;
    return PathError("mkdir", path.substr(0, *it), code);
  }
  return {};
}

Error MkdirAllDurable(std::string_view path, mode_t mode) {
  // The folders missing now, deepest first, and the deepest one there.
  // The directory as the system reads the path: a lexical clean of a ".."
  // after a symbolic link would name another one.
  Result<std::string> resolved = ResolveToMake(path);
  if (!resolved) return MkdirAll(path, mode);  // its error, as the system reads the path
  std::vector<std::string> missing;
  std::string there = std::move(*resolved);
  for (;;) {
    struct stat st;
    if (::stat(there.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return MkdirAll(path, mode);  // its error
      break;
    }
    missing.push_back(there);
    const std::string up = Dir(there);
    if (up == there) return MkdirAll(path, mode);
    there = up;
  }
  // The deepest folder there may be the last one an earlier call made
  // before it died or its sync failed: its name is made durable first. Then
  // the missing ones from the top down, each synced into its parent before
  // the next is made, so that a call cut short leaves at most its deepest
  // folder not durable, and the next call mends that.
  if (Error err = SyncDir(there + "/..")) return err;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Error err = MkdirAll(*it, mode)) return err;
    if (Error err = SyncDir(Dir(*it))) return err;
  }
  return {};
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  if (const int code = WriteFd(fd, data); code != 0) return PathError("write", name, code);
  return {};
}

Result<std::size_t> ReadSome(int fd, std::span<char> buf, std::string_view name) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", name, errno));
  }
}

Error RemoveAll(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path), ec);
  if (ec) return PathError("unlinkat", path, ec.value());
  return {};
}

Error RemoveContents(std::string_view dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(dir), ec);
  if (ec) return PathError("open", dir, ec.value());
  std::vector<Error> errs;
  // Stepping with an error code: the iterator's ++ would throw.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    errs.push_back(RemoveAll(it->path().string()));
  }
  if (ec) errs.push_back(PathError("readdirent", dir, ec.value()));
  return quernhold::Join(errs);
}

namespace {

// Reads every name of the folder open at fd, which it takes and closes.
Result<std::vector<std::string>> NamesOfDescriptor(int fd, std::string_view shown) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int code = errno;
    ::close(fd);
    return Fail(PathError("open", shown, code));
  }
  std::vector<std::string> names;
  int code = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      code = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  if (code != 0) return Fail(PathError("readdirent", shown, code));
  return names;
}

}  // namespace

Result<std::vector<std::string>> ReadNames(std::string_view dir) {
  const std::string path(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  return NamesOfDescriptor(fd, dir);
}

Result<std::vector<std::string>> ReadNamesAt(int dirfd, std::string_view shown) {
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", shown, errno));
  return NamesOfDescriptor(fd, shown);
}

Result<std::size_t> FileReaderAt::ReadAt(std::span<char> buf, std::int64_t off) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("pread", errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == 0 && !buf.empty()) return Fail(ErrEOF);
  return done;
}

}  // namespace quernhold::internal::files
