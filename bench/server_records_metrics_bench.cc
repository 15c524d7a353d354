// The records and metrics methods through the server, beside the engines'
// own in-process calls on the same store (the baseline, `local`):
//
//   records append   1,000 records in one call (a body and two attributes
//                    each), into a stream of each path's own
//   records scan     one page of 1,000 sealed records, every record decoded
//                    by the client from its DATA frame (in place, as views)
//   metrics ingest   one series, 1,000 samples in one call; a maintenance
//                    pass after each call drains the head (not timed)
//   metrics read     the 1,000 samples of one series' sealed range
//   metrics agg      "avg" of 100,000 sealed samples into 1,000 buckets
//
// The server runs in this process on a Unix socket, reached through the
// client library. Beside both runs a third side, `bare`: the same call's
// round trip over a bare pair of Unix sockets to an echo thread (see
// socket_floor.h), carrying the bytes the real call carries in the writes
// the server made for it (taken once at setup from a call through a tapped
// listener). It is the floor any server pays on this machine: on a VM whose
// idle CPUs halt, most of it is waking the peer across CPUs.
//
// Each iteration times one local call, one server call and one bare round
// trip, the order rotating, so all three meet the machine at the same pace.
// The table shows medians of the repetitions: records (or samples, buckets)
// per second and the ratio server/local; then microseconds a call of each
// side, the ceiling local/(local+bare) that a server costing nothing of its
// own would reach, and server/ceiling. QH_BENCH_DIR=/dev/shm keeps the
// store's syncs off the disk, so that only the CPU side is compared.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "medians.h"
#include "socket_floor.h"
#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/records/records.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/server.h"
#include "quernhold/server/wire/metrics_messages.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace client = quernhold::server::internal::client;
namespace wire = quernhold::server::wire;
using Steady = std::chrono::steady_clock;

constexpr int kRepetitions = 9;
constexpr int kBatch = 1'000;
constexpr int kAggregated = 100'000;
constexpr wire::Method kRecordsAppend = 0x0501, kRecordsRead = 0x0502;
constexpr wire::Method kMetricsIngest = 0x0601, kMetricsRead = 0x0602, kMetricsAggregate = 0x0603;

std::string g_dir;

double Since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

struct Rig {
  SettableClock clock{Time::UnixMilli(1'700'000'000'000)};
  std::unique_ptr<Store> store;
  std::shared_ptr<records::Store> rec;
  std::shared_ptr<metrics::Store> m;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<server::Listener> listener;
  std::thread serving;
  client::Conn conn;
  // The same server behind a tapped listener, and its own client: the
  // shapes of the calls are recorded through them once.
  std::shared_ptr<bench_floor::Tap> tap;
  std::thread tap_serving;
  client::Conn tapped;
  std::unique_ptr<bench_floor::EchoPair> echo;
  std::vector<bench_floor::Shape> shapes;
  // Each path's next record time (ns) and next sample time (ms).
  std::int64_t next_record[2] = {0, 0};
  std::int64_t next_sample[2] = {0, 0};
  std::int64_t agg_from = 0;

