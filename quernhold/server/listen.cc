/*
 * Opens the server's listeners from "scheme:address" endpoints. The tcp and tls schemes bind a TCP
 * socket, unix binds a socket file only its owner may use, and pipe hands the name to the pipe
 * listener. A NetListener owns a bound descriptor: Accept retries through AcceptPatiently, sets
 * per-transport socket options and wraps each connection as a plain or TLS Conn. Close fires a
 * Signal and shuts the socket down to wake a blocked accept, and the destructor closes the
 * descriptor. IsLoopbackEndpoint tells whether an address names this host's loopback.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/sync.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/accept.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/internal/pipe/pipe.h"
#include "quernhold/server/tls.h"
#include "quernhold/server/tls_conn.h"

namespace quernhold::server {

namespace files = ::quernhold::internal::files;
using namespace std::chrono_literals;

namespace {

// Go's host:port split: the port after the last colon, an IPv6 host in
// brackets.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // Splits at the last colon, so "[::1]:80" gives host "::1" and port "80", ":8080" gives an empty
  // host, and text with no colon fails. Brackets are stripped only when both are present.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return Sprintf("[%s]:%d", text, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return Sprintf("%s:%d", text, ntohs(a.sin_port));
}

// The send buffer asked for on a local connection; the system doubles it
// (for its own bookkeeping) and caps it at net.core.wmem_max.
constexpr int kLocalSendBuffer = 1 << 20;

// TCP listeners are built with remote and tcp both true, unix ones with both false. `tls_` is set
// only for the tls scheme.
class NetListener final : public Listener {
 public:
  NetListener(int fd, std::string endpoint, bool remote, bool tcp, std::shared_ptr<const TLSConfig> tls)
      : fd_(fd), endpoint_(std::move(endpoint)), remote_(remote), tcp_(tcp), tls_(std::move(tls)) {}
  // Calls Close first so a blocked Accept wakes and sees `closed_` before the descriptor goes
  // away.
  ~NetListener() override {
    (void)Close();  // a listener closed already says so; nothing to report
    ::close(fd_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    // Asks for no peer address, and uses CLOEXEC so the accepted descriptor is not inherited by
    // child processes.
    Result<int> fd = detail::AcceptPatiently(closed_, [&] { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); });
    if (!fd) return Fail(fd.error());
    if (tcp_) {
      const int one = 1;
      (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small frames go at once
    } else {
      // A local client takes large answers (a backup, bulk reads): a send
      // buffer of some megabytes lets the writer run ahead of each read
      // instead of waking the reader every 200 KiB. Only queued bytes take
      // memory, so idle connections cost nothing more.
      (void)::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &kLocalSendBuffer, sizeof kLocalSendBuffer);
    }
    if (tls_) return TLSServerConn(*fd, *tls_);
    return SocketConn(*fd);
  }

  std::string Addr() const override { return endpoint_; }
  bool Remote() const override { return remote_; }

  // `Fire` fails once already fired, so a second Close answers ErrClosed and does not shut the
  // socket down again.
  Error Close() override {
    if (!closed_.Fire()) return ErrClosed;
    // Wakes a blocked accept. A socket file stays: whoever published it
    // removes it, and another server may have taken the path since.
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  const int fd_;
  const std::string endpoint_;
  const bool remote_, tcp_;
  const std::shared_ptr<const TLSConfig> tls_;
  Signal closed_;
};

// Forwards each call to the pipe listener. Pipe connections are never counted as remote.
class PipeListener final : public Listener {
 public:
  explicit PipeListener(internal::pipe::Listener l) : listener_(std::move(l)) {}
  Result<std::unique_ptr<Conn>> Accept() override { return Fail(listener_.Accept()); }
  std::string Addr() const override { return "pipe:" + listener_.name(); }
  Error Close() override { return listener_.Close(); }
  bool Remote() const override { return false; }

 private:
  internal::pipe::Listener listener_;
};

Result<int> BindTCP(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    return Fail(Errorf("listen tcp %s: address %s: missing port in address", address, address));
  // SO_REUSEADDR lets a restarted server bind while old connections linger. `dual` clears
  // IPV6_V6ONLY so one IPv6 socket also takes IPv4 peers. errno is saved before close, which may
  // change it.
  auto open = [](int family, const sockaddr* sa, socklen_t len, bool dual) -> Result<int> {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(files::SyscallError("socket", errno));
    const int one = 1, zero = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dual) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, sa, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      const int code = errno;
      ::close(fd);
      return Fail(files::SyscallError("bind", code));
    }
    return fd;
  };
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  // An empty host asks for the IPv6 wildcard only; a named host takes any family.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Fail(Errorf("listen tcp %s: %s", address, ::gai_strerror(rc)));
  // IPv4 first, as a name that has both is meant for both; ":port" listens
  // on both through one IPv6 socket.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = list; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) order.push_back(ai);
  for (addrinfo* ai = list; ai; ai = ai->ai_next)
    if (ai->ai_family != AF_INET) order.push_back(ai);
  // Returns the first address that binds; `last` keeps the latest failure for the error.
  Error last;
  for (addrinfo* ai : order) {
    Result<int> fd = open(ai->ai_family, ai->ai_addr, ai->ai_addrlen, host.empty() && ai->ai_family == AF_INET6);
    if (fd) {
      ::freeaddrinfo(list);
      return *fd;
    }
    last = fd.error();
  }
  ::freeaddrinfo(list);
  // With no IPv6 socket to be had, binds the zero-filled IPv4 address, which is every interface,
  // on the same port.
  if (host.empty()) {  // no IPv6 socket here: every IPv4 interface
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    if (Result<int> fd = open(AF_INET, reinterpret_cast<const sockaddr*>(&any), sizeof any, false)) return *fd;
  }
  // Wraps the last bind failure, or says there was no candidate address at all.
  return Fail(Errorf("listen tcp %s: %w", address, last ? last : Error::New("no address to listen on")));
}

Result<std::shared_ptr<Listener>> ListenTCP(std::string_view scheme, std::string_view address,
                                            std::shared_ptr<const TLSConfig> tls) {
  Result<int> fd = BindTCP(address);
  if (!fd) return Fail(fd.error());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int code = errno;
    ::close(*fd);
    return Fail(files::SyscallError("getsockname", code));
  }
  const std::string endpoint = std::string(scheme) + "://" + FormatAddr(ss);
  return std::shared_ptr<Listener>(new NetListener(*fd, endpoint, true, true, std::move(tls)));
}

// The path must fit in `sun_path` with room for its terminating NUL, hence `>=`. If chmod or
// listen fails, the socket file is removed again. The endpoint is kept as given.
Result<std::shared_ptr<Listener>> ListenUnix(std::string_view endpoint, std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return Fail(Errorf("listen unix %s: %w", path, files::SyscallError("bind", EINVAL)));
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(files::SyscallError("socket", errno));
  const std::string p(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int code = errno;
    ::close(fd);
    return Fail(Errorf("listen unix %s: %w", path, files::SyscallError("bind", code)));
  }
  // Only the server's own user may connect; the peer's user is checked too.
  if (::chmod(p.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int code = errno;
    ::close(fd);
    (void)::unlink(p.c_str());
    return Fail(Errorf("listen unix %s: %w", path, files::SyscallError("listen", code)));
  }
  return std::shared_ptr<Listener>(new NetListener(fd, std::string(endpoint), false, false, nullptr));
}

}  // namespace

namespace detail {

// Retries at once on interrupted or aborted connections. On a shortage of descriptors or memory it
// waits 5, 10, 20 ms and so on, capped at 1 s, waking early if closed. Any other error is
// returned. `closed` is checked again after a failed accept, so a failure caused by Close reports
// ErrClosed.
Result<int> AcceptPatiently(Signal& closed, FunctionRef<int()> accept) {
  Duration pause = 5ms;
  for (;;) {
    if (closed.Fired()) return Fail(ErrClosed);
    const int fd = accept();
    if (fd >= 0) return fd;
    const int code = errno;
    if (closed.Fired()) return Fail(ErrClosed);
    if (code == EINTR || code == ECONNABORTED || code == EPROTO || code == EAGAIN) continue;
    const bool shortage = code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    if (!shortage) return Fail(files::SyscallError("accept", code));
    if (closed.WaitUntil(SteadyClock::now() + pause)) return Fail(ErrClosed);
    pause = std::min<Duration>(pause * 2, 1s);
  }
}

}  // namespace detail

Result<std::shared_ptr<Listener>> Listen(const Context& ctx, std::string_view endpoint,
                                         std::shared_ptr<const TLSConfig> tls) {
  const std::size_t colon = endpoint.find(':');
  if (colon == std::string_view::npos)
    return Fail(Errorf("server: an endpoint is scheme:address, not %q", endpoint));
  const std::string_view scheme = endpoint.substr(0, colon);
  std::string_view address = endpoint.substr(colon + 1);
  if (address.starts_with("//")) address.remove_prefix(2);
  if (ctx.Done()) return Fail(ctx.Err());
  if (scheme == "tcp") return ListenTCP(scheme, address, nullptr);
  if (scheme == "tls") {
    if (!tls) return Fail(Error::New("server: tls needs a certificate"));
    return ListenTCP(scheme, address, std::move(tls));
  }
  if (scheme == "pipe") {
    Result<internal::pipe::Listener> l = internal::pipe::Listen(std::string(address));
    if (!l) return Fail(l.error());
    return std::shared_ptr<Listener>(new PipeListener(std::move(*l)));
  }
  if (scheme == "unix") return ListenUnix(endpoint, address);
  return Fail(Errorf("server: no transport %q in %q", scheme, endpoint));
}

bool IsLoopbackEndpoint(std::string_view addr) {
  if (const std::size_t at = addr.find("://"); at != std::string_view::npos) addr.remove_prefix(at + 3);
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return false;
  in_addr a4;
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return host == "localhost";
}

}  // namespace quernhold::server
