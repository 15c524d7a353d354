// TLS through OpenSSL. One SSL object serves the connection's reader and its
// writer's leader, which run on different threads; OpenSSL allows no two
// calls on one SSL object at once, so every call takes the connection's
// lock. The SSL object reads and writes memory buffers only; the socket is
// read by the reader alone (outside the lock) and written, in the order the
// TLS records were made, under a second lock. So no thread ever waits on the
// network while it holds the SSL object, and the reader never waits for a
// writer: once the handshake is done, records its reads make (rare) go out
// as far as the socket takes them at once, or with the next write.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "quernhold/base/format.h"
#include "quernhold/internal/digest/openssl.h"
#include "quernhold/server/internal/flow/flow.h"
#include "quernhold/server/tls.h"
#include "quernhold/server/tls_conn.h"

namespace quernhold::server {

struct TLSConfig::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

TLSConfig::TLSConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSConfig::~TLSConfig() = default;

namespace {

// The reason of OpenSSL's last error on this thread, emptying its queue.
std::string Reason() {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (unsigned long next = ERR_get_error()) last = next;
  if (last == 0) return "unknown failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The most one write hands OpenSSL at once, so a large batch is sent as it
// is encrypted rather than encrypted whole first.
constexpr std::size_t kWriteSlice = 64 * 1024;

class TLSConn final : public Conn {
 public:
  TLSConn(std::unique_ptr<Conn> raw, int fd, SSL* ssl, BIO* in, BIO* out)
      : raw_(std::move(raw)), fd_(fd), ssl_(ssl), in_(in), out_(out) {}
  ~TLSConn() override { SSL_free(ssl_); }  // with its two buffers

  Result<std::size_t> Read(std::span<char> buf) override {
    const int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
    for (;;) {
      int r, e;
      bool shaken;  // before this read: the read that ends a handshake may make its last records
      {
        std::lock_guard g(mu_);
        shaken = SSL_is_init_finished(ssl_);
        ERR_clear_error();
        r = SSL_read(ssl_, buf.data(), want);
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (!shaken && SSL_is_init_finished(ssl_)) shaken_.store(true, std::memory_order_release);
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE &&
            e != SSL_ERROR_ZERO_RETURN)
          failure_ = Reason();
      }
      // In the handshake, the wait for the peer's next flight is its
      // silence once it has sent a first one: from before the server's
      // flight goes out, which the peer may answer at once.
      if (e == SSL_ERROR_WANT_READ && heard_.load(std::memory_order_relaxed) &&
          !shaken_.load(std::memory_order_relaxed))
        waiting_since_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_release);
      // The handshake's records are the reader's to send, and the peer
      // waits for them; later ones must not make the reader wait.
      if (Error err = shaken ? FlushOutNow() : FlushOut()) return Fail(err);
      switch (e) {
        case SSL_ERROR_NONE: return static_cast<std::size_t>(r);
        case SSL_ERROR_ZERO_RETURN: return Fail(ErrEOF);
        case SSL_ERROR_WANT_WRITE: continue;  // memory buffers take all
        case SSL_ERROR_WANT_READ: {
          Result<std::size_t> n = raw_->Read({in_buf_, sizeof in_buf_});
          waiting_since_.store(0, std::memory_order_release);
          heard_.store(true, std::memory_order_relaxed);
          if (!n) {
            Wake();
            return Fail(n.error());
          }
          {
            std::lock_guard g(mu_);
            BIO_write(in_, in_buf_, static_cast<int>(*n));
            fed_++;
          }
          cv_.notify_all();
          continue;
        }
        default: {
          std::lock_guard g(mu_);
          return Fail(Errorf("tls: %s", failure_));
        }
      }
    }
  }

