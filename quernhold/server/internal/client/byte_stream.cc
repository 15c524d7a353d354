/*
 * Provides the byte streams a client connection runs over, and the dialling that opens them.
 * Socket wraps one connected descriptor in blocking mode, and its Close wakes a waiting read or
 * write with shutdown. Pair instead keeps two descriptors non-blocking and waits in poll next to
 * eventfds that Close and CloseWrite raise. Both check an atomic closed flag before every system
 * call. In each, the descriptors are closed only in the destructor. DialStream is DialDescriptor
 * followed by SocketStream: DialDescriptor resolves a unix path or a host:port and connects
 * without blocking under the context.
 */
#include "quernhold/server/internal/client/byte_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/internal/client/descriptor_wait.h"
#include "quernhold/server/internal/flow/flow.h"

namespace quernhold::server::internal::client {

namespace files = quernhold::internal::files;

namespace {

// Every operation refused after Close wraps this one value with %w.
const Error kErrClosed = Sentinel(Error::New("use of closed network connection"));

// Close only shuts the socket down; the descriptor number is released in the destructor, so a
// thread still inside recvmsg or send cannot touch a number the process has reused.
class Socket final : public ByteStream {
 public:
  explicit Socket(int fd) noexcept : fd_(fd) {}
  ~Socket() override { ::close(fd_); }

  Result<std::size_t> Read(std::span<char> buf) override {
    iovec iov{buf.data(), buf.size()};
    return Receive(&iov, 1, 0);
  }

  // One recvmsg scatters the bytes over both buffers, filling first before any go into then.
  Result<std::size_t> ReadParts(std::span<char> first, std::span<char> then) override {
    iovec iov[2] = {{first.data(), first.size()}, {then.data(), then.size()}};
    return Receive(iov, 2, 0);
  }

  int PollDescriptor() const noexcept override { return fd_; }

  // The descriptor stays blocking; MSG_DONTWAIT makes only this one receive non-blocking, and
  // Receive turns its EAGAIN into 0.
  Result<std::size_t> ReadNow(std::span<char> buf) override {
    iovec iov{buf.data(), buf.size()};
    return Receive(&iov, 1, MSG_DONTWAIT);
  }

