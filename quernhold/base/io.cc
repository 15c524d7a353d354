/*
 * Writes whole buffers to file descriptors and reads from callers' Readers and from borrowed
 * string views. WriteFd and SendPartsFd return 0 or the errno of the failing call rather than an
 * Error, retrying interrupted calls. SendPartsFd gathers up to 64 parts per sendmsg and resumes in
 * the middle of a part after a short send. ReadAll drains a Reader until EOF under a size limit.
 */
#include "quernhold/base/io.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quernhold/base/format.h"

namespace quernhold {

int WriteFd(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int SendPartsFd(int fd, std::span<const std::string_view> parts) noexcept {
  constexpr std::size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  std::size_t next = 0;     // the first part not yet in iov
  std::size_t skip = 0;     // bytes of parts[next] sent already
  while (next < parts.size()) {
    std::size_t n = 0;
    // Parts past the 64th non-empty one wait for a later sendmsg, and empty parts are skipped.
    for (std::size_t i = next; i < parts.size() && n < kMaxIov; i++) {
      const std::string_view p = i == next ? parts[i].substr(skip) : parts[i];
      if (p.empty()) continue;
      iov[n].iov_base = const_cast<char*>(p.data());
      iov[n].iov_len = p.size();
      n++;
    }
    // n is 0 only when every part left is empty, so everything has gone out.
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Steps past what went out.
    auto left = static_cast<std::size_t>(sent);
    // With parts of 3 and 5 bytes and 4 sent, part 0 is passed and skip becomes 1 in part 1. Empty
    // parts, with rest 0, are stepped over.
    while (next < parts.size()) {
      const std::size_t rest = parts[next].size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      next++;
      skip = 0;
    }
  }
  return 0;
}

Result<std::string> ReadAll(Reader& r, std::size_t limit) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return Fail(n.error());
    }
    // A total of exactly limit bytes is allowed; one byte more fails, checked before the append.
    if (out.size() + *n > limit) return Fail(Errorf("read past %d bytes", limit));
    out.append(buf, *n);
  }
}

Result<std::size_t> ViewReader::Read(std::span<char> buf) {
  if (data_.empty()) return Fail(ErrEOF);
  // An empty buffer gets 0 only while data remains; once the data is used up, EOF comes first.
  if (buf.empty()) return 0;
  const std::size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<std::size_t> ViewReaderAt::ReadAt(std::span<char> buf, std::int64_t off) {
  if (off < 0) return Fail(Error::New("read at a negative offset"));
  if (static_cast<std::uint64_t>(off) >= data_.size()) {
    // At or past the end an empty buffer gets 0 instead of EOF, and a read reaching the end
    // returns fewer bytes without an error.
    if (buf.empty()) return std::size_t{0};
    return Fail(ErrEOF);
  }
  const std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(off));
  std::memcpy(buf.data(), data_.data() + off, n);
  return n;
}

}  // namespace quernhold
