// Files and paths, the way every package touches the file system.
//
// Paths are slash-separated texts handled lexically (Clean, Join, Dir,
// IsLocal): nothing here resolves symbolic links. A failed system call on a
// path is reported by PathError, whose text reads "mkdir /x/y: permission
// denied" and which unwraps to the errno's error, so callers test
// Is(err, ErrNotExist) rather than the text. Descriptors are opened with
// O_CLOEXEC and owned by File.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"

namespace quernhold::internal::files {

// What a failed system call may mean, whatever the path.
inline const Error ErrNotExist = Sentinel(Error::New("file does not exist"));  // ENOENT
inline const Error ErrExist = Sentinel(Error::New("file already exists"));  // EEXIST, ENOTEMPTY
inline const Error ErrPermission = Sentinel(Error::New("permission denied"));  // EACCES, EPERM

// The shortest path equivalent to path by lexical rules: runs of "/" become
// one, "." parts go, a part followed by ".." goes with it, ".." at the root
// goes, a trailing "/" goes; the empty result is ".".
std::string Clean(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::initializer_list<std::string_view> parts);

// All but the last part of path, cleaned: Dir("a/b") is "a", Dir("b") is ".",
// Dir("/b") is "/".
std::string Dir(std::string_view path);

// The absolute path that the system reads an existing path as, as open(2)
// and ls do: its real path, symbolic links, "." and ".." resolved by the
// system. Unlike Clean, never a lexical reading of a ".." after a symbolic
// link: with link -> a/b, "link/../c" is "<abs>/a/c", not "c". What the
// system cannot open fails with PathError("stat", path, errno): a missing
// part ("missing/.." names nothing, though mkdir -p makes it), a dangling
// link, a file on the way, a folder not to be searched, a loop.
Result<std::string> ResolveExisting(std::string_view path);

// The absolute path of a directory to be made, as mkdir -p reads path: the
// real path of its longest prefix that exists (ResolveExisting), with the
// parts that do not exist yet appended and cleaned (mkdir -p makes each of
// them, so a ".." after one leads back to its parent). A part that exists
// and cannot be resolved (a dangling link, a file on the way, a folder not
// to be searched, a loop) fails with PathError("stat", path, errno).
Result<std::string> ResolveToMake(std::string_view path);

// A file's path with its folder read as the system reads it, once
// (ResolveExisting), and the file's own name kept: with link -> a/b,
// "link/../x.zip" is in "<abs>/a". A folder that cannot be resolved (one
// still to be made included) is kept as written, for the system's own
// error where it is used.
struct FileInFolder {
  std::string named;   // the folder as written ("." for a bare name)
  std::string folder;  // the folder resolved
  std::string path;    // the file in the folder resolved
};
FileInFolder ResolveFolderOf(std::string_view path);

// The folder that the first of the environment variables named holds, when
// its value is an absolute path to a folder that is there; else /tmp. A
// relative value is passed over (it would name another folder from every
// working folder), and so is one that names nothing or no folder.
std::string FolderFromEnv(std::initializer_list<const char*> names);

// Whether path names something inside the directory it is relative to: not
// empty, not absolute, and not leaving it through "..". "." is local.
bool IsLocal(std::string_view path);

// The record of an errno: found with As<Errno>(err).
struct Errno {
  int code = 0;
};

// The error of an errno: its text as the system's message in lower case
// ("no such file or directory"); it wraps ErrNotExist, ErrExist or
// ErrPermission when the code means one of them.
Error ErrnoError(int code);

// The record of a failed system call on a path: "op path: errno text".
struct PathFailure {
  std::string op;
  std::string path;
  int code = 0;
};

// A failed system call on a path, the one way every package reports one:
// the text is op, a space, path, ": " and the errno's text; the error carries
// a PathFailure and wraps ErrnoError(code).
Error PathError(std::string_view op, std::string_view path, int code);

// A failed system call on no path: "op: errno text", wrapping ErrnoError(code).
Error SyscallError(std::string_view op, int code);

// Owns one open descriptor: closes it when dropped. Move-only.
class File {
 public:
  File() noexcept = default;
  // Takes ownership of fd; name is the path it was opened by, for messages.
  File(int fd, std::string name) noexcept : fd_(fd), name_(std::move(name)) {}
  ~File();
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with O_CLOEXEC added. Failure: PathError("open", path, errno).
  static Result<File> Open(std::string_view path, int flags, mode_t mode = 0);

