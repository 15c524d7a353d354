// Backup archives of a store: WriteSnapshot streams a snapshot directory
// into one ZIP archive whose last entry, "manifest.json", records every
// file's engine, schema, size and SHA-256; WriteArchive puts such an
// archive into a file whole or not at all; Restore rebuilds a store
// directory from such an archive into an empty or absent directory,
// checking every byte against the manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/backup/zip.h"
#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/engine.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"

namespace quernhold::backup {

// The only archive format this code writes and reads.
inline constexpr std::int64_t kFormat = 1;

// One file of the archive as the manifest lists it.
struct ManifestFile {
  std::string Name;         // "name"
  std::string Engine;       // "engine"
  std::int64_t Schema = 0;  // "schema"
  std::int64_t Size = 0;    // "size": bytes in the entry
  std::string SHA256;       // "sha256": 64 lower-case hexadecimal digits

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct Manifest {
  std::int64_t Format = 0;          // "format"
  Time Created;                     // "created"
  std::vector<ManifestFile> Files;  // "files"

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest's JSON text as the archive holds it: indented by two spaces,
// "created" in RFC 3339 with nanoseconds in UTC, "files" null when empty,
// ending in a line break. Fails only for a time whose year JSON's RFC 3339
// form cannot hold (outside 0..9999).
Result<std::string> EncodeManifest(const Manifest& m);
// The first JSON value of text into a Manifest, ignoring members it does not
// know and whatever follows the value; ErrEOF when text holds no value.
Result<Manifest> DecodeManifest(std::string_view text);

// Writes the files of the snapshot directory `dir` (names relative to it,
// read through a handle that no name can escape) into one archive on `out`,
// in the order given, then "manifest.json" with `created` in UTC. The context
// is consulted once, before anything is written. A failure leaves a truncated
// archive on `out` for the caller to discard.
Error WriteSnapshot(const Context& ctx, const std::string& dir, const std::vector<SnapshotFile>& files, Writer& out,
                    Time created);

// Writes the file `path` whole or not at all: fill writes its bytes into a
// new file beside it, "<base>.<digits>.part" (created exclusively, mode
// 0600), which is synced, renamed to path, and its folder synced and the
// folder's parent, so that a fill or write that fails leaves no file and a
// file written survives a crash under its name, whoever made its folder.
// Returns the number of bytes written. A folder that cannot take the new
// file fails with "<path>: write in the folder <folder>: <cause>"; any
// other failure returns its error, the part file removed.
Result<std::int64_t> WriteArchive(const std::string& path, const std::function<Error(Writer&)>& fill);
// Writes what fill writes to the open descriptor fd (a pipe, standard
// output) as it comes, `name` naming it in errors. Returns the number of
// bytes written.
Result<std::int64_t> WriteArchiveTo(int fd, std::string_view name, const std::function<Error(Writer&)>& fill);

// Restores the archive of `size` bytes read through `archive` into `dir`,
// which must be empty or absent (it is created with mode 0750, restored files
// get mode 0600). Every file is checked against the manifest's size and
// SHA-256; after any failure past the claim of `dir`, it is emptied again.
// The restored directory is a store: it gets its LOCK, as a store's open
// makes it. Names that only a running store makes (LOCK, anything under
// server/) are refused as corrupt data.
Error Restore(const Context& ctx, const std::string& dir, ReaderAt& archive, std::int64_t size);

}  // namespace quernhold::backup
