// The server's memory, and another client's reads, while large records are
// followed and paged. A real `quernhold serve --local --memory` (256 MiB)
// serves a store of 2,000 sealed records whose bodies are 250,000 bytes of
// 'a' (they compress to almost nothing, so the stored bytes stay far inside
// a read's byte budget while they decode to 500 MB), and one record of
// another stream. Two phases, each on a server of its own:
//
// - follow: one client follows every record with a limit of 2,000, as many
//   calls as the trailers lead;
// - pages: one client reads pages searching 'a' with a limit of 2,000, page
//   after page, taking each record's frame at 250 MB/s (a millisecond for
//   every 256 KiB), while another client reads the one record of the other
//   stream every 20 ms; before that, the same reads with nothing else
//   running.
//
// `bare` beside it: the same servers and calls over 2,000 records of 100
// bytes. The table shows each server's peak resident memory (VmHWM of its
// /proc status) after start and after its phase, and the one-record read's
// median and slowest time while the pages stream, beside the same reads
// alone; ratios are large over bare, and for the reads, while the pages
// stream over alone.
//
//   bench_server_records_memory [records, 2000] [body bytes, 250000] [budget MiB, 256] [seconds, 5]
//
// A probe, not a timed benchmark: one run of each side.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "medians.h"
#include "quernhold/base/format.h"
#include "quernhold/records/records.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/store.h"
#include "server_peers.h"

extern char** environ;

namespace {

using bench_medians::Must;
using namespace quernhold;
using namespace std::chrono_literals;
namespace wire = quernhold::server::wire;
namespace client = quernhold::server::internal::client;
using Clock = std::chrono::steady_clock;

constexpr wire::Method kRead = 0x0502, kFollow = 0x0503;

struct Setup {
  int records = 2000;
  std::size_t body = 250000;
  std::int64_t budget = std::int64_t{256} << 20;
  int seconds = 5;
};

// A store at dir of n sealed records of stream "big" with bodies of size
// bytes of 'a', and one of stream "other".
void Fill(const std::string& dir, int n, std::size_t size) {
  auto store = Open(Context(), dir, {});
  Must(store.has_value(), "open the store");
  auto rec = records::Open(Context(), **store, {.SealAge = 1ns});
  Must(rec.has_value(), "open records");
  const std::string body(size, 'a');
  const std::int64_t t0 = (*store)->Now().UnixNano() - 60'000'000'000;
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) names.push_back("r" + std::to_string(i));
  std::vector<records::Record> batch;
  std::int64_t weight = 0;
  auto flush = [&] {
    Must(!(*rec)->Append(Context(), batch), "append");
    batch.clear();
    weight = 0;
  };
  for (int i = 0; i < n; i++) {
    if (weight + static_cast<std::int64_t>(size) + 64 > 4000000) flush();
    batch.push_back({.At = Time::UnixNano(t0 + i * 1000), .Stream = "big", .Name = names[i], .Body = body});
    weight += static_cast<std::int64_t>(size) + 64;
  }
  batch.push_back({.At = Time::UnixNano(t0), .Stream = "other", .Name = "other"});
  flush();
  std::int64_t sealed = 0;
  for (int pass = 0; pass < 1000 && sealed < n + 1; pass++) {
    records::Maintained m;
    Must(!(*rec)->Maintain(Context(), m), "maintain");
    sealed += m.SealedRecords;
  }
  Must(sealed == n + 1, "every record sealed");
  Must(!(*store)->Close(Context()), "close the store");
}

// `quernhold serve --local` of dir with the budget, once it has published
// itself.
pid_t Serve(const std::string& dir, std::int64_t budget) {
  std::vector<std::string> args = {QH_PROGRAM, "serve",  "--dir",    dir, "--local",
                                   "--idle",   "0",      "--memory", std::to_string(budget)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  Must(posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) == 0, "start serve");
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir + "/server/SERVE"); i++)
    std::this_thread::sleep_for(10ms);
  Must(std::filesystem::exists(dir + "/server/SERVE"), "serve published itself");
  return pid;
}

client::Conn Dial(const std::string& dir) {
  auto c = client::Dial(Context(), "unix:" + dir + "/server/quernhold.sock", {});
  Must(c.has_value(), "dial the server");
  return std::move(*c);
}

// A streamed answer read to its end: the records and the trailer, or the
// error's text.
struct Answer {
  std::size_t records = 0;
  std::string trailer;
  std::string error;
};

// pace_kib, when above 0: a millisecond's pause after every pace_kib KiB of
// records taken.
Answer Download(client::Conn& c, wire::Method m, const auto& req, std::size_t pace_kib = 0) {
  Answer a;
  auto st = c.Open(Context(), m, req, true);
  if (!st) return {.error = st.error().Text()};
  if (auto r = st->Response(Context()); !r) return {.error = r.error().Text()};
  std::size_t taken = 0;
  for (;;) {
    auto piece = st->Next(Context());
    if (!piece) return {.records = a.records, .error = piece.error().Text()};
    if (piece->last) {
      a.trailer = std::move(piece->body);
      return a;
    }
    a.records++;
    taken += piece->body.size();
    for (; pace_kib > 0 && taken >= pace_kib << 10; taken -= pace_kib << 10) std::this_thread::sleep_for(1ms);
  }
}

struct Side {
  long follow_idle_kib = 0, follow_kib = 0, pages_idle_kib = 0, pages_kib = 0;
  int follow_calls = 0;
  std::size_t followed = 0;
  std::string follow_error;
  int pages = 0;
  std::size_t paged = 0;
  std::string page_error;
  std::vector<double> alone_ms, during_ms;
};

