// The server as its clients see it, through the client library, each beside
// a bare socket doing the same byte work:
//
//   round trip   one small call (the clock method's read: a 13-byte REQUEST,
//                a RESPONSE of some 20 bytes) over a Unix socket from one
//                client, p50 and p99, beside `bare`: the same request bytes
//                echoed over a Unix socket pair by a thread that reads the
//                request and writes it back.
//   backup       a 64 MiB download of the backup method's archive over a Unix
//                socket, MB/s, beside `bare`: the same number of bytes sent
//                over a Unix socket pair in 64 KiB writes and read whole
//                (with the system's send buffer, and with the one the
//                server's listener asks for); also paired, each download
//                timed between two bare copies.
//   idle         1,000 remote (TCP, token) connections held open doing
//                nothing: the server's threads and resident memory per
//                connection, measured in a child process that serves,
//                beside `bare`: a child that accepts as many sockets on one
//                thread and holds them.
//
// Cases run interleaved (QH_BENCH_DIR=/dev/shm keeps the store's files off
// the disk); the tables show medians of the repetitions and the ratios.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "blobs_setup.h"
#include "medians.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/server/clock.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/internal/flow/flow.h"
#include "quernhold/server/server.h"
#include "quernhold/server/tokens.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/frame_reader.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store.h"
#include "server_peers.h"
#include "socket_floor.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace client = quernhold::server::internal::client;
namespace wire = quernhold::server::wire;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 9;
constexpr wire::Method kClockMethod = 0x0002;
constexpr wire::Method kBackupMethod = 0x0003;
constexpr std::size_t kBackupBytes = 64u << 20;
constexpr int kIdle = 1000;

std::string g_dir;

// ---- the served store, in this process

struct Served {
  std::unique_ptr<Store> store;
  std::shared_ptr<blobs::Store> blobs;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<server::Listener> listener;
  std::thread serving;
  std::string endpoint;
};

Served& TheServer() {
  static Served* s = [] {
    auto* s = new Served;
    bench_blobs::Engine e;
    bench_blobs::Open(e, g_dir + "/store");
    // The archive's bulk: incompressible blobs.
    bench_blobs::FillNoise(e.bucket, 4, kBackupBytes);
    s->store = std::move(e.store);
    s->blobs = e.blobs;
    auto srv = server::Server::New(
        *s->store, {.Blobs = s->blobs, .Clock = std::make_shared<server::Clock>(Time::UnixNano(1))});
    Must(srv.has_value(), "new server");
    s->srv = std::move(*srv);
    s->endpoint = "unix:" + g_dir + "/s.sock";
    auto l = server::Listen(Context(), s->endpoint);
    Must(l.has_value(), "listen");
    s->listener = *l;
    s->serving = std::thread([s] { (void)s->srv->Serve(Context(), s->listener); });
    return s;
  }();
  return *s;
}

client::Conn& TheClient() {
  static client::Conn* c = [] {
    auto conn = client::Dial(Context(), TheServer().endpoint, {.Client = "bench"});
    Must(conn.has_value(), "dial");
    return new client::Conn(std::move(*conn));
  }();
  return *c;
}

// ---- round trip

double Percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void Latencies(benchmark::State& state, std::vector<double>& us) {
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

// The request bytes of one clock read, and the answer's size, so that the
// bare echo moves the same bytes.
std::string ClockRequest() {
  std::string body, frame;
  wire::Clock{}.Append(body);
  wire::AppendFrame(frame, {.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = kClockMethod, .Stream = 1},
                    body);
  return frame;
}

void BM_BareRoundTrip(benchmark::State& state) {
  int fds[2];
  Must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const std::string request = ClockRequest();
  std::thread echo([fd = fds[1], n = request.size()] {
    std::string buf(n, '\0');
    for (;;) {
      std::size_t got = 0;
      while (got < n) {
        ssize_t r = ::read(fd, buf.data() + got, n - got);
        if (r <= 0) return;
        got += static_cast<std::size_t>(r);
      }
      if (::send(fd, buf.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
    }
  });
  std::vector<double> us;
  std::string back(request.size(), '\0');
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Must(::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()),
         "send");
    std::size_t got = 0;
    while (got < back.size()) {
      ssize_t r = ::read(fds[0], back.data() + got, back.size() - got);
      Must(r > 0, "read");
      got += static_cast<std::size_t>(r);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  Latencies(state, us);
}

void BM_ClientRoundTrip(benchmark::State& state) {
  client::Conn& c = TheClient();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto answer = c.Call(Context(), kClockMethod, wire::Clock{});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    Must(answer.has_value(), "call");
  }
  Latencies(state, us);
}

// A scripted server on the far end of a socket pair: it answers the HELLO
// and then does what a benchmark needs with the frames.
struct ScriptedPeer {
  explicit ScriptedPeer(int fd) : stream(client::SocketStream(fd)), in(*stream, 1 << 20) {
    Must(Frame().Kind == wire::Kind::Hello, "hello");
    wire::Welcome w{.Protocol = 1, .Server = "bench", .Instance = std::string(16, 'i'), .Capability = "admin",
                    .MaxBody = 1 << 20, .InFlight = 256, .ConnectionCredit = 8 << 20, .StreamCredit = 2 << 20,
                    .Engines = {}, .Now = 0, .Proof = std::nullopt};
    std::string welcome;
    w.Append(welcome);
    Must(Send({.Kind = wire::Kind::Welcome}, welcome), "welcome");
  }
  wire::Header Frame() {
    auto h = in.Header();
    Must(h.has_value() && in.Body(body).has_value(), "peer frame");
    return *h;
  }
  bool Send(const wire::Header& h, std::string_view b) {
    out.clear();
    wire::AppendFrame(out, h, b);
    return stream->Write(out).ok();
  }

  std::unique_ptr<client::ByteStream> stream;
  wire::Reader in;
  std::string body, out;
};

// The client's own share of a round trip: a scripted server on one thread
// answers each REQUEST at once, as the bare echo does.
void BM_ClientEchoRoundTrip(benchmark::State& state) {
  int fds[2];
  Must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  std::thread peer([fd = fds[1]] {
    ScriptedPeer p(fd);
    std::string answer;
    wire::Clock{.At = 1, .Advance = {}}.Append(answer);
    for (;;) {
      auto h = p.in.Header();
      if (!h || !p.in.Body(p.body)) return;
      if (h->Kind == wire::Kind::Request && !p.Send({.Kind = wire::Kind::Response, .Flags = wire::kEnd,
                                                     .Stream = h->Stream}, answer))
        return;
    }
  });
  auto c = client::New(Context(), client::SocketStream(fds[0]), {});
  Must(c.has_value(), "handshake");
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto answer = c->Call(Context(), kClockMethod, wire::Clock{});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    Must(answer.has_value(), "call");
  }
  Must(c->Close().ok(), "close");
  peer.join();
  Latencies(state, us);
}

// ---- backup download

std::size_t g_archive_bytes = 0;

// The same bytes over a Unix socket pair in 64 KiB writes, read whole by
// this thread: the seconds it took. send_buffer 0 keeps the system's default
// send buffer, else it is asked for on the sending socket.
double BareCopy(std::size_t total, int send_buffer) {
  int fds[2];
  Must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  if (send_buffer > 0)
    Must(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) == 0, "send buffer");
  const auto t0 = Clock::now();
  std::thread sender([fd = fds[1], total] {
    std::string piece(64 * 1024, 'b');
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min(piece.size(), total - sent);
      ssize_t w = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += static_cast<std::size_t>(w);
    }
  });
  std::string into(256 * 1024, '\0');
  std::size_t got = 0;
  while (got < total) {
    ssize_t r = ::read(fds[0], into.data(), into.size());
    Must(r > 0, "read");
    got += static_cast<std::size_t>(r);
  }
  sender.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fds[0]);
  ::close(fds[1]);
  return secs;
}

// The CPU time of the whole process (every thread: server and client), in
// milliseconds: on a shared machine, what a download costs whatever the
// other work on the cores.
double CpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

using bench_floor::kServerSendBuffer;

// Argument: the send buffer asked for (0: the system's default).
void BM_BareDownload(benchmark::State& state) {
  const std::size_t total = g_archive_bytes;
  const double cpu = CpuMs();
  for (auto _ : state) state.SetIterationTime(BareCopy(total, static_cast<int>(state.range(0))));
  state.counters["cpu_ms"] = (CpuMs() - cpu) / static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(total) * static_cast<double>(state.iterations()) /
                                                  1e6,
                                              benchmark::Counter::kIsRate);
}

