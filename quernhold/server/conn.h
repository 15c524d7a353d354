// Connections and listeners: the byte streams a server serves and where it
// takes them from.
//
// A Conn is read by one thread and written by one at a time (the frame
// writer's leader); Close may come from any thread and makes a blocked Read
// or Write return. The descriptor itself is released when the Conn goes, so
// it is never reused while a thread still uses it. Every descriptor is
// close-on-exec and no write raises SIGPIPE.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"

namespace quernhold::server {

// What Read and Write return once the connection was closed on this side,
// and what Accept returns once the listener was closed.
extern const Error ErrClosed;
// CloseWrite of a connection that cannot close one way alone.
extern const Error ErrNoHalfClose;
// A write the peer took nothing of for the connection's stall limit: the
// connection is closed, and its reads fail with this error too.
extern const Error ErrStalled;

class Conn : public quernhold::Reader, public quernhold::Writer {
 public:
  // Ends the connection both ways: blocked reads and writes return, later
  // ones fail with ErrClosed. A second call returns ErrClosed.
  virtual Error Close() = 0;
  // Closes the writing side alone (the peer reads the end of the stream);
  // ErrNoHalfClose when the connection cannot.
  virtual Error CloseWrite() = 0;
  virtual bool CanCloseWrite() const { return true; }
  // The user id of the peer process, where the system tells it (local
  // sockets).
  virtual std::optional<uid_t> PeerUser() const { return std::nullopt; }

  // Writes what the connection takes at once of the parts (their
  // concatenation, in order) without ever waiting, and returns the count of
  // bytes taken; the caller writes the rest later. A connection that cannot
  // write without waiting takes none.
  virtual Result<std::size_t> WriteNow(std::span<const std::string_view> parts) {
    (void)parts;
    return std::size_t{0};
  }
  // Whether bytes WriteNow took are still held by the connection itself (a
  // TLS record the socket did not take at once): its next Write, even of
  // nothing, sends them.
  virtual bool Holding() { return false; }
  // Whether the peer has sent anything yet: bytes read already, or waiting
  // to be read. Any thread; it never waits.
  virtual bool Spoke() { return true; }
  // For a peer that has spoken, but is still in a handshake of the
  // transport's own (TLS): since when that handshake has waited for the
  // peer's next flight, of which nothing has come. None while the peer's
  // bytes wait to be read or answered, and once the handshake is done. Any
  // thread; it never waits.
  virtual std::optional<SteadyTime> Stalled() { return std::nullopt; }
  // From now on a write that the peer takes nothing of for d fails with
  // ErrStalled and closes the connection, so a peer that stops reading
  // cannot hold a writer for ever. Zero, the default, waits without limit.
  virtual void SetStallLimit(Duration d) { (void)d; }
};

// A connection over a connected stream socket, which it owns.
std::unique_ptr<Conn> SocketConn(int fd);

// A connection over two descriptors, read from `in` and written to `out`
// (standard input and output): both are duplicated, so the originals stay
// open, and made non-blocking. CloseWrite closes the writing descriptor.
// SIGPIPE, when it has its default action, is ignored from then on, so a
// reader that went away fails a write instead of ending the process.
Result<std::unique_ptr<Conn>> StdioConn(int in, int out);

class TLSConfig;

// Where a server takes connections from.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. After Close: ErrClosed.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // The endpoint text that names this listener.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  // Whether its connections are remote (they present a token).
  virtual bool Remote() const = 0;
};

// Opens an endpoint "scheme:address" ("//" may follow the colon):
//   tcp:host:port   a TCP socket; remote; Addr "tcp://" and the bound address
//   tls:host:port   the same, each connection speaking TLS with tls; remote
//   unix:path       a Unix-domain socket (mode 0600); local; Addr unchanged
//   pipe:name       refused: named pipes are Windows'
// Port 0 lets the system choose; ":port" listens on every interface.
Result<std::shared_ptr<Listener>> Listen(const Context& ctx, std::string_view endpoint,
                                         std::shared_ptr<const TLSConfig> tls = nullptr);

// Whether a "tcp:" or "tls:" listener's address is a loopback one, which no
// other machine can reach.
bool IsLoopbackEndpoint(std::string_view addr);

}  // namespace quernhold::server
