#include "quernhold/server/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/internal/flow/flow.h"

namespace quernhold::server {

namespace files = ::quernhold::internal::files;

const Error ErrClosed = Sentinel(Error::New("use of closed network connection"));
const Error ErrNoHalfClose = Sentinel(Error::New("the connection does not close one way"));
const Error ErrStalled = Sentinel(Error::New("the peer read nothing written to it"));

namespace {

// A connected stream socket. Close shuts it down both ways, which wakes a
// blocked read or write at once; the descriptor goes with the object.
class Socket final : public Conn {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() override { ::close(fd_); }

  // A thread asleep in recv sleeps on the socket's one wait queue, which
  // also hears every "room to write" wake: while an answer streams out, each
  // buffer the peer takes would wake the reader for nothing. So a read that
  // follows much writing waits in poll for input alone, which those wakes
  // pass over; any other read blocks in recv, one system call.
  Result<std::size_t> Read(std::span<char> buf) override {
    iovec iov{buf.data(), buf.size()};
    return Receive(&iov, 1);
  }

  Result<std::size_t> ReadParts(std::span<char> first, std::span<char> then) override {
    iovec iov[2] = {{first.data(), first.size()}, {then.data(), then.size()}};
    return Receive(iov, 2);
  }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WriteFailed(errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      written_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    return {};
  }

  Error WriteParts(std::span<const std::string_view> parts) override {
    if (const int e = SendPartsFd(fd_, parts); e != 0) return WriteFailed(e);
    std::uint64_t n = 0;
    for (std::string_view p : parts) n += p.size();
    written_.fetch_add(n, std::memory_order_relaxed);
    return {};
  }

  Result<std::size_t> WriteNow(std::span<const std::string_view> parts) override {
    constexpr std::size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    std::size_t n = 0;
    for (std::string_view p : parts) {
      if (p.empty()) continue;
      if (n == kMaxIov) break;  // the rest goes with a later write
      iov[n++] = {const_cast<char*>(p.data()), p.size()};
    }
    if (n == 0) return std::size_t{0};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    for (;;) {
      const ssize_t sent = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        written_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
        return static_cast<std::size_t>(sent);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      if (closed_.load(std::memory_order_acquire)) return Fail(ClosedError());
      return Fail(files::SyscallError("write", errno));
    }
  }

  // The socket's send timeout: a blocking send that takes nothing for d
  // fails with EAGAIN.
  void SetStallLimit(Duration d) override {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0) stall_limit_ = d;
  }

  Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed;
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  Error CloseWrite() override {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed;
    if (::shutdown(fd_, SHUT_WR) != 0) return files::SyscallError("shutdown", errno);
    return {};
  }

  bool Spoke() override {
    if (heard_.load(std::memory_order_relaxed)) return true;
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
  }

  std::optional<uid_t> PeerUser() const override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
  }

 private:
  // One receive into the parts, waiting as Read describes.
  Result<std::size_t> Receive(iovec* iov, std::size_t count) {
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    const bool streaming = written - written_at_read_.exchange(written, std::memory_order_relaxed) >= kStreaming;
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::recvmsg(fd_, &m, streaming ? MSG_DONTWAIT : 0);
      if (n > 0) {
        if (!heard_.load(std::memory_order_relaxed)) heard_.store(true, std::memory_order_relaxed);
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(files::SyscallError("poll", errno));
        continue;
      }
      if (closed_.load(std::memory_order_acquire)) return Fail(ClosedError());
      if (n == 0) return Fail(ErrEOF);
      return Fail(files::SyscallError("read", errno));
    }
  }

  // Why a write failed with the system's error e. A blocking send that
  // times out took nothing for the stall limit: the peer reads nothing, and
  // the connection ends, waking its reader.
  Error WriteFailed(int e) {
    if ((e == EAGAIN || e == EWOULDBLOCK) && stall_limit_ > Duration::zero()) {
      stalled_.store(true, std::memory_order_release);
      (void)Close();  // a second Close says ErrClosed, which nobody needs
    }
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    return files::SyscallError("write", e);
  }

  // ErrClosed, or why the connection closed itself.
  Error ClosedError() const {
    if (stalled_.load(std::memory_order_acquire)) return Errorf("%w for %v", ErrStalled, stall_limit_);
    return ErrClosed;
  }

  // Bytes a read must follow to wait in poll: more than a page of records
  // or a batch of answers, less than the client's window of a download.
  static constexpr std::uint64_t kStreaming = 512 << 10;

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stalled_{false};  // closed because a write stalled
  std::atomic<bool> heard_{false};    // a read has returned bytes
  Duration stall_limit_{};            // set before the first write
  std::atomic<std::uint64_t> written_{0};         // bytes sent so far
  std::atomic<std::uint64_t> written_at_read_{0};  // written_ when the last read began
};

