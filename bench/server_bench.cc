// The server's own share of two paths, each beside `bare`, the part of the
// same work that is not the server's, measured with a peer that reads and
// writes frames on one thread (no client library):
//
//   call     one clock read over a Unix socket pair, round trip, beside a
//            thread that reads the same 13-byte request and writes it back.
//   backup   the backup method's archive of a 64 MiB store, streamed to a
//            peer that grants CREDIT for every frame, beside
//            backup::WriteSnapshot of the same snapshot into a writer that
//            discards: the archive's own cost, which the server cannot go
//            below.
//
// Cases run interleaved (QH_BENCH_DIR=/dev/shm keeps the store's files off
// the disk); the tables show medians of the repetitions and the ratios.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "blobs_setup.h"
#include "medians.h"
#include "quernhold/backup/backup.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/clock.h"
#include "quernhold/server/server.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/frame_reader.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace wire = quernhold::server::wire;
using SteadyNow = std::chrono::steady_clock;

constexpr int kRepetitions = 9;
constexpr std::size_t kStoreBytes = 64u << 20;

// A socket end read frame by frame on the caller's thread.
class RawPeer final : public quernhold::Reader {
 public:
  explicit RawPeer(int fd) : fd_(fd), in_(*this, 1u << 30) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    return Fail(n == 0 ? ErrEOF : Error::New("read"));
  }
  void Send(const wire::Header& h, std::string_view body) {
    out_.clear();
    wire::AppendFrame(out_, h, body);
    Must(::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out_.size()), "send");
  }
  wire::Header Frame() {
    auto h = in_.Header();
    Must(h.has_value(), "a frame");
    Must(in_.Body(body).has_value(), "a body");
    return *h;
  }
  std::string body;

 private:
  int fd_;
  wire::Reader in_;
  std::string out_;
};

struct Served {
  std::string dir;
  std::unique_ptr<Store> store;
  std::shared_ptr<blobs::Store> blobs;
  std::unique_ptr<server::Server> srv;
};

Served& TheStore() {
  static Served* s = [] {
    auto* s = new Served;
    s->dir = bench_medians::TempDir("server_bench");
    bench_blobs::Engine e;
    bench_blobs::Open(e, s->dir + "/store");
    // The archive's bulk: incompressible blobs.
    bench_blobs::FillNoise(e.bucket, 4, kStoreBytes);
    s->store = std::move(e.store);
    s->blobs = e.blobs;
    auto srv = server::Server::New(
        *s->store, {.Blobs = s->blobs, .Clock = std::make_shared<server::Clock>(Time::UnixNano(1))});
    Must(srv.has_value(), "new server");
    s->srv = std::move(*srv);
    return s;
  }();
  return *s;
}

// A served connection over a socket pair, past its handshake.
struct Session {
  int fds[2];
  std::thread serving;
  std::unique_ptr<RawPeer> peer;

  Session() {
    Must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    serving = std::thread([fd = fds[1]] { (void)TheStore().srv->ServeConn(Context(), server::SocketConn(fd), false); });
    peer = std::make_unique<RawPeer>(fds[0]);
    std::string hello;
    wire::Hello{.Protocol = 1, .Client = "bench"}.Append(hello);
    peer->Send({.Kind = wire::Kind::Hello}, hello);
    Must(peer->Frame().Kind == wire::Kind::Welcome, "welcome");
  }
  ~Session() {
    ::shutdown(fds[0], SHUT_WR);
    char buf[4096];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    serving.join();
    ::close(fds[0]);
  }
};

// ---- call -------------------------------------------------------------------

void BM_BareCall(benchmark::State& state) {
  int fds[2];
  Must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  std::thread echo([fd = fds[1]] {
    RawPeer p(fd);
    for (;;) {
      auto h = p.Frame();
      if (h.Kind != wire::Kind::Request) return;
      p.Send({.Kind = wire::Kind::Response, .Flags = wire::kEnd, .Stream = h.Stream}, p.body);
    }
  });
  RawPeer p(fds[0]);
  std::string body;
  wire::Clock{}.Append(body);
  std::uint32_t id = 0;
  for (auto _ : state) {
    p.Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = 0x0002, .Stream = ++id}, body);
    benchmark::DoNotOptimize(p.Frame());
  }
  p.Send({.Kind = wire::Kind::Ping}, "12345678");
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ServedCall(benchmark::State& state) {
  Session s;
  std::string body;
  wire::Clock{}.Append(body);
  std::uint32_t id = 0;
  for (auto _ : state) {
    s.peer->Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = 0x0002, .Stream = ++id}, body);
    Must(s.peer->Frame().Flags == wire::kEnd, "a clock answer");
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- backup -----------------------------------------------------------------

class Discard final : public quernhold::Writer {
 public:
  Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

void BM_BareArchive(benchmark::State& state) {
  Served& s = TheStore();
  auto snap = s.store->Snapshot(Context());
  Must(snap.has_value(), "snapshot");
  std::size_t bytes = 0;
  for (auto _ : state) {
    Discard out;
    Must(!backup::WriteSnapshot(Context(), snap->dir, snap->files, out, Time::UnixNano(1)), "archive");
    bytes += out.bytes;
  }
  Must(!internal::files::RemoveAll(snap->dir), "remove snapshot");
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_ServedArchive(benchmark::State& state) {
  Session s;
  std::size_t bytes = 0;
  std::uint32_t id = 0;
  for (auto _ : state) {
    s.peer->Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = 0x0003, .Stream = ++id}, "\x80");
    Must(s.peer->Frame().Kind == wire::Kind::Response, "backup response");
    for (;;) {
      const wire::Header h = s.peer->Frame();
      Must(h.Kind == wire::Kind::Data && !(h.Flags & wire::kError), "backup data");
      bytes += s.peer->body.size();
      std::string credit;
      wire::AppendCredit(credit, id, static_cast<std::uint32_t>(s.peer->body.size()));
      Must(::send(s.fds[0], credit.data(), credit.size(), MSG_NOSIGNAL) == 16, "credit");
      if (h.Flags & wire::kEnd) break;
    }
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BareCall)->Iterations(20000)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_ServedCall)->Iterations(20000)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_BareArchive)->Iterations(2)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_ServedArchive)->Iterations(2)->Repetitions(kRepetitions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_medians::Reporter r("calls/s");
  bench_medians::Run(argc, argv, r);
  const double bare_call = r.Median("BM_BareCall");
  const double served_call = r.Median("BM_ServedCall");
  const double bare_archive = r.Median("BM_BareArchive", "MB/s");
  const double served_archive = r.Median("BM_ServedArchive", "MB/s");
  std::printf("\nthe server's share, medians of %d repetitions\n", kRepetitions);
  std::printf("call round trip   bare %8.1f us   served %8.1f us   served/bare %.2f\n", 1e6 / bare_call,
              1e6 / served_call, bare_call / served_call);
  std::printf("backup archive    bare %8.0f MB/s served %8.0f MB/s served/bare %.2f\n", bare_archive, served_archive,
              served_archive / bare_archive);
  std::printf("peak memory of this process (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024);
}