  bool valid() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  const std::string& name() const noexcept { return name_; }

  // Flushes the file's data and metadata to stable storage.
  // Failure: PathError("sync", name, errno).
  Error Sync() const;
  // Closes the descriptor now; a second call does nothing.
  // Failure: PathError("close", name, errno); the descriptor is gone anyway.
  Error Close();
  // Gives up ownership and returns the descriptor.
  int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string name_;
};

// The path that names the file or folder open at fd wherever it is moved:
// /proc/self/fd/<fd>, when that leads to that very file; else otherwise
// (where /proc is not there). It names the file only while fd stays open.
std::string HeldPath(int fd, std::string_view otherwise);

// fsync of an open descriptor; failure: PathError("sync", name, errno), or
// SyscallError("fsync", errno) without a name.
Error SyncFile(int fd, std::string_view name = {});

// Opens the file at path for reading, flushes it to stable storage and closes
// it. Failure: the open, sync or close error (a close error joined after a
// sync error).
Error SyncPath(std::string_view path);

// Flushes a directory's entries to stable storage: what makes a rename, a
// creation or a removal inside it durable. A missing directory fails with an
// error that Is ErrNotExist; a path that is no directory with ENOTDIR.
Error SyncDir(std::string_view path);

// Makes the directory path and every missing parent with mode (less the
// process's umask). An existing directory is success; an existing
// non-directory on the way fails with PathError("mkdir", that path, ENOTDIR).
Error MkdirAll(std::string_view path, mode_t mode);

// MkdirAll made durable, of the directory the system reads path as
// (ResolveToMake): a new folder not yet synced into its parent is
// lost at a power cut with everything in it. The parent (by "..", wherever
// links lead) of the deepest folder already there is synced first, since
// an earlier call may have made it and died, or failed, before its sync;
// then each missing folder is made from the top down and synced into its
// parent before the next, so a call cut short leaves at most its deepest
// folder to the next call. Failure: MkdirAll's, or the first sync's.
Error MkdirAllDurable(std::string_view path, mode_t mode);

// Writes all of data to fd, carrying on after interrupted and short writes.
// Failure: PathError("write", name, errno).
Error WriteAll(int fd, std::string_view data, std::string_view name);

// One read(2) into buf, retried when interrupted: the count read, 0 at the
// end of the file. Failure: PathError("read", name, errno).
Result<std::size_t> ReadSome(int fd, std::span<char> buf, std::string_view name);

// Removes path and everything beneath it, symbolic links not followed; a
// path that does not exist is success. Failure: PathError("unlinkat", the
// path that could not go, errno).
Error RemoveAll(std::string_view path);

// Removes everything inside the directory dir and keeps dir. Every entry is
// tried; the failures are joined. Failure to read dir: PathError("open" or
// "readdirent", dir, errno).
Error RemoveContents(std::string_view dir);

// The names inside the folder dir, "." and ".." left out, in the order the
// folder lists them. Failure: PathError("open" or "readdirent", dir, errno).
Result<std::vector<std::string>> ReadNames(std::string_view dir);

// ReadNames of the folder open at dirfd, which stays the caller's; shown
// names the folder in errors.
Result<std::vector<std::string>> ReadNamesAt(int dirfd, std::string_view shown);

// A ReaderAt over an open descriptor it does not own (pread).
class FileReaderAt final : public ReaderAt {
 public:
  explicit FileReaderAt(int fd) noexcept : fd_(fd) {}
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) override;

 private:
  int fd_;
};

}  // namespace quernhold::internal::files