// Standard input and output (or any two descriptors): non-blocking copies of
// both, each wait a poll that an event descriptor ends when the connection
// closes.
class Stdio final : public Conn {
 public:
  Stdio(int in, int out, int wake) : in_(in), out_(out), wake_(wake) {}
  ~Stdio() override {
    ::close(in_);
    if (out_ >= 0) ::close(out_);
    ::close(wake_);
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(ClosedError());
      const ssize_t n = ::read(in_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Fail(ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(files::SyscallError("read", errno));
      if (Error err = Await(in_, POLLIN)) return Fail(err);
    }
  }

  Error Write(std::string_view data) override {
    std::lock_guard g(write_mu_);
    while (!data.empty()) {
      if (closed_.load(std::memory_order_acquire) || out_ < 0) return ErrClosed;
      const ssize_t n = ::write(out_, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return files::SyscallError("write", errno);
      if (Error err = Await(out_, POLLOUT, stall_limit_)) return err;
    }
    return {};
  }

  Error WriteParts(std::span<const std::string_view> parts) override {
    return internal::flow::WriteJoined(*this, parts);
  }

  Result<std::size_t> WriteNow(std::span<const std::string_view> parts) override {
    std::lock_guard g(write_mu_);
    if (closed_.load(std::memory_order_acquire) || out_ < 0) return Fail(ErrClosed);
    std::size_t taken = 0;
    for (std::string_view p : parts) {
      while (!p.empty()) {
        const ssize_t n = ::write(out_, p.data(), p.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return taken;
        if (n < 0) return Fail(files::SyscallError("write", errno));
        p.remove_prefix(static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
      }
    }
    return taken;
  }

  void SetStallLimit(Duration d) override {
    std::lock_guard g(write_mu_);
    stall_limit_ = d;
  }

  // Wakes every wait for good: the event is never read.
  Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return {};
  }

  // Waits for a write in progress (one that waits on a peer that reads
  // nothing ends with Close).
  Error CloseWrite() override {
    std::lock_guard g(write_mu_);
    if (closed_.load(std::memory_order_acquire) || out_ < 0) return ErrClosed;
    const int fd = std::exchange(out_, -1);
    return ::close(fd) == 0 ? Error{} : files::SyscallError("close", errno);
  }

 private:
  // Waits until fd is ready for events or the connection closes. A limit
  // above zero bounds the wait: past it the connection has stalled, and it
  // closes.
  Error Await(int fd, short events, Duration limit = {}) {
    const auto until = SteadyClock::now() + limit;
    for (;;) {
      int wait = -1;
      if (limit > Duration::zero()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
        if (left <= 0) {
          stalled_.store(true, std::memory_order_release);
          (void)Close();  // a second Close says ErrClosed, which nobody needs
          return ClosedError();
        }
        wait = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
      }
      pollfd p[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, wait) < 0) {
        if (errno == EINTR) continue;
        return files::SyscallError("poll", errno);
      }
      if (closed_.load(std::memory_order_acquire)) return ClosedError();
      if (p[0].revents) return {};
    }
  }

  Error ClosedError() const {
    if (stalled_.load(std::memory_order_acquire)) return Errorf("%w for %v", ErrStalled, stall_limit_);
    return ErrClosed;
  }

  const int in_;
  int out_;  // -1 once closed one way; guarded by write_mu_
  const int wake_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stalled_{false};  // closed because a write stalled
  Duration stall_limit_{};            // guarded by write_mu_; read after stalled_ by the reader
};

}  // namespace

std::unique_ptr<Conn> SocketConn(int fd) { return std::make_unique<Socket>(fd); }

Result<std::unique_ptr<Conn>> StdioConn(int in, int out) {
  // A write to a pipe whose reader has gone raises SIGPIPE, which by default
  // ends the process: the write must fail instead. (Sockets say so per send.)
  struct sigaction old{};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
  }
  const int rin = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
  if (rin < 0) return Fail(files::SyscallError("dup", errno));
  const int rout = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  if (rout < 0) {
    const int code = errno;
    ::close(rin);
    return Fail(files::SyscallError("dup", code));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int code = errno;
    ::close(rin);
    ::close(rout);
    return Fail(files::SyscallError("eventfd", code));
  }
  for (int fd : {rin, rout}) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Conn>(new Stdio(rin, rout, wake));
}

}  // namespace quernhold::server
