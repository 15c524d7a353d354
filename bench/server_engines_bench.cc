// The job and blob methods over a Unix socket, through the client library,
// beside the same engines called in this process (`local`, on a store of
// its own):
//
//   enqueue   64 threads each enqueueing one 100-byte job per call (over
//             the wire: 8 connections of 8 threads); jobs/s
//   work      a backlog of 10,000 no-op jobs burnt down by 64 workers: the
//             server's work loop offering each job on one stream and the
//             client acknowledging it there, beside the engine's own Work
//             with 64 workers; jobs/s
//   put       one 64 MiB blob uploaded in pieces of 64 KiB (the size of the
//             server's own download frames) and of 1 MiB (near the largest
//             body a frame may carry); MB/s
//   get       one 64 MiB blob downloaded whole; MB/s
//
// Our server runs in a child process forked before any thread starts, so
// that its peak memory is its own. Every iteration times the local path and
// the served one in alternating order, so both meet the shared disk at the
// same pace; the table shows medians of the repetitions and of the
// per-iteration ratios served/local. Both stores sync as they do by
// default; QH_BENCH_DIR=/dev/shm takes the disk out.
#include <signal.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blobs_setup.h"
#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server.h"
#include "quernhold/server/wire/blobs_messages.h"
#include "quernhold/server/wire/jobs_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store.h"
#include "server_peers.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace client = quernhold::server::internal::client;
namespace wire = quernhold::server::wire;
namespace method = quernhold::server::detail::method;
using Steady = std::chrono::steady_clock;

constexpr int kRepetitions = 7;
constexpr int kEnqueuers = 64;
constexpr int kConns = 8;
constexpr int kEnqueuesPerThread = 20;
constexpr int kWorkers = 64;
constexpr int kBacklog = 10'000;
constexpr std::size_t kBlob = 64u << 20;
constexpr std::size_t kDownloadFrame = 64u << 10;
const std::string kValue(98, 'v');                 // in process: a string, JSON-encoded as 100 bytes
const std::string kJSON = "\"" + kValue + "\"";  // over the wire: the same JSON text

std::string g_dir;
std::unique_ptr<bench_peers::Child> g_ours;

double Since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

std::string ServeStore() {
  return bench_peers::ServeStore(g_dir + "/served", {.BlobsOptions = {.KeepFree = -1}});
}

template <class A, class M>
A Ask(client::Conn& c, wire::Method m, const M& req, std::string_view what) {
  auto body = c.Call(Context(), m, req);
  if (!body) std::fprintf(stderr, "%s\n", body.error().Text().c_str());
  Must(body.has_value(), what);
  A a;
  Must(!a.Decode(*body), what);
  return a;
}

// ---- both sides' engines

struct Rig {
  // In process.
  std::unique_ptr<Store> store;
  std::shared_ptr<jobs::Store> jobs;
  std::optional<jobs::Queue<std::string>> enq, work;
  bench_blobs::Engine blobs;
  // Over the wire: the connections, each with its own handles.
  struct Served {
    client::Conn conn;
    std::uint64_t enq = 0, work = 0, bucket = 0;
  };
  std::vector<Served> served;

  Rig() {
    auto s = Open(Context(), g_dir + "/local");
    Must(s.has_value(), "open store");
    store = std::move(*s);
    auto j = jobs::Open(Context(), *store);
    Must(j.has_value(), "open jobs");
    jobs = *j;
    auto q = jobs::OpenQueue<std::string>(Context(), *jobs, "enq");
    Must(q.has_value(), "open queue");
    enq = std::move(*q);
    q = jobs::OpenQueue<std::string>(Context(), *jobs, "work");
    Must(q.has_value(), "open queue");
    work = std::move(*q);
    bench_blobs::Open(blobs, g_dir + "/local-blobs");
    for (int i = 0; i < kConns; i++) {
      auto c = client::Dial(Context(), g_ours->endpoint(), {.Client = "bench"});
      Must(c.has_value(), "dial");
      Served sv{.conn = std::move(*c)};
      sv.enq = Ask<wire::Handle>(sv.conn, method::kJobsOpen, wire::JobsQueue{.Name = "enq"}, "open enq").Handle;
      sv.work = Ask<wire::Handle>(sv.conn, method::kJobsOpen, wire::JobsQueue{.Name = "work"}, "open work").Handle;
      sv.bucket = Ask<wire::Handle>(sv.conn, method::kBlobsOpen, wire::BlobsBucket{.Name = "bench"}, "open bucket").Handle;
      served.push_back(std::move(sv));
    }
    // The blob each get reads, on both sides.
    LocalPut("big", kDownloadFrame);
    ServedPut("big", kDownloadFrame);
  }

