// The client end of the frame protocol: how the command line, tests and
// benchmarks call a running server.
//
// A Conn is one connection: it is found through a store directory's SERVE
// file (Found), dialled at an endpoint (Dial), or run over a byte stream
// handed to it (New). One receive thread per connection reads every frame
// and sorts it to its stream; any number of threads open streams and wait on
// their own. A call opens a stream with a REQUEST and reads its RESPONSE
// and, for a streamed answer, its DATA frames (Stream::Response, then
// Stream::Next until the last).
//
// Flow control: every REQUEST body is taken from the connection credit that
// the server grants; each stream's downloads are refunded to the server in
// CREDIT frames once half the stream's window has been read; uploads take
// from the stream's credit.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/sync.h"
#include "quernhold/server/internal/client/byte_stream.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/server/wire/published.h"

namespace quernhold::server::internal::client {

// The server reached through SERVE could not prove that it read that file's
// secret. The same value as reach::ErrUnproven; compare by identity.
extern const quernhold::Error& ErrUnproven;

// The server stopped answering: a watched connection heard nothing from it,
// not even the PONG to its PING, for the whole time it was given
// (Conn::WatchSilence). The connection's end wraps it.
extern const quernhold::Error ErrSilent;

// A request body: anything that appends its encoded form to a buffer, as
// every wire message does.
template <class M>
concept Message = requires(const M& m, std::string& out) { m.Append(out); };

// The sizes the client works with.
inline constexpr std::int64_t kWriterBound = 4 * 1024 * 1024;          // queued unwritten frames
inline constexpr std::uint32_t kHandshakeMaxBody = 64 * 1024 * 1024;   // a frame's body before WELCOME
inline constexpr std::int64_t kDefaultWindow = 2 * 1024 * 1024;        // a stream's receive window

namespace detail {
struct ConnState;
struct StreamState;
}  // namespace detail

// One piece of a streamed answer (Stream::Next).
struct Chunk {
  std::string body;
  // The frame carried END: the answer's trailer.
  bool last = false;
  // The body was read, but the CREDIT frame refunding the window could not
  // be written (the connection's writer has failed).
  quernhold::Error refund;
};

// One stream of a connection: the caller's side of one call. Move-only.
// Dropping a stream whose answer has not ended cancels it.
class Stream {
 public:
  Stream() noexcept = default;
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  std::uint32_t ID() const noexcept;

  // The body of the stream's RESPONSE, or the wire error it carries (found
  // with As<wire::Error>).
  Result<std::string> Response(const Context& ctx);
  // The next DATA frame of a streamed answer.
  Result<Chunk> Next(const Context& ctx);

  // Uploads one DATA frame on a stream opened without END, taking its
  // length from the stream's credit (waiting for the server's grants);
  // `last` ends the client's side. Fails once the server has ended the
  // stream, with why.
  quernhold::Error Send(const Context& ctx, std::string_view body, bool last);

  // Asks the server to stop the call (a CANCEL frame). The stream stays
  // readable: the server's final frame still arrives and ends it.
  quernhold::Error Cancel();

 private:
  friend class Conn;
  Stream(std::shared_ptr<detail::ConnState> conn, std::shared_ptr<detail::StreamState> s) noexcept;
  void Drop() noexcept;
  // Marks the stream cancelled; false when there is nothing to cancel (the
  // server ended it, or it was cancelled already).
  bool Cancelling();

  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> s_;
};

// One client connection. Move-only; dropping it closes it.
class Conn {
 public:
  Conn() noexcept = default;
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // What the server said in its WELCOME.
  const wire::Welcome& Welcome() const noexcept;

  // Opens a stream with a REQUEST of the method carrying the message; `end`
  // says that no upload follows. Waits while the connection credit holds
  // less than the body, and while the connection's writer is full.
  template <Message M>
  Result<Stream> Open(const Context& ctx, wire::Method method, const M& message, bool end) {
    std::string body;
    message.Append(body);
    return OpenBody(ctx, method, std::move(body), end);
  }
  // The same with a body already encoded.
  Result<Stream> OpenBody(const Context& ctx, wire::Method method, std::string body, bool end);

  // One call: a REQUEST with END, then its RESPONSE's body. The DATA frames
  // of a streamed answer are left unread (and the stream cancelled).
  template <Message M>
  Result<std::string> Call(const Context& ctx, wire::Method method, const M& message) {
    std::string body;
    message.Append(body);
    return CallBody(ctx, method, std::move(body));
  }
  Result<std::string> CallBody(const Context& ctx, wire::Method method, std::string body);

  // Writes one whole frame as it is given (header and body), for callers
  // that speak a frame the calls above do not.
  quernhold::Error SendFrame(const wire::Header& header, std::string_view body);

  // Closes the byte stream and waits until the receive thread has ended.
  quernhold::Error Close();
  // Closes the writing half only: the server sees the end of its input and
  // finishes what it was asked.
  quernhold::Error CloseWrite();
  // Fires when the receive thread has ended (the server dropped the
  // connection, it broke the protocol, or Close).
  Signal& Done() const noexcept;

  // Holds the server to answering, for a caller that must not wait for
  // ever on one that has stopped: once the connection has heard nothing
  // for a tenth of `within`, a PING goes out; once it has heard nothing,
  // that PING's PONG included, for `within`, it ends with ErrSilent ("the
  // server sent nothing for <within>, not even a PONG"), and every call
  // waiting on it returns. A server busy with a long call answers its
  // PINGs, and keeps the connection. A `within` of 0 stops the watch.
  void WatchSilence(Duration within);

 private:
  friend Result<Conn> New(const Context&, std::unique_ptr<ByteStream>, wire::Hello);
  friend struct ConnTesting;
  explicit Conn(std::shared_ptr<detail::ConnState> s) noexcept : s_(std::move(s)) {}

  std::shared_ptr<detail::ConnState> s_;
};

// The handshake over a byte stream: HELLO, then WELCOME (or the GOAWAY that
// refuses the connection, as a wire::Error). A protocol of 0 becomes 1 and an
// empty client name "quernhold-go-test". The wait for WELCOME ends with ctx:
// the stream is then closed and the context's error returned. On failure the
// stream is closed and no thread is left running.
Result<Conn> New(const Context& ctx, std::unique_ptr<ByteStream> stream, wire::Hello hello);

// Dials an endpoint, scheme:address ("unix:/path", "tcp://host:port"), under
// ctx and runs New over it. "tls" endpoints are dialled only when TLS options
// are given; "pipe" is refused ("named pipes are Windows'"), and any other
// scheme with "client: no transport %q".
Result<Conn> Dial(const Context& ctx, std::string_view endpoint, wire::Hello hello,
                  const TlsOptions* tls = nullptr);

// Reaches the shared server of a store directory through <dir>/server/SERVE:
// dials its first endpoint with a fresh challenge and returns the connection
// once the server has proved that it holds SERVE's secret (else
// ErrUnproven, the connection closed).
Result<Conn> Found(const Context& ctx, std::string_view dir, wire::Hello hello);

// Found's dial and proof, given the record read and the endpoint to dial
// (another route to the socket it names, for one).
Result<Conn> Proven(const Context& ctx, const wire::Published& published, std::string_view endpoint,
                    wire::Hello hello);

}  // namespace quernhold::server::internal::client
