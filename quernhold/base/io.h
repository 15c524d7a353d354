// Streams of bytes: a reader and a writer, with the end of a stream as the
// sentinel ErrEOF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold {

inline const Error ErrEOF = Sentinel(Error::New("EOF"));
inline const Error ErrUnexpectedEOF = Sentinel(Error::New("unexpected EOF"));
inline const Error ErrShortWrite = Sentinel(Error::New("short write"));

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns the count read (> 0), or 0 with
  // ErrEOF at the end of the stream, or 0 with another error.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Reads up to first.size() + then.size() bytes: into first, and once first
  // is full, on into then. Returns the count read in all, as Read does.
  // Readers over a descriptor scatter into both with one system call, so
  // that a caller reads a known run straight into its place and what follows
  // into its buffer; this one reads into first only.
  virtual Result<std::size_t> ReadParts(std::span<char> first, std::span<char> then) {
    (void)then;
    return Read(first);
  }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual Error Write(std::string_view data) = 0;
  // Writes the parts one after another, as one run of bytes, or fails.
  // Writers over a descriptor gather them into as few system calls as they
  // can, without copying; this one writes each part in turn.
  virtual Error WriteParts(std::span<const std::string_view> parts) {
    for (std::string_view p : parts)
      if (Error err = Write(p)) return err;
    return {};
  }
};

// Bytes read at arbitrary offsets, as pread(2) does.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills buf from offset off. Returns the count read, which is less than
  // buf.size() only at the end of the source (then with ErrEOF when nothing
  // was read), or an error.
  virtual Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) = 0;
};

// Reads to the end of the stream, failing past `limit` bytes.
Result<std::string> ReadAll(Reader& r, std::size_t limit);

// Writes all of data to the descriptor fd, carrying on after interrupted and
// short writes: the one write loop of the tree (the file helpers and the
// log's descriptor sink use it). Returns 0, or the errno of the write that
// failed; how much went out before a failure is not said.
int WriteFd(int fd, std::string_view data) noexcept;
// Sends all the parts, in order, to the socket fd with gathered sends that
// never raise SIGPIPE, carrying on after interrupted and short ones. Returns
// 0, or the errno of the send that failed.
int SendPartsFd(int fd, std::span<const std::string_view> parts) noexcept;

// A writer appending to a string.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

// A reader over a view it does not own.
class ViewReader final : public Reader {
 public:
  explicit ViewReader(std::string_view data) noexcept : data_(data) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// A ReaderAt over bytes it does not own.
class ViewReaderAt final : public ReaderAt {
 public:
  explicit ViewReaderAt(std::string_view data) noexcept : data_(data) {}
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) override;

 private:
  std::string_view data_;
};

}  // namespace quernhold