  // Loops over partial sends, checking closed_ before each, so a Close between two sends stops the
  // rest. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of SIGPIPE.
  quernhold::Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load(std::memory_order_acquire)) return WriteError(kErrClosed);
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WriteError(files::SyscallError("write", errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  quernhold::Error WriteParts(std::span<const std::string_view> parts) override {
    if (closed_.load(std::memory_order_acquire)) return WriteError(kErrClosed);
    // SendPartsFd reports an errno value, 0 meaning everything was sent.
    if (const int e = SendPartsFd(fd_, parts); e != 0) return WriteError(files::SyscallError("write", e));
    return {};
  }

  quernhold::Error Close() override {
    // The exchange lets only the first Close shut the socket down; any later call reports the
    // stream closed.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return WriteError(kErrClosed);
    // Wakes a read or write blocked on the socket; the descriptor itself is
    // released with the object, once no thread can be using it.
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  bool ClosesOneWay() const noexcept override { return true; }

  quernhold::Error CloseWrite() override {
    if (closed_.load(std::memory_order_acquire)) return WriteError(kErrClosed);
    // Unlike the other failures, this one is not wrapped in "write:".
    if (::shutdown(fd_, SHUT_WR) != 0) return files::SyscallError("shutdown", errno);
    return {};
  }

 private:
  static quernhold::Error ReadError(quernhold::Error cause) { return Errorf("read: %w", cause); }
  static quernhold::Error WriteError(quernhold::Error cause) { return Errorf("write: %w", cause); }

  // One receive into the parts: the count read, the end of the stream as
  // ErrEOF, or 0 when a receive with MSG_DONTWAIT finds nothing.
  Result<std::size_t> Receive(iovec* iov, std::size_t count, int flags) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(ReadError(kErrClosed));
      const ssize_t n = ::recvmsg(fd_, &m, flags);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        // After Close, shutdown makes a blocked recvmsg return 0, so closed_ is checked again to
        // report the close rather than the end of the stream.
        if (closed_.load(std::memory_order_acquire)) return Fail(ReadError(kErrClosed));
        return Fail(ErrEOF);
      }
      if (errno == EINTR) continue;
      // A would-block result counts as "nothing yet" only for ReadNow; without MSG_DONTWAIT it
      // falls through to an error.
      if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::size_t{0};
      return Fail(ReadError(files::SyscallError("read", errno)));
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
};

// Two descriptors, each waited on together with an event that Close (and,
// for the writing one, CloseWrite) raises; an event stays raised, so every
// wait after it returns at once.
class Pair final : public ByteStream {
 public:
  // Both descriptors become non-blocking, so a read or write waits only in poll, where the
  // eventfds can wake it.
  Pair(int read_fd, int write_fd) noexcept : read_fd_(read_fd), write_fd_(write_fd) {
    closed_event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    write_event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    SetNonBlocking(read_fd_);
    SetNonBlocking(write_fd_);
  }
  // write_fd_ is -1 here once CloseWrite has run.
  ~Pair() override {
    ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    if (closed_event_ >= 0) ::close(closed_event_);
    if (write_event_ >= 0) ::close(write_event_);
  }

  // Tries the read first and polls only on EAGAIN. The closed event is never drained, so once
  // raised every later poll returns at once, and the closed_ check at the top ends the loop.
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(Errorf("read: %w", kErrClosed));
      ssize_t n = ::read(read_fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Fail(ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(Errorf("read: %w", files::SyscallError("read", errno)));
      pollfd p[2] = {{read_fd_, POLLIN, 0}, {closed_event_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR)
        return Fail(Errorf("read: %w", files::SyscallError("poll", errno)));
    }
  }

  quernhold::Error Write(std::string_view data) override {
    // write_mu_ keeps writes from interleaving and keeps write_fd_ from being closed by CloseWrite
    // in the middle of this loop.
    std::lock_guard g(write_mu_);
    while (!data.empty()) {
      if (closed_.load(std::memory_order_acquire) || write_fd_ < 0) return Errorf("write: %w", kErrClosed);
      ssize_t n = ::write(write_fd_, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Errorf("write: %w", files::SyscallError("write", errno));
      pollfd p[3] = {{write_fd_, POLLOUT, 0}, {closed_event_, POLLIN, 0}, {write_event_, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno != EINTR) return Errorf("write: %w", files::SyscallError("poll", errno));
      // Woken by CloseWrite's event: return so that CloseWrite can take write_mu_. A wake by Close
      // is caught at the top of the loop.
      if (write_closing_.load(std::memory_order_acquire)) return Errorf("write: %w", kErrClosed);
    }
    return {};
  }

  quernhold::Error WriteParts(std::span<const std::string_view> parts) override {
    return server::internal::flow::WriteJoined(*this, parts);
  }

  quernhold::Error Close() override {
    // Close leaves both descriptors open and only raises the event. Blocked reads and writes then
    // see closed_ and return.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return Errorf("close: %w", kErrClosed);
    Raise(closed_event_);
    return {};
  }

  bool ClosesOneWay() const noexcept override { return true; }

  // The flag and the event come before the lock: a writer waiting in poll wakes, sees
  // write_closing_ and releases write_mu_, and only then is the descriptor closed.
  quernhold::Error CloseWrite() override {
    write_closing_.store(true, std::memory_order_release);
    Raise(write_event_);
    std::lock_guard g(write_mu_);
    if (write_fd_ < 0) return Errorf("close: %w", kErrClosed);
    int rc = ::close(write_fd_);
    write_fd_ = -1;
    // write_fd_ is already -1 whatever close returned, and EINTR counts as closed.
    if (rc != 0 && errno != EINTR) return files::SyscallError("close", errno);
    return {};
  }

 private:
  static void SetNonBlocking(int fd) noexcept {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  // Adds 1 to the eventfd counter, which nothing reads back, so it stays readable for good.
  static void Raise(int event) noexcept {
    const std::uint64_t one = 1;
    if (event >= 0) (void)!::write(event, &one, sizeof one);
  }

  int read_fd_;
  int write_fd_;  // -1 once the writing half is closed; guarded by write_mu_
  int closed_event_ = -1;
  int write_event_ = -1;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_closing_{false};
};

// Splits host:port at the last colon and drops the brackets of an IPv6 host.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // Example: "[::1]:8080" gives host "::1" and port "8080". "::1:8080" also splits at the last
  // colon. "host:" fails for its empty port, and ":80" yields an empty host, which DialDescriptor
  // turns into localhost.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return !port.empty();
}

quernhold::Error DialError(std::string_view network, std::string_view address, const quernhold::Error& cause) {
  return Errorf("dial %s %s: %w", network, address, cause);
}

// Connects a new non-blocking socket to the address, waiting under ctx.
Result<int> ConnectOne(const Context& ctx, int family, const sockaddr* addr, socklen_t len) {
  // Non-blocking so that the connect can be waited on under ctx. EINTR is taken as a connect still
  // in progress.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(files::SyscallError("socket", errno));
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      quernhold::Error err = files::SyscallError("connect", errno);
      ::close(fd);
      return Fail(err);
    }
    if (quernhold::Error err = WaitDescriptor(ctx, fd, POLLOUT)) {
      ::close(fd);
      return Fail(err);
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (so_error != 0) {
      ::close(fd);
      return Fail(files::SyscallError("connect", so_error));
    }
  }
  // The descriptor is still non-blocking; SocketStream clears that.
  return fd;
}

// The path to connect to for a socket at address: address itself when a
// sockaddr_un holds it (room: the size of its sun_path). A longer one (the
// socket of a store directory moved deeper since its server published) is
// reached through its folder, opened into folder, which the caller holds
// until the connect is done: /proc/self/fd/<n>/<name> is short whatever the
// folder's path. Where that does not lead to the folder (no /proc), or is
// still too long, the address is refused as the system refuses it.
Result<std::string> SocketPath(std::string_view address, std::size_t room, files::File& folder) {
  const quernhold::Error too_long = files::SyscallError("connect", EINVAL);
  if (address.empty()) return Fail(too_long);
  // Strictly shorter than room, so the terminating NUL still fits in the zeroed sun_path.
  if (address.size() < room) return std::string(address);
  const std::size_t slash = address.find_last_of('/');
  // "sock" uses ".", "/sock" uses "/", and "/a/b/sock" uses "/a/b".
  const std::string dir =
      slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(address.substr(0, slash));
  Result<files::File> opened = files::File::Open(dir, O_PATH | O_DIRECTORY);
  if (!opened) return Fail(opened.error());
  folder = std::move(*opened);
  const std::string held = files::HeldPath(folder.fd(), {});
  // An empty held path counts as no route through /proc, and the address is refused.
  if (held.empty()) return Fail(too_long);
  // Example: the folder held as "/proc/self/fd/7" and the address ".../sock" give
  // "/proc/self/fd/7/sock", checked against room once more.
  std::string path = held + "/" + std::string(address.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (path.size() >= room) return Fail(too_long);
  return path;
}

}  // namespace

// Streams that override PollDescriptor also override this; every other stream refuses.
Result<std::size_t> ByteStream::ReadNow(std::span<char>) {
  return Fail(Error::New("client: this stream is read by its receive thread alone"));
}

Result<int> DialDescriptor(const Context& ctx, std::string_view network, std::string_view address) {
  // A context already done fails before any lookup or socket.
  if (ctx.Done()) return Fail(DialError(network, address, ctx.Err()));
  if (network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Declared before the connect so that the /proc path built from its descriptor stays valid
    // until ConnectOne returns.
    files::File folder;  // held until the connect is done
    Result<std::string> path = SocketPath(address, sizeof sa.sun_path, folder);
    if (!path) return Fail(DialError(network, address, path.error()));
    // No NUL is copied: sa was zeroed, and SocketPath keeps the path shorter than sun_path.
    std::memcpy(sa.sun_path, path->data(), path->size());
    Result<int> fd = ConnectOne(ctx, AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (!fd) return Fail(DialError(network, address, fd.error()));
    return fd;
  }
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Fail(DialError(network, address, Error::New("missing port in address")));
  if (host.empty()) host = "localhost";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Fail(DialError(network, address, Errorf("lookup %s: %s", host, ::gai_strerror(rc))));
  quernhold::Error last;
  // Tries every resolved address in order and returns the first that connects. A done context
  // stops the walk, and the last failure is reported, or "no address" when nothing was tried.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Result<int> fd = ConnectOne(ctx, ai->ai_family, ai->ai_addr, ai->ai_addrlen);
    if (fd) {
      ::freeaddrinfo(found);
      const int one = 1;
      ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = fd.error();
    if (ctx.Done()) break;
  }
  ::freeaddrinfo(found);
  return Fail(DialError(network, address, last ? last : Error::New("no address")));
}

// Socket depends on blocking calls, so a descriptor that arrives non-blocking (as ConnectOne's
// does) is switched back.
std::unique_ptr<ByteStream> SocketStream(int fd) {
  // Reads and writes block; Close wakes them through shutdown.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<Socket>(fd);
}

std::unique_ptr<ByteStream> DescriptorPair(int read_fd, int write_fd) {
  return std::make_unique<Pair>(read_fd, write_fd);
}

Result<std::unique_ptr<ByteStream>> DialStream(const Context& ctx, std::string_view network,
                                               std::string_view address) {
  Result<int> fd = DialDescriptor(ctx, network, address);
  if (!fd) return Fail(fd.error());
  return SocketStream(*fd);
}

}  // namespace quernhold::server::internal::client