void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// One-record reads of the other stream every 20 ms until stop, each timed.
void ReadOther(client::Conn& c, const std::atomic<bool>& stop, std::vector<double>& ms) {
  while (!stop) {
    const auto t = Clock::now();
    Answer a = Download(c, kRead, wire::RecordsQuery{.Streams = {"other"}, .Limit = 1});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    Must(a.error.empty() && a.records == 1, "the other stream's record");
    std::this_thread::sleep_for(20ms);
  }
}

// Every record followed with a limit of 2,000, on a server of its own.
void Follow(const std::string& dir, const Setup& s, Side& side) {
  const pid_t pid = Serve(dir, s.budget);
  {
    client::Conn c = Dial(dir);
    side.follow_idle_kib = bench_peers::PeakKiBOf(pid);
    wire::RecordsCursor cursor{.Limit = 2000};
    for (;; side.follow_calls++) {
      Answer a = Download(c, kFollow, cursor);
      side.followed += a.records;
      if (!a.error.empty()) {
        side.follow_error = a.error;
        break;
      }
      if (a.records == 0) break;
      wire::RecordsCursor next;
      Must(!next.Decode(a.trailer), "a follow trailer");
      cursor.Segment = next.Segment;
      cursor.Row = next.Row;
    }
    side.follow_kib = bench_peers::PeakKiBOf(pid);
  }
  Stop(pid);
}

// One-record reads alone, then beside pages searching 'a' with a limit of
// 2,000, on a server of its own.
void Pages(const std::string& dir, const Setup& s, Side& side) {
  const pid_t pid = Serve(dir, s.budget);
  {
    client::Conn big = Dial(dir), other = Dial(dir);
    side.pages_idle_kib = bench_peers::PeakKiBOf(pid);
    std::atomic<bool> stop{false};
    {
      std::jthread reads([&] { ReadOther(other, stop, side.alone_ms); });
      std::this_thread::sleep_for(std::chrono::seconds(s.seconds) / 2);
      stop = true;
    }
    stop = false;
    std::jthread reads([&] { ReadOther(other, stop, side.during_ms); });
    const auto until = Clock::now() + std::chrono::seconds(s.seconds);
    wire::RecordsQuery q{.Streams = {"big"}, .Limit = 2000, .Search = "a"};
    while (Clock::now() < until) {
      Answer a = Download(big, kRead, q, 256);
      side.pages++;
      side.paged += a.records;
      wire::RecordsPage page;
      if (!a.error.empty()) {
        side.page_error = a.error;
      } else {
        Must(!page.Decode(a.trailer), "a page trailer");
      }
      q.From = page.More ? page.From : 0;
      q.To = page.More ? page.To : 0;
    }
    stop = true;
    reads.join();
    side.pages_kib = bench_peers::PeakKiBOf(pid);
  }
  Stop(pid);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Setup s;
  if (argc > 1) s.records = std::atoi(argv[1]);
  if (argc > 2) s.body = static_cast<std::size_t>(std::atoll(argv[2]));
  if (argc > 3) s.budget = std::int64_t{std::atoi(argv[3])} << 20;
  if (argc > 4) s.seconds = std::max(2, std::atoi(argv[4]));
  const std::string root = bench_medians::TempDir("qh_server_records_memory_bench");
  const std::string bare_dir = root + "/bare", large_dir = root + "/large";
  Fill(bare_dir, s.records, 100);
  Fill(large_dir, s.records, s.body);
  Side bare, large;
  for (auto [dir, side] : {std::pair{&bare_dir, &bare}, std::pair{&large_dir, &large}}) {
    Follow(*dir, s, *side);
    Pages(*dir, s, *side);
  }

  auto mib = [](long kib) { return kib / 1024.0; };
  std::printf("serve --memory %lld MiB, %d sealed records; follow and pages with a limit of 2000\n",
              static_cast<long long>(s.budget >> 20), s.records);
  std::printf("%-44s %14s %14s %8s\n", "", "bare (100 B)", Sprintf("%d B", s.body).c_str(), "ratio");
  for (auto [what, b, l] : {std::tuple{"follow: server peak after start, MiB", bare.follow_idle_kib, large.follow_idle_kib},
                            std::tuple{"follow: server peak after, MiB", bare.follow_kib, large.follow_kib},
                            std::tuple{"pages: server peak after start, MiB", bare.pages_idle_kib, large.pages_idle_kib},
                            std::tuple{"pages: server peak after, MiB", bare.pages_kib, large.pages_kib}})
    std::printf("%-44s %14.0f %14.0f %8.2f\n", what, mib(b), mib(l), static_cast<double>(l) / static_cast<double>(b));
  std::printf("%-44s %14d %14d\n", "follow calls", bare.follow_calls, large.follow_calls);
  std::printf("%-44s %14zu %14zu\n", "records followed", bare.followed, large.followed);
  std::printf("%-44s %14d %14d\n", "pages read", bare.pages, large.pages);
  std::printf("%-44s %14zu %14zu\n", "records paged", bare.paged, large.paged);
  for (const Side* side : {&bare, &large}) {
    if (!side->follow_error.empty()) std::printf("  %s follow failed: %s\n", side == &bare ? "bare" : "large", side->follow_error.c_str());
    if (!side->page_error.empty()) std::printf("  %s page failed: %s\n", side == &bare ? "bare" : "large", side->page_error.c_str());
  }
  std::printf("\none-record read of the other stream, ms   %12s %12s %12s %12s\n", "alone med", "alone max",
              "paging med", "paging max");
  for (const Side* side : {&bare, &large})
    std::printf("%-41s %12.2f %12.2f %12.2f %12.2f   ratio (max) %.1f\n", side == &bare ? "bare" : "large",
                Median(side->alone_ms), Max(side->alone_ms), Median(side->during_ms), Max(side->during_ms),
                Max(side->during_ms) / std::max(Max(side->alone_ms), 1e-3));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