  Rig() {
    auto st = Open(Context(), g_dir + "/store", {.Manual = true, .Clock = clock.AsClock()});
    Must(st.has_value(), "open store");
    store = std::move(*st);
    auto r = records::Open(Context(), *store, {.SealAge = std::chrono::milliseconds(1)});
    Must(r.has_value(), "open records");
    rec = *r;
    auto mm = metrics::Open(Context(), *store,
                            {.MaxHeadSamples = 1 << 20, .MaxHeadBytes = 16 << 20, .MaxBatchSamples = 1'000'000,
                             .MaxBatchBytes = 64 << 20});
    Must(mm.has_value(), "open metrics");
    m = *mm;
    const std::int64_t now_ns = clock.Now().UnixNano();
    next_record[0] = next_record[1] = now_ns - 3'600'000'000'000LL;
    next_sample[0] = next_sample[1] = clock.Now().UnixMilli() - 20LL * 86'400'000;
    // The page to scan: 1,000 records of their own stream, sealed.
    std::vector<std::string> names;
    auto batch = Records("scan", 0, names);
    Must(!rec->Append(Context(), batch), "append the page");
    clock.Set(clock.Now().Add(std::chrono::minutes(1)));
    Must(!rec->Maintain(Context()), "seal the page");
    // The series to read and aggregate: 100,000 samples a second apart, sealed.
    agg_from = 1'700'000'000'000 - 10LL * 86'400'000;  // a whole number of buckets
    metrics::Batch agg{.Series = {.Name = "bench_agg", .Kind = "gauge", .Labels = {{"host", "a"}}}};
    for (int i = 0; i < kAggregated; i++) agg.Samples.push_back({agg_from + i * 1'000LL, double(i % 97)});
    const Error err = m->Ingest(Context(), std::span(&agg, 1));
    if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
    Must(!err, "ingest the aggregated series");
    DrainMetrics();
    auto s = server::Server::New(*store, {.Records = rec, .Metrics = m});
    Must(s.has_value(), "new server");
    srv = std::move(*s);
    const std::string endpoint = "unix:" + g_dir + "/s.sock";
    auto l = server::Listen(Context(), endpoint);
    Must(l.has_value(), "listen");
    listener = *l;
    serving = std::thread([this] { (void)srv->Serve(Context(), listener); });
    auto c = client::Dial(Context(), endpoint, {.Client = "bench"});
    Must(c.has_value(), "dial");
    conn = std::move(*c);
    const std::string tap_endpoint = "unix:" + g_dir + "/tap.sock";
    auto tl = server::Listen(Context(), tap_endpoint);
    Must(tl.has_value(), "listen tapped");
    tap = std::make_shared<bench_floor::Tap>(*tl);
    tap_serving = std::thread([this] { (void)srv->Serve(Context(), tap); });
    auto tc = client::Dial(Context(), tap_endpoint, {.Client = "bench"});
    Must(tc.has_value(), "dial tapped");
    tapped = std::move(*tc);
    Record([this] { AppendThrough(tapped); });
    Record([this] { ScanThrough(tapped); });
    Record([this] {
      IngestThrough(tapped);
      DrainMetrics();
    });
    Record([this] { ReadThrough(tapped); });
    Record([this] { AggregateThrough(tapped); });
    echo = std::make_unique<bench_floor::EchoPair>(g_dir + "/echo.sock", shapes);
  }

  // The shape of one real call through the tapped listener. The pause lets
  // the server's reader take any credit the client granted late in the call.
  template <class F>
  void Record(F&& call) {
    tap->Start();
    call();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto [read, writes] = tap->Stop();
    shapes.push_back(bench_floor::Shape::Of(read, std::move(writes), client::kDefaultWindow));
  }

  // Maintenance passes until one seals nothing: the heads are empty.
  void DrainMetrics() {
    for (int pass = 0; pass < 10'000; pass++) {
      metrics::Maintained counts;
      Must(!m->Maintain(Context(), counts), "maintain");
      if (counts.sealed == 0) return;
    }
  }

  // kBatch records of stream from path's clock; names holds their texts.
  std::vector<records::Record> Records(const std::string& stream, int path, std::vector<std::string>& texts) {
    static const std::string kStreams[] = {"local", "remote", "scan"};
    const std::string& name = stream == "scan" ? kStreams[2] : kStreams[path];
    static const records::Field kAttrs[] = {{"user", "\"u-1234\""}, {"took_ms", "17"}};
    texts.assign(1, "request handled in the usual way, nothing to see here");
    std::vector<records::Record> out(kBatch);
    for (int i = 0; i < kBatch; i++) {
      records::Record& r = out[static_cast<std::size_t>(i)];
      r.At = Time::UnixNano(next_record[path] += 1'000);
      r.Stream = name;
      r.Name = "http";
      r.Level = 0;
      r.Body = texts[0];
      r.Attrs = kAttrs;
    }
    return out;
  }
  static wire::RecordsBatch WireBatch(std::span<const records::Record> rs) {
    wire::RecordsBatch b;
    b.Records.reserve(rs.size());
    for (const records::Record& r : rs)
      b.Records.push_back({.At = r.At.UnixNano(),
                           .Stream = std::string(r.Stream),
                           .Name = std::string(r.Name),
                           .Level = r.Level,
                           .Body = std::string(*r.Body),
                           .Attrs = {{"user", "\"u-1234\""}, {"took_ms", "17"}}});
    return b;
  }
  metrics::Batch Samples(int path) {
    metrics::Batch b{.Series = {.Name = path == 0 ? "bench_local" : "bench_remote", .Kind = "gauge",
                                .Labels = {{"host", "a"}}}};
    b.Samples.reserve(kBatch);
    for (int i = 0; i < kBatch; i++) b.Samples.push_back({next_sample[path] += 1'000, double(i % 89)});
    return b;
  }

  // A whole streamed answer; the items' count, each decoded as M.
  template <class M, class Q>
  std::size_t Download(client::Conn& c, wire::Method method, const Q& q, std::size_t& entries) {
    auto st = c.Open(Context(), method, q, true);
    Must(st.has_value(), "open stream");
    Must(st->Response(Context()).has_value(), "response");
    std::size_t items = 0;
    std::vector<wire::RecordFieldView> fields;  // a record view's fields, reused
    for (;;) {
      auto piece = st->Next(Context());
      if (!piece) std::fprintf(stderr, "%s\n", piece.error().Text().c_str());
      Must(piece.has_value(), "next");
      if (piece->last) return items;
      M msg;
      if constexpr (std::is_same_v<M, wire::RecordView>) {
        Must(!msg.Decode(piece->body, fields), "decode");
      } else {
        Must(!msg.Decode(piece->body), "decode");
      }
      entries += EntriesOf(msg);
      items++;
    }
  }
  static std::size_t EntriesOf(const wire::RecordView&) { return 1; }
  static std::size_t EntriesOf(const wire::MetricsSeries& s) { return s.Times.size(); }
  static std::size_t EntriesOf(const wire::MetricsBuckets& b) { return b.Buckets.size(); }

  metrics::AggregateRange Aggregated() const {
    return {.Range = {.Name = "bench_agg", .From = agg_from, .To = agg_from + kAggregated * 1'000LL},
            .Width = std::chrono::seconds(100),
            .Op = "avg"};
  }
  metrics::Range ReadRange() const {
    return {.Name = "bench_agg", .From = agg_from, .To = agg_from + kBatch * 1'000LL};
  }
  static wire::MetricsRange WireRange(const metrics::Range& r) {
    return {.Labels = {{"__name__", r.Name}}, .From = r.From, .To = r.To};
  }

  // The seconds one call of a single answer took; its request is built
  // before the clock starts, as for the local call.
  template <class Q>
  static double Timed(client::Conn& c, wire::Method method, const Q& q, const char* what) {
    const auto t0 = Steady::now();
    auto answer = c.Call(Context(), method, q);
    if (!answer) std::fprintf(stderr, "%s\n", answer.error().Text().c_str());
    Must(answer.has_value(), what);
    return Since(t0);
  }
  // The same for a streamed answer of kBatch entries, each item decoded as M.
  template <class M, class Q>
  double TimedDownload(client::Conn& c, wire::Method method, const Q& q, const char* what) {
    const auto t0 = Steady::now();
    std::size_t entries = 0;
    Download<M>(c, method, q, entries);
    Must(entries == kBatch, what);
    return Since(t0);
  }

  // Each path's call through the server on c.
  double AppendThrough(client::Conn& c) {
    std::vector<std::string> texts;
    auto batch = Records("remote", 1, texts);
    return Timed(c, kRecordsAppend, WireBatch(batch), "server append");
  }
  double ScanThrough(client::Conn& c) {
    const wire::RecordsQuery wq{.Streams = {"scan"}, .Limit = kBatch};
    return TimedDownload<wire::RecordView>(c, kRecordsRead, wq, "server scan");
  }
  double IngestThrough(client::Conn& c) {
    metrics::Batch b = Samples(1);
    wire::MetricsSeries w{.Labels = {{"__name__", b.Series.Name}, {"host", "a"}}, .Kind = "gauge"};
    for (const metrics::Sample& x : b.Samples) {
      w.Times.push_back(x.At);
      w.Values.push_back(x.Value);
    }
    return Timed(c, kMetricsIngest, wire::MetricsBatch{.Series = {std::move(w)}}, "server ingest");
  }
  double ReadThrough(client::Conn& c) {
    return TimedDownload<wire::MetricsSeries>(c, kMetricsRead, WireRange(ReadRange()), "server read");
  }
  double AggregateThrough(client::Conn& c) {
    const metrics::AggregateRange a = Aggregated();
    wire::MetricsRange wa = WireRange(a.Range);
    wa.Width = std::chrono::milliseconds(100'000);
    wa.Op = a.Op;
    return TimedDownload<wire::MetricsBuckets>(c, kMetricsAggregate, wa, "server aggregate");
  }
  // The bare round trip of the method's recorded shape.
  double Bare(wire::Method method) {
    const auto t0 = Steady::now();
    echo->RoundTrip(method);
    return Since(t0);
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig;  // left to the end of the process
  return *rig;
}

// Times one local call, one server call and one bare round trip per
// iteration (the order rotating), the calls each doing `entries` of work.
template <class Local, class Remote, class BareTrip>
void Paired(benchmark::State& state, Local&& local, Remote&& remote, BareTrip&& bare, double entries) {
  double local_s = 0, server_s = 0, bare_s = 0;
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; k++) {
      switch ((first + k) % 3) {
        case 0: local_s += local(); break;
        case 1: server_s += remote(); break;
        default: bare_s += bare(); break;
      }
    }
    first = (first + 1) % 3;
  }
  const double calls = static_cast<double>(state.iterations());
  const double n = calls * entries;
  state.counters["local/s"] = n / local_s;
  state.counters["server/s"] = n / server_s;
  state.counters["ratio"] = local_s / server_s;
  state.counters["local_us"] = local_s / calls * 1e6;
  state.counters["server_us"] = server_s / calls * 1e6;
  state.counters["bare_us"] = bare_s / calls * 1e6;
  const double ceiling = local_s / (local_s + bare_s);
  state.counters["ceiling"] = ceiling;
  state.counters["of_ceiling"] = local_s / server_s / ceiling;
  state.SetIterationTime(local_s + server_s + bare_s);
}

void BM_RecordsAppend(benchmark::State& state) {
  Rig& rig = TheRig();
  std::vector<std::string> texts;
  Paired(
      state,
      [&] {
        auto batch = rig.Records("local", 0, texts);
        const auto t0 = Steady::now();
        Must(!rig.rec->Append(Context(), batch), "local append");
        return Since(t0);
      },
      [&] { return rig.AppendThrough(rig.conn); }, [&] { return rig.Bare(kRecordsAppend); }, kBatch);
}

void BM_RecordsScan(benchmark::State& state) {
  Rig& rig = TheRig();
  const records::Query q{.Streams = std::vector<std::string>{"scan"}, .Limit = kBatch};
  Paired(
      state,
      [&] {
        const auto t0 = Steady::now();
        auto page = rig.rec->Scan(Context(), q);
        Must(page.has_value() && page->Records.size() == kBatch, "local scan");
        std::size_t bytes = 0;
        for (const records::Record& r : page->Records) bytes += r.Name.size() + (r.Body ? r.Body->size() : 0);
        benchmark::DoNotOptimize(bytes);
        return Since(t0);
      },
      [&] { return rig.ScanThrough(rig.conn); }, [&] { return rig.Bare(kRecordsRead); }, kBatch);
}

void BM_MetricsIngest(benchmark::State& state) {
  Rig& rig = TheRig();
  auto drain = [&] { rig.DrainMetrics(); };
  Paired(
      state,
      [&] {
        metrics::Batch b = rig.Samples(0);
        const auto t0 = Steady::now();
        Must(!rig.m->Ingest(Context(), std::span(&b, 1)), "local ingest");
        const double s = Since(t0);
        drain();
        return s;
      },
      [&] {
        const double s = rig.IngestThrough(rig.conn);
        drain();
        return s;
      },
      [&] { return rig.Bare(kMetricsIngest); }, kBatch);
}

void BM_MetricsRead(benchmark::State& state) {
  Rig& rig = TheRig();
  const metrics::Range r = rig.ReadRange();
  Paired(
      state,
      [&] {
        const auto t0 = Steady::now();
        auto got = rig.m->Read(Context(), r);
        Must(got.has_value() && got->size() == 1 && (*got)[0].Samples.size() == kBatch, "local read");
        return Since(t0);
      },
      [&] { return rig.ReadThrough(rig.conn); }, [&] { return rig.Bare(kMetricsRead); }, kBatch);
}

void BM_MetricsAggregate(benchmark::State& state) {
  Rig& rig = TheRig();
  const metrics::AggregateRange a = rig.Aggregated();
  Paired(
      state,
      [&] {
        const auto t0 = Steady::now();
        auto got = rig.m->Aggregate(Context(), a);
        Must(got.has_value() && got->size() == 1 && (*got)[0].Buckets.size() == kBatch, "local aggregate");
        return Since(t0);
      },
      [&] { return rig.AggregateThrough(rig.conn); }, [&] { return rig.Bare(kMetricsAggregate); }, kBatch);
}

BENCHMARK(BM_RecordsAppend)->UseManualTime()->Iterations(20)->Repetitions(kRepetitions);
BENCHMARK(BM_RecordsScan)->UseManualTime()->Iterations(20)->Repetitions(kRepetitions);
BENCHMARK(BM_MetricsIngest)->UseManualTime()->Iterations(20)->Repetitions(kRepetitions);
BENCHMARK(BM_MetricsRead)->UseManualTime()->Iterations(20)->Repetitions(kRepetitions);
BENCHMARK(BM_MetricsAggregate)->UseManualTime()->Iterations(20)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("qh_server_rm_bench");
  double load_start[3] = {};
  (void)getloadavg(load_start, 3);
  TheRig();
  bench_medians::Reporter r("server/s");
  bench_medians::Run(argc, argv, r);
  std::printf("\nmedians of %d repetitions, rotating slices of one call each (local, server, bare); server over a"
              " Unix socket\n",
              kRepetitions);
  std::printf("%-16s %-10s %14s %14s %8s %9s %9s %9s %8s %8s\n", "path", "per call", "local /s", "server /s",
              "ratio", "local us", "server us", "bare us", "ceiling", "of ceil");
  struct Row {
    const char* name;
    const char* key;
    const char* unit;
    wire::Method method;
  };
  const Row rows[] = {{"records append", "BM_RecordsAppend", "1000 rec", kRecordsAppend},
                      {"records scan", "BM_RecordsScan", "1000 rec", kRecordsRead},
                      {"metrics ingest", "BM_MetricsIngest", "1000 smp", kMetricsIngest},
                      {"metrics read", "BM_MetricsRead", "1000 smp", kMetricsRead},
                      {"metrics agg", "BM_MetricsAggregate", "1000 bkt", kMetricsAggregate}};
  for (const Row& row : rows) {
    std::printf("%-16s %-10s %14.0f %14.0f %8.3f %9.1f %9.1f %9.1f %8.3f %8.3f\n", row.name, row.unit,
                r.Median(row.key, "local/s"), r.Median(row.key), r.Median(row.key, "ratio"),
                r.Median(row.key, "local_us"), r.Median(row.key, "server_us"), r.Median(row.key, "bare_us"),
                r.Median(row.key, "ceiling"), r.Median(row.key, "of_ceiling"));
  }
  std::printf("goal: a ratio of at least 0.5 for each path\n");
  std::printf("bare: the call's bytes over a bare Unix socket pair to an echo thread; ceiling = local/(local+bare),\n"
              "the ratio a server costing nothing of its own would reach; of ceil = ratio/ceiling\n");
  std::printf("round trips (request | the server's answer, from one real call each):\n");
  for (const Row& row : rows)
    for (const bench_floor::Shape& s : TheRig().shapes)
      if (s.method == row.method) std::printf("  %-16s %s\n", row.name, s.Text().c_str());
  double load_end[3] = {};
  (void)getloadavg(load_end, 3);
  std::printf("load average (1 min) at start %.1f, at end %.1f\n", load_start[0], load_end[0]);
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024.0);
  std::filesystem::remove_all(g_dir);
  std::fflush(stdout);
  std::_Exit(0);  // the served store is left to the end of the process
}
