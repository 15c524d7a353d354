// The byte streams a client connection runs over: a connected socket (Unix or
// TCP), a TLS session over TCP, or a pair of descriptors such as the standard
// input and output of a server process. Each one can be closed from another
// thread while a read or a write waits on it, which then returns; its
// descriptors are released only when the object goes.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"

namespace quernhold::server::internal::client {

class ByteStream : public quernhold::Reader, public quernhold::Writer {
 public:
  // Ends both directions: a read or write waiting on the stream returns, and
  // every later one fails. Only the first call closes anything.
  virtual quernhold::Error Close() = 0;
  // Whether the writing half can be closed alone (CloseWrite).
  virtual bool ClosesOneWay() const noexcept = 0;
  // Closes the writing half: the peer reads the end of the stream, while
  // reading goes on. Only where ClosesOneWay is true.
  virtual quernhold::Error CloseWrite() = 0;

  // The descriptor that polls readable when a read would find bytes (or the
  // end, or Close), for a stream whose reads a caller may take in turn
  // without a thread in between; -1 for a stream that holds bytes a poll
  // cannot see (TLS) or that Close does not wake through it.
  virtual int PollDescriptor() const noexcept { return -1; }
  // Reads what is there now without waiting: 0 when nothing is, the end of
  // the stream as ErrEOF. Only where PollDescriptor is a descriptor.
  virtual Result<std::size_t> ReadNow(std::span<char> buf);
};

// A connected stream socket, owned from now on. Writes never raise SIGPIPE.
std::unique_ptr<ByteStream> SocketStream(int fd);

// A stream that reads read_fd and writes write_fd (a child's standard output
// and input, say), both owned from now on. CloseWrite closes write_fd.
std::unique_ptr<ByteStream> DescriptorPair(int read_fd, int write_fd);

// How a TLS connection checks the server: the certificates it trusts (a PEM
// file; empty trusts the system's) and the name the server's certificate must
// carry (empty: the host of the address dialled). TLS 1.2 is the least
// version spoken; the server's certificate is always verified.
struct TlsOptions {
  std::string ca_file;
  std::string server_name;
};

// Dials a "tcp" or "unix" address (host:port, or a socket path) under ctx:
// the dial ends with the context. TCP connections carry TCP_NODELAY.
// Failures read "dial <network> <address>: ..." around the system's error
// or the context's.
Result<std::unique_ptr<ByteStream>> DialStream(const Context& ctx, std::string_view network,
                                               std::string_view address);

// Dials host:port over TCP and runs the TLS handshake under ctx.
Result<std::unique_ptr<ByteStream>> DialTls(const Context& ctx, std::string_view address,
                                            const TlsOptions& options);

}  // namespace quernhold::server::internal::client
