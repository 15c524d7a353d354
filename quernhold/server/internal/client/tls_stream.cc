// A TLS session over a non-blocking TCP socket. One mutex guards every call
// into the session, so the receive thread's reads and the writer's writes
// never use it at once; the waits for the socket happen outside the mutex.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>

#include "quernhold/base/format.h"
#include "quernhold/internal/digest/openssl.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/internal/client/byte_stream.h"
#include "quernhold/server/internal/client/descriptor_wait.h"
#include "quernhold/server/internal/flow/flow.h"

namespace quernhold::server::internal::client {

namespace files = quernhold::internal::files;

namespace {

// Read, Write and CloseWrite wrap this sentinel with %w once Close has run, so a caller can match
// the closed case under any prefix.
const Error kErrClosed = Sentinel(Error::New("use of closed network connection"));

// The library's queued errors as one text (the oldest first), and the queue
// emptied.
std::string TlsErrors() {
  // ERR_get_error pops the oldest queued error and returns 0 once the queue is empty, so the loop
  // both joins the texts and empties the queue; an empty queue yields "unknown failure".
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown failure" : out;
}

// Deleters so that unique_ptr frees the context and the session with the library's own calls.
struct CtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};

// Owns both the descriptor and the session bound to it; reads and writes may run on different
// threads, and Close may come from a third.
class Tls final : public ByteStream {
 public:
  Tls(int fd, std::unique_ptr<SSL, SslFree> ssl) noexcept : fd_(fd), ssl_(std::move(ssl)) {}
  ~Tls() override {
    // The session is freed before its descriptor closes, so it never refers to a closed
    // descriptor.
    ssl_.reset();
    ::close(fd_);
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(Errorf("read: %w", kErrClosed));
      std::size_t got = 0;
      int rc, code;
      std::string failure;
      {
        std::lock_guard g(mu_);
        // SSL_get_error consults this thread's error queue, so stale entries from an earlier call
        // would misclassify this one.
        ERR_clear_error();
        rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got);
        code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        // The code and the error text are taken under the lock, because the writer's next call
        // changes the session's state.
        if (code == SSL_ERROR_SSL) failure = TlsErrors();
      }
      if (rc == 1) return got;
      switch (code) {
        case SSL_ERROR_ZERO_RETURN:
          return Fail(ErrEOF);
        // The wait runs outside the lock, so the writer can proceed while this reader waits for
        // input.
        case SSL_ERROR_WANT_READ:
          if (quernhold::Error err = Await(POLLIN)) return Fail(Errorf("read: %w", err));
          continue;
        case SSL_ERROR_WANT_WRITE:
          if (quernhold::Error err = Await(POLLOUT)) return Fail(Errorf("read: %w", err));
          continue;
        // A closed_ flag means Close's shutdown caused the failure, so kErrClosed is reported
        // instead; otherwise errno 0 is read as the peer ending the stream.
        case SSL_ERROR_SYSCALL:
          if (closed_.load(std::memory_order_acquire)) return Fail(Errorf("read: %w", kErrClosed));
          if (errno == 0) return Fail(ErrEOF);
          return Fail(Errorf("read: %w", files::SyscallError("read", errno)));
        default:
          if (closed_.load(std::memory_order_acquire)) return Fail(Errorf("read: %w", kErrClosed));
          return Fail(Errorf("read: tls: %s", failure));
      }
    }
  }

  // Each successful call removes `put` bytes. For example, 10 bytes with put = 10 empty `data`,
  // and the loop returns.
  quernhold::Error Write(std::string_view data) override {
    // A write that must be retried is retried with the same bytes, as the
    // library asks.
    while (!data.empty()) {
      if (closed_.load(std::memory_order_acquire)) return Errorf("write: %w", kErrClosed);
      std::size_t put = 0;
      int rc, code;
      std::string failure;
      {
        std::lock_guard g(mu_);
        ERR_clear_error();
        rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &put);
        code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (code == SSL_ERROR_SSL) failure = TlsErrors();
      }
      if (rc == 1) {
        data.remove_prefix(put);
        continue;
      }
      switch (code) {
        case SSL_ERROR_WANT_READ:
          if (quernhold::Error err = Await(POLLIN)) return Errorf("write: %w", err);
          continue;
        case SSL_ERROR_WANT_WRITE:
          if (quernhold::Error err = Await(POLLOUT)) return Errorf("write: %w", err);
          continue;
        case SSL_ERROR_SYSCALL:
          if (closed_.load(std::memory_order_acquire)) return Errorf("write: %w", kErrClosed);
          // A syscall failure with errno 0 is still reported, as EPIPE.
          return Errorf("write: %w", files::SyscallError("write", errno != 0 ? errno : EPIPE));
        default:
          if (closed_.load(std::memory_order_acquire)) return Errorf("write: %w", kErrClosed);
          return Errorf("write: tls: %s", failure);
      }
    }
    return {};
  }

  // TLS makes a record of every write: a frame's header joins its body.
  quernhold::Error WriteParts(std::span<const std::string_view> parts) override {
    // Joining the parts makes one write, so one frame goes out as one record and not two.
    return server::internal::flow::WriteJoined(*this, parts);
  }

  quernhold::Error Close() override {
    // The exchange lets only the first Close succeed. Shutdown wakes any thread parked in Await,
    // and that thread's next loop sees closed_. The descriptor itself stays open until the
    // destructor runs.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return Errorf("close: %w", kErrClosed);
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  // True because CloseWrite below can close the sending side alone.
  bool ClosesOneWay() const noexcept override { return true; }

  quernhold::Error CloseWrite() override {
    // close_notify, then the socket's own half-close.
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Errorf("close: %w", kErrClosed);
      int rc, code;
      {
        std::lock_guard g(mu_);
        ERR_clear_error();
        rc = SSL_shutdown(ssl_.get());
        // A result of 0 (close_notify sent, not yet received) or 1 both end the loop. Only the
        // want-read and want-write cases retry; any other error is cleared and ignored before the
        // socket half-closes.
        code = rc >= 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (code != SSL_ERROR_NONE) ERR_clear_error();
      }
      if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
        if (quernhold::Error err = Await(code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN)) return err;
        continue;
      }
      break;
    }
    if (::shutdown(fd_, SHUT_WR) != 0) return files::SyscallError("shutdown", errno);
    return {};
  }

 private:
  // The wait has no deadline and retries on EINTR; only socket readiness or Close's shutdown ends
  // it.
  quernhold::Error Await(short events) {
    pollfd p{fd_, events, 0};
    while (::poll(&p, 1, -1) < 0)
      if (errno != EINTR) return files::SyscallError("poll", errno);
    return {};
  }

  int fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

