// What the benchmarks of the server against other processes share: a child
// process that serves a store (forked before the benchmark starts any
// thread, so that its peak memory is the server's own), a redis-server
// started on a Unix socket in a temporary folder, and two bare blocking
// clients, one speaking RESP to redis and one speaking our frames, so that
// both servers can be driven by load generators of the same shape.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <span>
#include <utility>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/base/io.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/server.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/frame_reader.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/store.h"

namespace bench_peers {

using bench_medians::Must;

// The peak resident memory (VmHWM) of a process, in KiB; 0 once it is gone.
inline long PeakKiBOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// The CPU time a process has used so far (user and system), in seconds.
inline double CpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');  // past the command's name, which may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; i++)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A connected blocking Unix socket, or -1.
inline int DialUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  Must(path.size() < sizeof sa.sun_path, "socket path too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child process that runs serve(), which starts serving and returns its
// endpoint, then lives until this process closes its end of a pipe (or is
// killed). Fork it before any thread starts.
class Child {
 public:
  explicit Child(std::string (*serve)()) {
    int ready[2], hold[2];
    Must(::pipe2(ready, O_CLOEXEC) == 0 && ::pipe2(hold, O_CLOEXEC) == 0, "pipes");
    pid_ = ::fork();
    Must(pid_ >= 0, "fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const std::string endpoint = serve() + "\n";
      Must(::write(ready[1], endpoint.data(), endpoint.size()) == static_cast<ssize_t>(endpoint.size()), "ready");
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') endpoint_ += c;
    ::close(ready[0]);
    Must(!endpoint_.empty(), "the serving child did not start");
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  pid_t pid() const { return pid_; }
  long PeakKiB() const { return PeakKiBOf(pid_); }
  void Stop() {
    if (pid_ <= 0) return;
    ::close(hold_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string endpoint_;
};

// Serves the store in `dir` (opened, or made, there) on the Unix socket
// `dir`.sock beside it, from a thread of its own, for the life of the process (the
// serving child's end); returns the endpoint.
inline std::string ServeStore(const std::string& dir, quernhold::server::Options options = {}) {
  using namespace quernhold;
  auto store = Open(Context(), dir);
  Must(store.has_value(), "open store");
  auto srv = server::Server::New(**store, std::move(options));
  Must(srv.has_value(), "new server");
  const std::string endpoint = "unix:" + dir + ".sock";
  auto l = server::Listen(Context(), endpoint);
  Must(l.has_value(), "listen");
  auto* s = srv->release();
  store->release();
  std::thread([s, l = *l] { (void)s->Serve(Context(), l); }).detach();
  return endpoint;
}

// Runs fn(i) on n threads released together once all have started; calls
// started() just before the release and returns the seconds from the
// release until every thread has ended.
template <class Fn, class Started>
double AtOnce(int n, Fn&& fn, Started&& started) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      fn(i);
    });
  while (ready.load() < n) std::this_thread::yield();
  started();
  const auto t0 = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
template <class Fn>
double AtOnce(int n, Fn&& fn) {
  return AtOnce(n, std::forward<Fn>(fn), [] {});
}

// The redis-server found on PATH, or "" when there is none.
inline std::string RedisOnPath(const char* program = "redis-server") {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string full = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

// A blocking RESP connection: one command, then its one reply.
class Resp {
 public:
  explicit Resp(int fd) : fd_(fd) {}
  Resp(Resp&& o) noexcept : fd_(std::exchange(o.fd_, -1)), in_(std::move(o.in_)), out_(std::move(o.out_)) {}
  ~Resp() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends the command and reads its reply; the reply's bytes past the type
  // byte (a bulk string's content, a status or an error line); false on an
  // error reply.
  bool Command(std::initializer_list<std::string_view> args, std::string* reply = nullptr) {
    return Command(std::span<const std::string_view>(args.begin(), args.size()), reply);
  }
  bool Command(std::span<const std::string_view> args, std::string* reply = nullptr) {
    out_.clear();
    out_ += '*';
    out_ += std::to_string(args.size());
    out_ += "\r\n";
    for (std::string_view a : args) {
      out_ += '$';
      out_ += std::to_string(a.size());
      out_ += "\r\n";
      out_ += a;
      out_ += "\r\n";
    }
    Must(::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out_.size()), "resp send");
    return Reply(reply);
  }

 private:
  // One reply of type + - : or $ (what these benchmarks ask for).
  bool Reply(std::string* reply) {
    std::size_t eol;
    while ((eol = in_.find("\r\n", at_)) == std::string::npos) Fill();
    const char type = in_[at_];
    std::string_view line(in_.data() + at_ + 1, eol - at_ - 1);
    std::size_t end = eol + 2;
    std::string_view content = line;
    if (type == '$') {
      const long n = std::atol(std::string(line).c_str());
      if (n >= 0) {
        end += static_cast<std::size_t>(n) + 2;
        while (in_.size() < end) Fill();
        content = std::string_view(in_.data() + eol + 2, static_cast<std::size_t>(n));
      } else {
        content = {};
      }
    }
    if (reply) reply->assign(content);
    at_ = end;
    if (at_ == in_.size()) {
      in_.clear();
      at_ = 0;
    }
    return type != '-';
  }
  void Fill() {
    char buf[16384];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    Must(n > 0, "resp read");
    in_.append(buf, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string in_;
  std::size_t at_ = 0;
  std::string out_;
};

// A redis-server of this benchmark: its own folder, a Unix socket, no
// snapshots; durable (an append-only file synced before each reply) when
// asked.
class Redis {
 public:
  Redis(const std::string& program, const std::string& dir, bool durable) : dir_(dir), socket_(dir + "/redis.sock") {
    std::vector<std::string> args = {program,           "--port",       "0",        "--unixsocket", socket_,
                                     "--dir",           dir,            "--save",   "",             "--daemonize",
                                     "no",              "--logfile",    dir + "/redis.log",
                                     "--appendonly",    durable ? "yes" : "no",     "--appendfsync",
                                     durable ? "always" : "everysec"};
    pid_ = ::fork();
    Must(pid_ >= 0, "fork redis");
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      std::_Exit(127);
    }
    for (int i = 0; i < 500; i++) {
      const int fd = DialUnix(socket_);
      if (fd >= 0) {
        Resp r(fd);
        std::string pong;
        if (r.Command({"PING"}, &pong) && pong == "PONG") return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Must(false, "redis-server did not start (see " + dir + "/redis.log)");
  }
  ~Redis() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  Resp Dial() const {
    const int fd = DialUnix(socket_);
    Must(fd >= 0, "dial redis");
    return Resp(fd);
  }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

// A blocking connection speaking our frames with no client library: the
// handshake, then one call at a time, answered frame by frame on the
// caller's thread. It keeps the connection credit the server grants.
class Frames final : public quernhold::Reader {
 public:
  explicit Frames(int fd) : fd_(fd), in_(*this, 1u << 30) {
    std::string hello;
    quernhold::server::wire::Hello{.Protocol = 1, .Client = "bench"}.Append(hello);
    Send({.Kind = quernhold::server::wire::Kind::Hello}, hello);
    // A GOAWAY instead: the server is full (welcomed() says so).
    if (Frame().Kind != quernhold::server::wire::Kind::Welcome) return;
    welcomed_ = true;
    quernhold::server::wire::Welcome w;
    Must(!w.Decode(body_), "decode welcome");
    credit_ = w.ConnectionCredit;
  }
  ~Frames() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  quernhold::Result<std::size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    return quernhold::Fail(n == 0 ? quernhold::ErrEOF : quernhold::Error::New("read"));
  }

  bool welcomed() const { return welcomed_; }

  // One call: a REQUEST with END and its RESPONSE's body; false when the
  // answer is an error.
  bool Call(quernhold::server::wire::Method method, std::string_view request, std::string& answer) {
    namespace wire = quernhold::server::wire;
    while (credit_ < static_cast<std::int64_t>(request.size())) Frame();
    credit_ -= static_cast<std::int64_t>(request.size());
    const std::uint32_t id = ++next_;
    Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = method, .Stream = id}, request);
    for (;;) {
      const wire::Header h = Frame();
      if (h.Stream != id || h.Kind != wire::Kind::Response) continue;
      answer.swap(body_);
      return !(h.Flags & wire::kError);
    }
  }

 private:
  void Send(const quernhold::server::wire::Header& h, std::string_view body) {
    out_.clear();
    quernhold::server::wire::AppendFrame(out_, h, body);
    Must(::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out_.size()), "frames send");
  }
  // The next frame; a connection CREDIT is kept, anything else returned.
  quernhold::server::wire::Header Frame() {
    namespace wire = quernhold::server::wire;
    for (;;) {
      auto h = in_.Header();
      Must(h.has_value(), "a frame");
      Must(in_.Body(body_).has_value(), "a body");
      if (h->Kind == wire::Kind::Credit && h->Stream == 0) {
        credit_ += wire::Granted(body_);
        continue;
      }
      return *h;
    }
  }

  int fd_;
  quernhold::server::wire::Reader in_;
  std::string out_, body_;
  std::int64_t credit_ = 0;
  std::uint32_t next_ = 0;
  bool welcomed_ = false;
};

}  // namespace bench_peers