  double LocalPut(const std::string& key, std::size_t piece_size) {
    const std::string piece(piece_size, 'b');
    const auto t0 = Steady::now();
    auto up = blobs.bucket.Create(Context(), key);
    Must(up.has_value(), "create");
    for (std::size_t at = 0; at < kBlob; at += piece_size) Must(up->Write(piece).has_value(), "write");
    Must(up->Commit(Context()).has_value(), "commit");
    return Since(t0);
  }
  double ServedPut(const std::string& key, std::size_t piece_size) {
    const std::string piece(piece_size, 'b');
    Served& sv = served[0];
    const auto t0 = Steady::now();
    auto st = sv.conn.Open(Context(), method::kBlobsPut,
                           wire::BlobsCall{.Handle = sv.bucket, .Key = key, .Size = static_cast<std::int64_t>(kBlob)},
                           false);
    Must(st.has_value(), "open put");
    for (std::size_t at = 0; at < kBlob; at += piece_size)
      Must(!st->Send(Context(), piece, at + piece_size >= kBlob), "send");
    auto answer = st->Response(Context());
    if (!answer) std::fprintf(stderr, "%s\n", answer.error().Text().c_str());
    Must(answer.has_value(), "put");
    return Since(t0);
  }
  double LocalGet() {
    std::string buf(64 * 1024, '\0');
    const auto t0 = Steady::now();
    auto r = blobs.bucket.Open(Context(), "big");
    Must(r.has_value() && r->has_value(), "open blob");
    std::size_t total = 0;
    for (;;) {
      auto n = (*r)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        Must(Is(n.error(), ErrEOF), "read");
        break;
      }
      total += *n;
    }
    Must(!(*r)->Close(), "close");
    Must(total == kBlob, "local size");
    return Since(t0);
  }
  double ServedGet() {
    Served& sv = served[0];
    const auto t0 = Steady::now();
    auto st = sv.conn.Open(Context(), method::kBlobsGet, wire::BlobsCall{.Handle = sv.bucket, .Key = "big"}, true);
    Must(st.has_value() && st->Response(Context()).has_value(), "get");
    std::size_t total = 0;
    for (;;) {
      auto piece = st->Next(Context());
      Must(piece.has_value(), "get data");
      total += piece->body.size();
      if (piece->last) break;
    }
    Must(total == kBlob, "served size");
    return Since(t0);
  }

  double LocalEnqueue() {
    return bench_peers::AtOnce(kEnqueuers, [&](int) {
      for (int i = 0; i < kEnqueuesPerThread; i++) Must(!enq->Enqueue(Context(), kValue), "enqueue");
    });
  }
  double ServedEnqueue() {
    return bench_peers::AtOnce(kEnqueuers, [&](int t) {
      Served& sv = served[static_cast<std::size_t>(t % kConns)];
      const wire::JobsBatch b{.Handle = sv.enq, .Jobs = {{.Value = kJSON}}};
      for (int i = 0; i < kEnqueuesPerThread; i++) {
        auto answer = sv.conn.Call(Context(), method::kJobsEnqueue, b);
        Must(answer.has_value(), "served enqueue");
      }
    });
  }

  // The backlog, in one transaction each side (not timed).
  void LocalBacklog() {
    Error err = jobs->Tx(Context(), [&](jobs::Tx& tx) -> Error {
      for (int i = 0; i < kBacklog; i++)
        if (Error e = work->WithTx(tx).Enqueue(Context(), kValue)) return e;
      return {};
    });
    Must(!err, "local backlog");
  }
  void ServedBacklog() {
    Served& sv = served[0];
    for (int from = 0; from < kBacklog; from += 1'000) {
      wire::JobsBatch b{.Handle = sv.work};
      b.Jobs.assign(1'000, {.Value = kJSON});
      Ask<wire::Empty>(sv.conn, method::kJobsEnqueue, b, "served backlog");
    }
  }
  double LocalWork() {
    LocalBacklog();
    std::atomic<int> ran{0};
    const auto t0 = Steady::now();
    Error err = work->Work(
        Context(),
        [&](const Context&, const jobs::Job<std::string>&) {
          ran.fetch_add(1, std::memory_order_relaxed);
          return Error();
        },
        jobs::Workers(kWorkers), jobs::UntilIdle);
    const double s = Since(t0);
    Must(!err && ran.load() == kBacklog, "local work");
    return s;
  }
  double ServedWork() {
    ServedBacklog();
    Served& sv = served[0];
    const auto t0 = Steady::now();
    auto st = sv.conn.Open(Context(), method::kJobsWork,
                           wire::JobsWorkers{.Handle = sv.work, .Workers = kWorkers, .UntilIdle = true}, false);
    Must(st.has_value() && st->Response(Context()).has_value(), "work");
    int ran = 0;
    std::string outcome;
    for (;;) {
      auto item = st->Next(Context());
      if (!item) std::fprintf(stderr, "%s\n", item.error().Text().c_str());
      Must(item.has_value(), "offer");
      if (item->last) break;
      wire::JobsHeld h;
      Must(!h.Decode(item->body) && h.Found, "decode offer");
      outcome.clear();
      wire::JobsOutcome{.Job = h.Job, .How = 1}.Append(outcome);
      Must(!st->Send(Context(), outcome, false), "ack");
      ran++;
    }
    const double s = Since(t0);
    Must(ran == kBacklog, "served work ran every job");
    return s;
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig;  // left to the end of the process
  return *rig;
}

// Times the local path and the served one in alternating order; `units` of
// work each (jobs or MB).
template <class Local, class Remote>
void Paired(benchmark::State& state, double units, Local&& local, Remote&& remote) {
  static bool local_first = true;  // across repetitions too
  double local_s = 0, served_s = 0, ratios = 0;
  for (auto _ : state) {
    double l = 0, s = 0;
    if (local_first) {
      l = local();
      s = remote();
    } else {
      s = remote();
      l = local();
    }
    local_first = !local_first;
    local_s += l;
    served_s += s;
    ratios += l / s;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["local/s"] = n * units / local_s;
  state.counters["served/s"] = n * units / served_s;
  state.counters["ratio"] = ratios / n;
  state.SetIterationTime(local_s + served_s);
}

void BM_Enqueue(benchmark::State& state) {
  Rig& rig = TheRig();
  Paired(state, kEnqueuers * kEnqueuesPerThread, [&] { return rig.LocalEnqueue(); },
         [&] { return rig.ServedEnqueue(); });
}
void BM_Work(benchmark::State& state) {
  Rig& rig = TheRig();
  Paired(state, kBacklog, [&] { return rig.LocalWork(); }, [&] { return rig.ServedWork(); });
}
void BM_Put(benchmark::State& state) {
  Rig& rig = TheRig();
  const auto piece = static_cast<std::size_t>(state.range(0));
  Paired(state, kBlob / 1e6, [&] { return rig.LocalPut("up", piece); }, [&] { return rig.ServedPut("up", piece); });
}
void BM_Get(benchmark::State& state) {
  Rig& rig = TheRig();
  Paired(state, kBlob / 1e6, [&] { return rig.LocalGet(); }, [&] { return rig.ServedGet(); });
}

BENCHMARK(BM_Enqueue)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_Work)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_Put)->Arg(kDownloadFrame)->Arg(1 << 20)->UseManualTime()->Iterations(2)->Repetitions(kRepetitions);
BENCHMARK(BM_Get)->UseManualTime()->Iterations(4)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  g_dir = bench_medians::TempDir("qh_server_engines_bench");
  // Our server first, forked before this process starts any thread.
  g_ours = std::make_unique<bench_peers::Child>(ServeStore);
  TheRig();
  bench_medians::Reporter r("served/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians of %d repetitions, local and served in alternating order; served over a Unix socket\n",
              kRepetitions);
  std::printf("%-10s %-28s %12s %12s %8s\n", "path", "unit", "local /s", "served /s", "ratio");
  struct Row {
    const char* name;
    const char* key;
    const char* unit;
  };
  for (const Row& row : {Row{"enqueue", "BM_Enqueue", "jobs, 64 threads"}, Row{"work", "BM_Work", "jobs, 64 workers"},
                         Row{"blob put", "BM_Put/65536", "MB, 64 MiB in 64 KiB DATA"},
                         Row{"blob put", "BM_Put/1048576", "MB, 64 MiB in 1 MiB DATA"},
                         Row{"blob get", "BM_Get", "MB, one 64 MiB blob"}}) {
    std::printf("%-10s %-28s %12.1f %12.1f %8.3f\n", row.name, row.unit, r.Median(row.key, "local/s"),
                r.Median(row.key), r.Median(row.key, "ratio"));
  }
  std::printf("peak memory (VmHWM): our server %.1f MiB; this process (client and local engines) %.1f MiB\n",
              static_cast<double>(g_ours->PeakKiB()) / 1024, static_cast<double>(bench_medians::PeakKiB()) / 1024);
  g_ours->Stop();
  std::filesystem::remove_all(g_dir);
  std::fflush(stdout);
  std::_Exit(0);
}