// Downloads one backup; `first` gets the seconds until the RESPONSE came
// (the server's snapshot), the rest is the archive's streaming.
std::size_t Download(client::Conn& c, double* first = nullptr) {
  const auto t0 = Clock::now();
  auto s = c.Open(Context(), kBackupMethod, wire::Empty{}, true);
  Must(s.has_value(), "open backup");
  Must(s->Response(Context()).has_value(), "backup response");
  if (first) *first = std::chrono::duration<double>(Clock::now() - t0).count();
  std::size_t bytes = 0;
  for (;;) {
    auto piece = s->Next(Context());
    Must(piece.has_value(), "backup data");
    bytes += piece->body.size();
    if (piece->last) return bytes;
  }
}

long MinorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void BM_ClientDownload(benchmark::State& state) {
  client::Conn& c = TheClient();
  std::size_t bytes = 0;
  double snapshot = 0;
  const long faults = MinorFaults();
  const double cpu = CpuMs();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    double first = 0;
    bytes += Download(c, &first);
    snapshot += first;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["first_ms"] = snapshot * 1000 / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = (CpuMs() - cpu) / static_cast<double>(state.iterations());
  // Page faults of the process (server and client) per MiB downloaded.
  state.counters["faults_per_MiB"] =
      static_cast<double>(MinorFaults() - faults) / (static_cast<double>(bytes) / (1 << 20));
}

// Download and bare copies back to back, so that both meet the same spell
// of a shared machine: the ratios of their times, against the bare copy
// with the system's send buffer and with the server's.
void BM_PairedDownload(benchmark::State& state) {
  client::Conn& c = TheClient();
  double served = 0, bare = 0, bare_wide = 0;
  for (auto _ : state) {
    bare += BareCopy(g_archive_bytes, 0);
    const auto t0 = Clock::now();
    Download(c);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    served += secs;
    bare_wide += BareCopy(g_archive_bytes, kServerSendBuffer);
    state.SetIterationTime(secs);
  }
  state.counters["ratio"] = bare / served;
  state.counters["ratio_wide"] = bare_wide / served;
}

// The client's own share of a download: a scripted server on a socket pair
// answers with the same number of bytes in 64 KiB DATA frames as fast as
// the stream's window lets it (a thread of its reads the client's CREDIT
// frames), so that only the client's intake is measured.
void BM_ClientIntake(benchmark::State& state) {
  const std::size_t total = g_archive_bytes;
  std::size_t bytes = 0;
  for (auto _ : state) {
    int fds[2];
    Must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    std::thread peer([fd = fds[1], total] {
      ScriptedPeer p(fd);
      const std::uint32_t id = p.Frame().Stream;
      server::internal::flow::Allowance window(client::kDefaultWindow);
      std::thread credits([&] {
        for (;;) {
          auto h = p.in.Header();
          if (!h || !p.in.Body(p.body)) return window.End();
          if (h->Kind == wire::Kind::Credit) window.Grant(wire::Granted(p.body));
        }
      });
      p.Send({.Kind = wire::Kind::Response, .Stream = id}, "\x80");
      const std::string piece(64 * 1024, 'd');
      for (std::size_t sent = 0; sent < total;) {
        const std::size_t n = std::min(piece.size(), total - sent);
        if (window.Take(Context(), static_cast<std::int64_t>(n))) break;
        sent += n;
        const wire::Flags end = sent == total ? wire::kEnd : wire::Flags{0};
        if (!p.Send({.Kind = wire::Kind::Data, .Flags = end, .Stream = id}, std::string_view(piece).substr(0, n)))
          break;
      }
      credits.join();
    });
    auto c = client::New(Context(), client::SocketStream(fds[0]), {});
    Must(c.has_value(), "handshake");
    const auto t0 = Clock::now();
    auto s = c->Open(Context(), kBackupMethod, wire::Empty{}, true);
    Must(s.has_value() && s->Response(Context()).has_value(), "intake response");
    for (;;) {
      auto piece = s->Next(Context());
      Must(piece.has_value(), "intake data");
      bytes += piece->body.size();
      if (piece->last) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    Must(c->Close().ok(), "close");
    peer.join();
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BareRoundTrip)->Iterations(20000)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_ClientRoundTrip)->Iterations(20000)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_ClientEchoRoundTrip)->Iterations(20000)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_BareDownload)->Arg(0)->Arg(kServerSendBuffer)->Iterations(3)->Repetitions(kRepetitions)->UseManualTime();
BENCHMARK(BM_ClientDownload)->Iterations(3)->Repetitions(kRepetitions)->UseManualTime();
BENCHMARK(BM_PairedDownload)->Iterations(3)->Repetitions(kRepetitions)->UseManualTime();
BENCHMARK(BM_ClientIntake)->Iterations(3)->Repetitions(kRepetitions)->UseManualTime();

