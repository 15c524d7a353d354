// The small ZIP container of backup archives: a writer that streams entries
// front to back to a stream that cannot seek (sizes and CRC-32 in a data
// descriptor after each entry's data, the central directory at the end, ZIP64
// records once an entry or offset passes 4 GiB), and a reader that opens
// entries by name through a random-access source and verifies each CRC-32.
// The reader treats the archive as outside input: every field it parses is
// bounds-checked against the archive's size, a local header must name the
// file its directory record names, and no two entries may share bytes (an
// archive that lists one entry's data many times over is refused).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"

namespace quernhold::backup {

class ParallelDeflate;

// Errors of the container.
inline const Error ErrFormat = Sentinel(Error::New("zip: not a valid zip file"));
inline const Error ErrChecksum = Sentinel(Error::New("zip: checksum error"));
inline const Error ErrAlgorithm = Sentinel(Error::New("zip: unsupported compression algorithm"));

enum class Method : std::uint16_t { Store = 0, Deflate = 8 };

// Writes one archive in a single pass. Entries are written one at a time:
// Create starts an entry (ending the previous one), Write adds its bytes,
// Close ends the last entry and writes the central directory. After a
// failure every later call returns the same error.
//
// Deflate entries are compressed on `threads` worker threads (0: one per
// hardware thread) while the caller's thread feeds them and writes their
// output in order; the archive's bytes are the same whatever the number.
class ZipWriter {
 public:
  explicit ZipWriter(Writer& out, unsigned threads = 0);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Error Create(std::string_view name, Method method);
  Error Write(std::string_view data);
  Error Close();

  // Where the archive's first byte sits in the stream when it follows other
  // data there; call before the first entry.
  void SetOffset(std::uint64_t offset) noexcept { offset_ = offset; }
  // The current position in the stream: SetOffset's start plus the bytes
  // written so far.
  std::uint64_t Offset() const noexcept { return offset_; }

 private:
  struct Entry;
  Error Emit(std::string_view data);
  Error FinishEntry();

  Writer& out_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  unsigned threads_;
  std::unique_ptr<ParallelDeflate> deflater_;  // the Deflate entries' compressor
  bool open_ = false;                   // an entry is open
  bool closed_ = false;
  Error err_;
};

// One entry as the central directory describes it.
struct ZipEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;    // uncompressed
  std::uint64_t offset = 0;  // of the local header
};

// Reads one archive of a known size through a ReaderAt that must outlive it.
class ZipReader {
 public:
  // Reads the end records and the central directory. Failure: an error
  // wrapping ErrFormat for anything that is not a well-formed archive, or
  // the source's read error.
  static Result<ZipReader> Open(ReaderAt& src, std::int64_t size);

  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }
  // The entry of that name, or null.
  const ZipEntry* Find(std::string_view name) const noexcept;

  // A reader of the entry's uncompressed bytes. It fails with ErrChecksum
  // when the bytes do not match the entry's CRC-32 (or its data descriptor's)
  // and with ErrFormat when they run past or short of the recorded size.
  // Failure: "open %s: file does not exist" (wrapping ErrNotExist of
  // internal/files) for a missing name, ErrFormat or ErrAlgorithm otherwise.
  Result<std::unique_ptr<Reader>> OpenEntry(std::string_view name) const;
  Result<std::unique_ptr<Reader>> OpenEntry(const ZipEntry& entry) const;

 private:
  ZipReader(ReaderAt& src, std::int64_t size) : src_(&src), size_(size) {}
  ReaderAt* src_;
  std::int64_t size_;
  std::uint64_t dir_start_ = 0;  // entries' data lies before this
  // Where the next entry's local header starts: an entry's bytes end there.
  std::uint64_t EntryLimit(std::uint64_t offset) const noexcept;
  std::vector<ZipEntry> entries_;
  std::vector<std::uint64_t> starts_;  // every entry's offset, ascending
  std::unordered_map<std::string, std::size_t> by_name_;
};

// zlib's CRC-32 of data, continuing from crc.
std::uint32_t Crc32(std::uint32_t crc, std::string_view data) noexcept;

}  // namespace quernhold::backup
