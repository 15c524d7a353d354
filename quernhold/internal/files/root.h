// A directory through which no name reaches outside it: what a backup reads
// a store's files by, so that a name (or a symbolic link in the store) cannot
// make it read anything else.
#pragma once

#include <string>
#include <string_view>

#include "quernhold/base/errors.h"
#include "quernhold/internal/files/files.h"

namespace quernhold::internal::files {

// A name that would leave the directory: "openat <name>: path escapes from
// parent".
inline const Error ErrPathEscapes = Sentinel(Error::New("path escapes from parent"));

class Root {
 public:
  // Opens the directory dir. Failure: File::Open's.
  static Result<Root> Open(std::string_view dir);

  // The file `name` (slash-separated, relative to the directory) opened
  // read-only. Symbolic links are followed only while they stay beneath the
  // directory (openat2 with RESOLVE_BENEATH); where the system has no
  // openat2, the name is walked one part at a time and any symbolic link is
  // refused. Failures: "openat <name>: %w" around ErrPathEscapes for a name
  // that leaves the directory, else PathError("openat", name, errno).
  Result<File> OpenFile(std::string_view name) const;

  // Closes the directory; File::Close's failure.
  Error Close() { return dir_.Close(); }

 private:
  explicit Root(File dir) noexcept : dir_(std::move(dir)) {}
  Result<File> OpenByParts(const std::string& name) const;

  File dir_;
};

}  // namespace quernhold::internal::files