  Error Write(std::string_view data) override {
    if (data.empty()) return FlushOut();  // what WriteNow left held
    while (!data.empty()) {
      const std::size_t slice = std::min(data.size(), kWriteSlice);
      int r, e;
      std::uint64_t fed;
      {
        std::lock_guard g(mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, data.data(), static_cast<int>(slice));
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        fed = fed_;
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failure_ = Reason();
      }
      if (Error err = FlushOut()) return err;
      if (e == SSL_ERROR_NONE) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) continue;
      if (e == SSL_ERROR_WANT_READ) {
        // The handshake is not done: the reader brings the peer's bytes.
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return fed_ != fed || ended_; });
        if (ended_) return ErrClosed;
        continue;
      }
      std::lock_guard g(mu_);
      return Errorf("tls: %s", failure_);
    }
    return {};
  }

  // Encrypts all of the parts and sends what the socket takes at once; the
  // records it does not take are held for the next write. Takes nothing
  // while another write is under way, or before the handshake is done.
  Result<std::size_t> WriteNow(std::span<const std::string_view> parts) override {
    std::unique_lock w(write_mu_, std::try_to_lock);
    if (!w) return std::size_t{0};
    std::size_t taken = 0;
    {
      std::lock_guard g(mu_);
      if (!SSL_is_init_finished(ssl_)) return std::size_t{0};
      std::string joined;
      for (std::string_view p : parts) joined.append(p);
      for (std::string_view rest = joined; !rest.empty();) {
        ERR_clear_error();
        const int r = SSL_write(ssl_, rest.data(), static_cast<int>(std::min(rest.size(), kWriteSlice)));
        if (r <= 0) {
          const int e = SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
          failure_ = Reason();
          return Fail(Errorf("tls: %s", failure_));
        }
        rest.remove_prefix(static_cast<std::size_t>(r));
        taken += static_cast<std::size_t>(r);
      }
      TakeOutLocked();
    }
    flush_wanted_.store(false, std::memory_order_relaxed);
    if (Error err = SendPendingNow()) return Fail(err);
    return taken;
  }

  bool Holding() override { return holding_.load(std::memory_order_acquire); }

  Error Close() override {
    Wake();
    return raw_->Close();
  }

  bool Spoke() override { return raw_->Spoke(); }
  // A peer that sent a ClientHello and stops is no more proven than a
  // silent one; a prompt one answers each flight of the server at once.
  std::optional<SteadyTime> Stalled() override {
    if (shaken_.load(std::memory_order_acquire)) return std::nullopt;
    const SteadyTime::rep since = waiting_since_.load(std::memory_order_acquire);
    if (since == 0) return std::nullopt;  // nothing heard yet, or the server's turn
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) == 0 && n > 0) return std::nullopt;
    return SteadyTime(SteadyTime::duration(since));
  }
  void SetStallLimit(Duration d) override { raw_->SetStallLimit(d); }

  // TLS makes a record of every write: a frame's header joins its body.
  Error WriteParts(std::span<const std::string_view> parts) override {
    return internal::flow::WriteJoined(*this, parts);
  }

  Error CloseWrite() override {
    {
      std::lock_guard g(mu_);
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);  // close_notify; a connection that never shook hands has none to send
      ERR_clear_error();
    }
    if (Error err = FlushOut()) return err;
    return raw_->CloseWrite();
  }

 private:
  // Moves what OpenSSL has written into the outgoing buffer behind the
  // records held already; with mu_ and write_mu_ held.
  void TakeOutLocked() {
    const std::size_t pending = BIO_ctrl_pending(out_);
    if (pending == 0) return;
    const std::size_t at = pending_.size();
    pending_.resize(at + pending);
    const int n = BIO_read(out_, pending_.data() + at, static_cast<int>(pending));
    pending_.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
  }

  // Sends the held records as far as the socket takes them at once; with
  // write_mu_ held.
  Error SendPendingNow() {
    if (!pending_.empty()) {
      const std::string_view part = pending_;
      Result<std::size_t> n = raw_->WriteNow({&part, 1});
      if (!n) return n.error();
      pending_.erase(0, *n);
    }
    holding_.store(!pending_.empty(), std::memory_order_release);
    return {};
  }

  // Sends every record made so far, in order, waiting for the socket. A
  // reader that could not take write_mu_ meanwhile left its records behind
  // the writer's: they go before this returns.
  Error FlushOut() {
    for (;;) {
      {
        std::lock_guard w(write_mu_);
        flush_wanted_.store(false, std::memory_order_relaxed);
        for (;;) {
          {
            std::lock_guard g(mu_);
            TakeOutLocked();
          }
          if (pending_.empty()) break;
          Error err = raw_->Write(pending_);
          pending_.clear();
          if (err) {
            holding_.store(false, std::memory_order_release);
            return err;
          }
        }
        holding_.store(false, std::memory_order_release);
      }
      if (!flush_wanted_.exchange(false, std::memory_order_acq_rel)) return {};
    }
  }

  // The reader's flush: never waits. While a writer holds the socket, the
  // records stay for it to send after its own.
  Error FlushOutNow() {
    {
      std::lock_guard g(mu_);
      if (BIO_ctrl_pending(out_) == 0) return {};
    }
    flush_wanted_.store(true, std::memory_order_release);
    std::unique_lock w(write_mu_, std::try_to_lock);
    if (!w) return {};
    flush_wanted_.store(false, std::memory_order_relaxed);
    {
      std::lock_guard g(mu_);
      TakeOutLocked();
    }
    return SendPendingNow();
  }

  void Wake() {
    {
      std::lock_guard g(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  std::unique_ptr<Conn> raw_;
  const int fd_;  // raw_'s socket, to see what waits in it
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  std::mutex write_mu_;  // taken before mu_; the socket's writing side and pending_
  std::string pending_;  // records taken from out_ and not on the socket yet
  std::atomic<bool> holding_{false};       // pending_ holds records
  std::atomic<bool> flush_wanted_{false};  // a reader left records while write_mu_ was taken
  // The reader's: a first read returned bytes; the handshake is done; since
  // when the reader waits for the peer in the handshake (0: it does not).
  std::atomic<bool> heard_{false};
  std::atomic<bool> shaken_{false};
  std::atomic<SteadyTime::rep> waiting_since_{0};
  std::mutex mu_;        // every call on ssl_, and the fields below
  std::condition_variable cv_;
  std::uint64_t fed_ = 0;
  bool ended_ = false;
  std::string failure_;
  char in_buf_[16 * 1024];  // the reader's alone
};

}  // namespace

Result<std::shared_ptr<const TLSConfig>> TLSConfig::Load(std::string_view cert_file, std::string_view key_file) {
  ::quernhold::internal::digest::InitOpenSSL();
  auto impl = std::make_unique<Impl>();
  ERR_clear_error();
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl->ctx) return Fail(Errorf("tls: %s", Reason()));
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(impl->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // No session tickets: a remote client reconnects with a full handshake,
  // and the server writes nothing the client did not ask for.
  SSL_CTX_set_num_tickets(impl->ctx, 0);
  const std::string cert(cert_file), key(key_file);
  if (SSL_CTX_use_certificate_chain_file(impl->ctx, cert.c_str()) != 1)
    return Fail(Errorf("tls: certificate %s: %s", cert, Reason()));
  if (SSL_CTX_use_PrivateKey_file(impl->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail(Errorf("tls: key %s: %s", key, Reason()));
  if (SSL_CTX_check_private_key(impl->ctx) != 1)
    return Fail(Errorf("tls: key %s does not belong to certificate %s: %s", key, cert, Reason()));
  return std::shared_ptr<const TLSConfig>(new TLSConfig(std::move(impl)));
}

Result<std::unique_ptr<Conn>> TLSServerConn(int fd, const TLSConfig& config) {
  std::unique_ptr<Conn> raw = SocketConn(fd);
  ERR_clear_error();
  SSL* ssl = SSL_new(config.impl().ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    const std::string why = Reason();
    SSL_free(ssl);
    BIO_free(in);
    BIO_free(out);
    return Fail(Errorf("tls: %s", why));
  }
  BIO_set_mem_eof_return(in, -1);  // empty means "more to come", never the end
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<Conn>(new TLSConn(std::move(raw), fd, ssl, in, out));
}

}  // namespace quernhold::server
