// The frame reader: takes frames off a connection's byte stream, checking
// every header against the frame rules and the agreed largest body before a
// single body byte is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"
#include "quernhold/server/wire/frame.h"

namespace quernhold::server::wire {

// The size of the buffer a Reader reads the byte stream through, so that
// small frames cost no system call each.
inline constexpr std::size_t kReadBuffer = 64 * 1024;

// One connection's frame reader. Calling order: Header, then Body, then Header
// again (after a header of length 0 nothing is pending and Body may be left
// out). Not safe for concurrent use: one thread reads a connection.
class Reader {
 public:
  // Reads `stream`, which must outlive the Reader, with the initial bound.
  Reader(quernhold::Reader& stream, std::uint32_t maxBody);
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;

  // The bound for every later header.
  void SetMaxBody(std::uint32_t n) noexcept { maxBody_ = n; }
  std::uint32_t MaxBody() const noexcept { return maxBody_; }

  // Reads and checks the next header and records its body as pending.
  // Failures: ErrEOF when the stream ends cleanly before the header,
  // ErrUnexpectedEOF when it ends inside it, an error wrapping ErrProtocol for
  // a header that breaks the rules or announces more than the bound (the body
  // is then left unread and the connection should end), the plain error
  // "wire: a header read before the last frame's body" when the last body was
  // not read, and the stream's own errors unchanged.
  Result<wire::Header> Header();

  // Reads the pending body into buf and returns a view of buf holding exactly
  // the body. buf's storage is reused when its capacity suffices; else buf is
  // replaced by a new buffer (which then belongs to the caller). A large body
  // that buf cannot hold is grown as its bytes arrive, so a peer cannot make
  // the reader hold memory it has not sent. A stream that ends inside the
  // body gives ErrUnexpectedEOF; a failed read leaves buf empty.
  Result<std::string_view> Body(std::string& buf);

  // The length of the body announced and not read yet.
  std::uint32_t Pending() const noexcept { return pending_; }
  // The bytes read from the stream and not taken yet: frames that the next
  // calls take without reading the stream.
  std::size_t Buffered() const noexcept { return end_ - pos_; }
  // The bytes the next frame needs buffered before Header and Body read no
  // stream: a header's size until one is buffered, then the header and its
  // body. Above kReadBuffer the frame can never be buffered whole.
  std::size_t Wanted() const noexcept;
  // Reads `from` once into the buffer behind the bytes already there, for a
  // caller that reads only whole frames: `from` may be a stream that returns
  // 0 when it has nothing now. The bytes added (0 for none); errors as the
  // stream gives them. Only between frames (no body pending) and while the
  // next frame is not buffered whole and fits the buffer.
  Result<std::size_t> ReadMore(quernhold::Reader& from);

 private:
  // Copies exactly n bytes into dst: ErrEOF when nothing was read at all,
  // ErrUnexpectedEOF when the stream ended part way.
  quernhold::Error ReadFull(char* dst, std::size_t n);
  quernhold::Error ReadBody(std::string& out, std::size_t n, bool reuse);
  // Refills the empty buffer with one read of the stream.
  quernhold::Error Fill();

  quernhold::Reader* r_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;  // the buffered bytes not taken yet
  std::uint32_t maxBody_;
  char header_[kHeaderSize] = {};
  std::uint32_t pending_ = 0;
};

}  // namespace quernhold::server::wire
