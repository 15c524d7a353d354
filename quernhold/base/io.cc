#include "quernhold/base/io.h"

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

Result<std::string> ReadAll(Reader& r, std::size_t limit) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return Fail(n.error());
    }
    if (out.size() + *n > limit) return Fail(Errorf("read past %d bytes", limit));
    out.append(buf, *n);
  }
}

Result<std::size_t> ViewReader::Read(std::span<char> buf) {
  if (data_.empty()) return Fail(ErrEOF);
  if (buf.empty()) return 0;
  const std::size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<std::size_t> ViewReaderAt::ReadAt(std::span<char> buf, std::int64_t off) {
  if (off < 0) return Fail(Error::New("read at a negative offset"));
  if (static_cast<std::uint64_t>(off) >= data_.size()) {
    if (buf.empty()) return std::size_t{0};
    return Fail(ErrEOF);
  }
  const std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(off));
  std::memcpy(buf.data(), data_.data() + off, n);
  return n;
}

}  // namespace quernhold