// ---- idle connections, measured in child processes

struct Usage {
  double rss_kib = 0;
  int threads = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::atof(line.c_str() + 6);
    if (line.starts_with("Threads:")) u.threads = std::atoi(line.c_str() + 8);
  }
  return u;
}

// A token for the remote connections: a thousand idle connections are past
// the 64 local sessions a server takes, and within its 1,024 remote ones.
const std::string& IdleToken() {
  static const std::string token(43, 'A');
  return token;
}

std::string ServeStore() {
  // Leaked on purpose: the child serves until it is killed.
  auto store = Open(Context(), g_dir + "/idle-store");
  Must(store.has_value(), "open store");
  auto tokens = server::ParseTokens("data " + IdleToken() + "\n");
  Must(tokens.has_value(), "tokens");
  auto srv = server::Server::New(**store, {.Tokens = *tokens});
  Must(srv.has_value(), "new server");
  auto l = server::Listen(Context(), "tcp:127.0.0.1:0");
  Must(l.has_value(), "listen");
  auto* s = srv->release();
  store->release();
  std::thread([s, l = *l] { (void)s->Serve(Context(), l); }).detach();
  return (*l)->Addr();
}

std::string ServeBare() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Must(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1024) == 0, "bare listen");
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread([fd] {
    static std::vector<int> held;
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      held.push_back(c);
    }
  }).detach();
  return "tcp:127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

struct IdleRow {
  Usage before, after;
  double PerConnKiB() const { return (after.rss_kib - before.rss_kib) / kIdle; }
  double ThreadsPerConn() const { return static_cast<double>(after.threads - before.threads) / kIdle; }
};