bool IsAddress(const std::string& host) {
  // The buffer is sized for an IPv6 address, so it also holds an IPv4 one.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string HostOf(std::string_view address) {
  // The port after the last colon and any brackets are stripped. For example, "[::1]:443" gives
  // "::1", "db:7000" gives "db", and ":7000" gives "localhost".
  std::string_view h = address.substr(0, address.rfind(':'));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h.empty() ? "localhost" : h);
}

}  // namespace

Result<std::unique_ptr<ByteStream>> DialTls(const Context& ctx, std::string_view address,
                                            const TlsOptions& options) {
  // Each dial builds its own context, which requires the peer's certificate to verify against
  // ca_file or, when that is empty, the default paths.
  auto failed = [&](std::string_view what) { return Fail(Errorf("dial tls %s: %s", address, what)); };
  ::quernhold::internal::digest::InitOpenSSL();
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return failed(TlsErrors());
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  // No renegotiation is allowed, and a peer that closes without close_notify is read as an
  // ordinary end.
  SSL_CTX_set_options(tls.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
  const int loaded = options.ca_file.empty()
                         ? SSL_CTX_set_default_verify_paths(tls.get())
                         : SSL_CTX_load_verify_locations(tls.get(), options.ca_file.c_str(), nullptr);
  if (loaded != 1) return failed(Sprintf("certificates %q: %s", options.ca_file, TlsErrors()));

  // From here on, every failure closes fd before returning.
  Result<int> fd = DialDescriptor(ctx, "tcp", address);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls.get()));
  if (!ssl || SSL_set_fd(ssl.get(), *fd) != 1) {
    ::close(*fd);
    return failed(TlsErrors());
  }
  const std::string name = options.server_name.empty() ? HostOf(address) : options.server_name;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An IP literal is checked against the certificate's IP entries and sends no SNI. A host name is
  // both sent as SNI and checked against the certificate.
  const bool checked = IsAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                       : SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 &&
                                             SSL_set1_host(ssl.get(), name.c_str()) == 1;
  if (!checked) {
    ::close(*fd);
    return failed(Sprintf("server name %q: %s", name, TlsErrors()));
  }
  SSL_set_connect_state(ssl.get());
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl.get());
    if (rc == 1) break;
    const int code = SSL_get_error(ssl.get(), rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      // Unlike Tls::Await, the handshake's waits obey ctx, so a dial can be cancelled or time out.
      if (quernhold::Error err = WaitDescriptor(ctx, *fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
        ::close(*fd);
        return Fail(Errorf("dial tls %s: %w", address, err));
      }
      continue;
    }
    std::string why;
    // A failed certificate check is reported in preference to the generic error it causes.
    if (const long v = SSL_get_verify_result(ssl.get()); v != X509_V_OK)
      why = Sprintf("certificate: %s", X509_verify_cert_error_string(v));
    else if (code == SSL_ERROR_SYSCALL)
      why = errno != 0 ? files::SyscallError("handshake", errno).Text() : "the server closed the connection";
    else
      why = TlsErrors();
    // The session is freed before its descriptor closes, in the same order as the destructor.
    ssl.reset();
    ::close(*fd);
    return failed(why);
  }
  // The descriptor and the session pass to Tls, which closes and frees them from now on.
  return std::unique_ptr<ByteStream>(std::make_unique<Tls>(*fd, std::move(ssl)));
}

}  // namespace quernhold::server::internal::client