IdleRow IdleServer() {
  bench_peers::Child child(ServeStore);
  const pid_t pid = child.pid();
  const std::string& endpoint = child.endpoint();
  IdleRow row;
  row.before = UsageOf(pid);
  std::vector<client::Conn> conns;
  for (int i = 0; i < kIdle; i++) {
    auto c = client::Dial(Context(), endpoint, {.Client = "idle", .Token = IdleToken()});
    if (!c) std::fprintf(stderr, "connection %d: %s\n", i, c.error().Text().c_str());
    Must(c.has_value(), "dial idle");
    conns.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  row.after = UsageOf(pid);
  conns.clear();
  child.Stop();
  return row;
}

IdleRow IdleBare() {
  bench_peers::Child child(ServeBare);
  const pid_t pid = child.pid();
  const std::string& endpoint = child.endpoint();
  IdleRow row;
  row.before = UsageOf(pid);
  std::vector<std::unique_ptr<client::ByteStream>> fds;
  for (int i = 0; i < kIdle; i++) {
    auto s = client::DialStream(Context(), "tcp", endpoint.substr(4));
    Must(s.has_value(), "bare connect");
    fds.push_back(std::move(*s));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  row.after = UsageOf(pid);
  fds.clear();
  child.Stop();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  g_dir = bench_medians::TempDir("qh_client_bench");

  // Idle connections first, in children forked before this process starts
  // any thread.
  std::vector<IdleRow> idle_server, idle_bare;
  const char* idle_rounds = std::getenv("QH_CLIENT_BENCH_IDLE");  // 0 skips them (profiling)
  for (int i = 0; i < (idle_rounds ? std::atoi(idle_rounds) : 3); i++) {
    idle_bare.push_back(IdleBare());
    idle_server.push_back(IdleServer());
  }

  g_archive_bytes = Download(TheClient());
  bench_medians::Reporter r("MB/s");
  bench_medians::Run(argc, argv, r);

  std::printf("\nround trip of one clock read over a Unix socket, one client, medians of %d repetitions\n",
              kRepetitions);
  std::printf("%-8s %10s %10s\n", "", "p50 us", "p99 us");
  std::printf("%-8s %10.1f %10.1f\n", "bare", r.Median("BM_BareRoundTrip", "p50_us"),
              r.Median("BM_BareRoundTrip", "p99_us"));
  std::printf("%-8s %10.1f %10.1f\n", "client", r.Median("BM_ClientRoundTrip", "p50_us"),
              r.Median("BM_ClientRoundTrip", "p99_us"));
  const double b50 = r.Median("BM_BareRoundTrip", "p50_us");
  const double c50 = r.Median("BM_ClientRoundTrip", "p50_us");
  std::printf("%-8s %10.1f %10.1f   (the client alone, against a scripted server)\n", "echo",
              r.Median("BM_ClientEchoRoundTrip", "p50_us"), r.Median("BM_ClientEchoRoundTrip", "p99_us"));
  const double e50 = r.Median("BM_ClientEchoRoundTrip", "p50_us");
  std::printf("p50 client/bare: %.2f (goal: at most 2); client alone/bare: %.2f\n", b50 > 0 ? c50 / b50 : 0,
              b50 > 0 ? e50 / b50 : 0);

  std::printf("\nbackup download of %.1f MiB over a Unix socket, medians of %d repetitions\n",
              static_cast<double>(g_archive_bytes) / (1 << 20), kRepetitions);
  const double bare_mb = r.Median("BM_BareDownload/0");
  const double client_mb = r.Median("BM_ClientDownload");
  std::printf("%-8s %10.0f MB/s\n%-8s %10.0f MB/s   (the send buffer the server asks for)\n%-8s %10.0f MB/s\n",
              "bare", bare_mb, "bare", r.Median("BM_BareDownload/" + std::to_string(kServerSendBuffer)), "client",
              client_mb);
  const double intake_mb = r.Median("BM_ClientIntake");
  std::printf("%-8s %10.0f MB/s   (the client's intake alone, from a scripted server)\n", "intake", intake_mb);
  std::printf("client/bare: %.2f (goal: at least 0.5); intake/bare: %.2f\n", bare_mb > 0 ? client_mb / bare_mb : 0,
              bare_mb > 0 ? intake_mb / bare_mb : 0);
  std::printf("paired, each download between two bare copies: client/bare %.2f (goal: at least 0.5); against the "
              "bare copy with the server's send buffer %.2f\n",
              r.Median("BM_PairedDownload", "ratio"), r.Median("BM_PairedDownload", "ratio_wide"));
  std::printf("median time to the RESPONSE (the server's snapshot of the store): %.1f ms\n",
              r.Median("BM_ClientDownload", "first_ms"));
  std::printf("page faults of the process per MiB downloaded: %.1f\n", r.Median("BM_ClientDownload", "faults_per_MiB"));
  std::printf("CPU time of the process per download (all threads): client %.1f ms, bare %.1f ms\n",
              r.Median("BM_ClientDownload", "cpu_ms"), r.Median("BM_BareDownload/0", "cpu_ms"));

  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> srv_kib, srv_threads, bare_kib;
  for (const IdleRow& row : idle_server) {
    srv_kib.push_back(row.PerConnKiB());
    srv_threads.push_back(row.ThreadsPerConn());
  }
  for (const IdleRow& row : idle_bare) bare_kib.push_back(row.PerConnKiB());
  std::printf("\n%d idle connections, the serving process, medians of %zu rounds\n", kIdle, idle_server.size());
  std::printf("%-8s %14s %16s\n", "", "RSS KiB/conn", "threads/conn");
  std::printf("%-8s %14.1f %16.2f\n", "bare", median(bare_kib), 0.0);
  std::printf("%-8s %14.1f %16.2f\n", "server", median(srv_kib), median(srv_threads));
  std::printf("server RSS per idle connection: %.1f KiB (goal: at most 256)\n", median(srv_kib));
  std::printf("peak memory of this process (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024);
  // The server may still be removing its last backup's snapshot: whatever
  // it took away first is no failure here.
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
  std::fflush(stdout);
  std::_Exit(0);  // the served store is left to the end of the process
}
