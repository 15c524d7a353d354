// The key-value methods over a Unix socket beside redis-server doing the
// same work, both in processes of their own started by this benchmark:
//
//   get     50 clients, one request at a time each (no pipelining), reading
//           10,000 keys of 100-byte values round robin
//   set     the same, writing, durable on both sides: our server's kv
//           bucket as it is (each set committed and synced before its
//           answer), redis with appendonly yes and appendfsync always
//   rtt     one client's get round trip, p50 and p99
//
// Load generators, each driving 50 connections from 50 threads:
//   redis-benchmark  redis's own C client (one thread, an event loop), the
//                    figure redis is usually quoted by: a reference
//   redis            a blocking thread per connection speaking RESP
//   frames           the same shape speaking our frames, no client library:
//                    the fair pair of `redis`, and the ratio the goal reads
//   client           a thread per connection through our client library
//                    (its own receive thread each): what an application sees
//
// Every iteration runs each generator once, in an order that rotates, so
// that a noisy spell of the shared machine (and, for the durable set, the
// disk's pace) meets all of them alike; the table shows medians of the
// repetitions and of the per-iteration ratios. redis-server comes from PATH
// (apt: redis-server, redis-tools); without it the benchmark says so and
// ends. Run it pinned, e.g. taskset -c 0-3; the servers inherit the pinning.
#include <signal.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "medians.h"
#include "quernhold/base/context.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server.h"
#include "quernhold/server/wire/kv_messages.h"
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
constexpr int kClients = 50;
constexpr int kKeys = 10'000;
constexpr int kGetsPerClient = 2'000;
constexpr int kSetsPerClient = 100;
constexpr int kRoundTrips = 5'000;
const std::string kValue(100, 'x');

std::string g_dir;
std::string g_redis_server, g_redis_benchmark;
std::unique_ptr<bench_peers::Child> g_ours;
std::unique_ptr<bench_peers::Redis> g_redis;
std::vector<std::string> g_keys;


// ---- our server, in a child process

std::string ServeStore() { return bench_peers::ServeStore(g_dir + "/store"); }

std::string OpenBody() {
  std::string b;
  wire::KVBucket{.Name = "bench"}.Append(b);
  return b;
}

std::uint64_t HandleOf(std::string_view answer) {
  wire::Handle h;
  Must(!h.Decode(answer), "decode handle");
  return h.Handle;
}

// The request bodies of one connection: a get and a set of each key.
struct Bodies {
  std::vector<std::string> get, set;
  explicit Bodies(std::uint64_t handle) {
    get.reserve(kKeys);
    set.reserve(kKeys);
    for (const std::string& k : g_keys) {
      get.emplace_back();
      wire::KVCall{.Handle = handle, .Key = k}.Append(get.back());
      set.emplace_back();
      wire::KVCall{.Handle = handle, .Key = k, .Value = {.Kind = wire::KVKind::Bytes, .Bytes = kValue}}.Append(
          set.back());
    }
  }
};

bool Found(std::string_view answer) {
  wire::KVEntry e;
  return !e.Decode(answer) && e.Found;
}

// ---- the load generators

enum Side { kRedisBenchmark, kRedis, kFrames, kClient, kSides };
const char* const kSideNames[kSides] = {"redis-benchmark", "redis", "frames", "client"};
enum Op { kGet, kSet };

// One connection of a generator, ready to run `op` n times.
class Worker {
 public:
  virtual ~Worker() = default;
  // Runs the requests; with `us`, each one's round trip in microseconds.
  virtual void Run(Op op, int first, int n, std::vector<double>* us) = 0;
};

template <class Fn>
void Each(Op op, int first, int n, std::vector<double>* us, Fn&& one) {
  for (int i = 0; i < n; i++) {
    const int k = (first + i) % kKeys;
    if (!us) {
      one(op, k);
      continue;
    }
    const auto t0 = Steady::now();
    one(op, k);
    us->push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
}

class RedisWorker final : public Worker {
 public:
  RedisWorker() : c_(g_redis->Dial()) {}
  void Run(Op op, int first, int n, std::vector<double>* us) override {
    Each(op, first, n, us, [&](Op o, int k) {
      if (o == kGet) {
        Must(c_.Command({"GET", g_keys[static_cast<std::size_t>(k)]}, &reply_) && reply_.size() == kValue.size(),
             "redis get");
      } else {
        Must(c_.Command({"SET", g_keys[static_cast<std::size_t>(k)], kValue}, &reply_), "redis set");
      }
    });
  }

 private:
  bench_peers::Resp c_;
  std::string reply_;
};

// A frames connection to our server, past its handshake; a full server
// (the local sessions of the last slice still closing) is tried again.
std::unique_ptr<bench_peers::Frames> DialOurs() {
  const std::string path = g_ours->endpoint().substr(5);
  for (int i = 0; i < 500; i++) {
    const int fd = bench_peers::DialUnix(path);
    if (fd >= 0) {
      auto f = std::make_unique<bench_peers::Frames>(fd);
      if (f->welcomed()) return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Must(false, "dial our server");
  return nullptr;
}

class FramesWorker final : public Worker {
 public:
  FramesWorker() : c_(DialOurs()) {
    Must(c_->Call(method::kKVOpen, OpenBody(), answer_), "frames open");
    bodies_ = std::make_unique<Bodies>(HandleOf(answer_));
  }
  void Run(Op op, int first, int n, std::vector<double>* us) override {
    Each(op, first, n, us, [&](Op o, int k) {
      const auto& body = (o == kGet ? bodies_->get : bodies_->set)[static_cast<std::size_t>(k)];
      Must(c_->Call(o == kGet ? method::kKVGet : method::kKVSet, body, answer_), "frames call");
      if (o == kGet) Must(Found(answer_), "frames get");
    });
  }

 private:
  std::unique_ptr<bench_peers::Frames> c_;
  std::string answer_;
  std::unique_ptr<Bodies> bodies_;
};

class ClientWorker final : public Worker {
 public:
  ClientWorker() {
    bool dialled = false;
    for (int i = 0; i < 500 && !dialled; i++) {
      auto c = client::Dial(Context(), g_ours->endpoint(), {.Client = "bench"});
      if ((dialled = c.has_value())) c_ = std::move(*c);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Must(dialled, "dial our server");
    auto h = c_.CallBody(Context(), method::kKVOpen, OpenBody());
    Must(h.has_value(), "client open");
    bodies_ = std::make_unique<Bodies>(HandleOf(*h));
  }
  void Run(Op op, int first, int n, std::vector<double>* us) override {
    Each(op, first, n, us, [&](Op o, int k) {
      const auto& body = (o == kGet ? bodies_->get : bodies_->set)[static_cast<std::size_t>(k)];
      auto answer = c_.CallBody(Context(), o == kGet ? method::kKVGet : method::kKVSet, body);
      Must(answer.has_value(), "client call");
      if (o == kGet) Must(Found(*answer), "client get");
    });
  }

 private:
  client::Conn c_;
  std::unique_ptr<Bodies> bodies_;
};

std::unique_ptr<Worker> NewWorker(Side side) {
  switch (side) {
    case kRedis:
      return std::make_unique<RedisWorker>();
    case kFrames:
      return std::make_unique<FramesWorker>();
    default:
      return std::make_unique<ClientWorker>();
  }
}

// redis-benchmark's requests/s for the op, at the same concurrency, value
// size and key space.
double RedisBenchmark(Op op, int requests) {
  int out[2];
  Must(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  const pid_t pid = ::fork();
  Must(pid >= 0, "fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<std::string> args = {g_redis_benchmark, "-s",   g_redis->socket(), "-c", std::to_string(kClients),
                                     "-n",              std::to_string(requests), "-P", "1",   "-d",
                                     std::to_string(kValue.size()), "-r", std::to_string(kKeys), "-t",
                                     op == kGet ? "get" : "set",    "--csv"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(g_redis_benchmark.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string tag = op == kGet ? "\"GET\",\"" : "\"SET\",\"";
  const std::size_t at = text.find(tag);
  Must(at != std::string::npos, "redis-benchmark's output: " + text);
  return std::atof(text.c_str() + at + tag.size());
}

// The serving process of a side.
pid_t ServerOf(Side side) { return side == kFrames || side == kClient ? g_ours->pid() : g_redis->pid(); }

// One slice: n requests from each of `clients` connections at once, the
// connections made beforehand and closed after; requests/s. `cpu` gets the
// serving process's CPU seconds while the requests ran.
double Slice(Side side, Op op, int clients, int n, double& cpu) {
  const pid_t server = ServerOf(side);
  if (side == kRedisBenchmark) {
    // Its connecting is counted too: redis-benchmark connects as it starts.
    const double cpu0 = bench_peers::CpuSecondsOf(server);
    const double rate = RedisBenchmark(op, clients * n);
    cpu = bench_peers::CpuSecondsOf(server) - cpu0;
    return rate;
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < clients; i++) workers.push_back(NewWorker(side));
  double cpu0 = 0;
  const double s = bench_peers::AtOnce(
      clients,
      [&](int i) { workers[static_cast<std::size_t>(i)]->Run(op, i * (kKeys / clients), n, nullptr); },
      [&] { cpu0 = bench_peers::CpuSecondsOf(server); });
  cpu = bench_peers::CpuSecondsOf(server) - cpu0;
  return clients * n / s;
}

// Runs every side once per iteration, the first side rotating.
template <class One>
void Rotate(benchmark::State& state, std::initializer_list<Side> sides, One&& one) {
  static std::size_t turn = 0;  // across repetitions: each starts with another side
  std::vector<Side> order(sides);
  for (auto _ : state) {
    for (std::size_t i = 0; i < order.size(); i++) one(order[(turn + i) % order.size()]);
    turn++;
  }
}

void Throughput(benchmark::State& state, Op op, int n) {
  double rate[kSides] = {}, cpu[kSides] = {};
  Rotate(state, {kRedisBenchmark, kRedis, kFrames, kClient}, [&](Side side) {
    double used = 0;
    rate[side] += Slice(side, op, kClients, n, used);
    cpu[side] += used;
  });
  const auto runs = static_cast<double>(state.iterations());
  for (int s = 0; s < kSides; s++) {
    state.counters[kSideNames[s]] = rate[s] / runs;
    // The serving process's CPU time per request.
    state.counters[std::string(kSideNames[s]) + " cpu_us"] = cpu[s] * 1e6 / (runs * kClients * n);
  }
  state.counters["frames/redis"] = rate[kFrames] / rate[kRedis];
  state.counters["client/redis"] = rate[kClient] / rate[kRedis];
  state.counters["frames/redis-benchmark"] = rate[kFrames] / rate[kRedisBenchmark];
  state.counters["client/redis-benchmark"] = rate[kClient] / rate[kRedisBenchmark];
}

void BM_Get(benchmark::State& state) { Throughput(state, kGet, kGetsPerClient); }
void BM_Set(benchmark::State& state) { Throughput(state, kSet, kSetsPerClient); }

double Percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_RoundTrip(benchmark::State& state) {
  std::unique_ptr<Worker> workers[kSides];
  for (Side s : {kRedis, kFrames, kClient}) workers[s] = NewWorker(s);
  Rotate(state, {kRedis, kFrames, kClient}, [&](Side side) {
    std::vector<double> us;
    us.reserve(kRoundTrips);
    workers[side]->Run(kGet, 0, kRoundTrips, &us);
    state.counters[std::string(kSideNames[side]) + " p50"] = Percentile(us, 0.50);
    state.counters[std::string(kSideNames[side]) + " p99"] = Percentile(us, 0.99);
  });
}

BENCHMARK(BM_Get)->Iterations(1)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_Set)->Iterations(1)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_RoundTrip)->Iterations(1)->Repetitions(kRepetitions)->UseRealTime();

// The keys and values every side reads: set once, before the runs.
void Fill() {
  std::vector<std::string_view> mset = {"MSET"};
  for (const std::string& k : g_keys) {
    mset.push_back(k);
    mset.push_back(kValue);
  }
  bench_peers::Resp r = g_redis->Dial();
  Must(r.Command(mset), "redis mset");

  auto f = DialOurs();
  std::string answer;
  Must(f->Call(method::kKVOpen, OpenBody(), answer), "open");
  const std::uint64_t h = HandleOf(answer);
  for (int from = 0; from < kKeys; from += 1'000) {
    wire::KVCalls batch;
    for (int k = from; k < from + 1'000; k++)
      batch.Calls.push_back({.Method = method::kKVSet,
                             .Call = {.Handle = h,
                                      .Key = g_keys[static_cast<std::size_t>(k)],
                                      .Value = {.Kind = wire::KVKind::Bytes, .Bytes = kValue}}});
    std::string body;
    batch.Append(body);
    Must(f->Call(method::kKVBatch, body, answer), "batch of sets: " + answer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  g_redis_server = bench_peers::RedisOnPath("redis-server");
  g_redis_benchmark = bench_peers::RedisOnPath("redis-benchmark");
  if (g_redis_server.empty() || g_redis_benchmark.empty()) {
    std::printf("redis-server or redis-benchmark is not on PATH (apt: redis-server redis-tools): skipped\n");
    return 0;
  }
  g_dir = bench_medians::TempDir("qh_server_redis_bench");
  for (int k = 0; k < kKeys; k++) {
    char key[32];
    std::snprintf(key, sizeof key, "key:%012d", k);  // redis-benchmark's spelling of its random keys
    g_keys.emplace_back(key);
  }
  // Our server first, forked before this process starts any thread.
  g_ours = std::make_unique<bench_peers::Child>(ServeStore);
  std::filesystem::create_directories(g_dir + "/redis");
  g_redis = std::make_unique<bench_peers::Redis>(g_redis_server, g_dir + "/redis", true);
  Fill();

  bench_medians::Reporter r("frames");
  bench_medians::Run(argc, argv, r);

  std::printf("\nkv over Unix sockets beside redis-server, %d clients, no pipelining, 100-byte values;\n"
              "medians of %d repetitions, each running every generator once (order rotating)\n",
              kClients, kRepetitions);
  std::printf("%-14s %16s %12s %12s %12s %14s %14s\n", "op", "redis-benchmark", "redis", "frames", "client",
              "frames/redis", "client/redis");
  for (const auto& [name, key] : {std::pair{"get", "BM_Get"}, std::pair{"set durable", "BM_Set"}}) {
    std::printf("%-14s %16.0f %12.0f %12.0f %12.0f %14.3f %14.3f\n", name, r.Median(key, "redis-benchmark"),
                r.Median(key, "redis"), r.Median(key, "frames"), r.Median(key, "client"),
                r.Median(key, "frames/redis"), r.Median(key, "client/redis"));
  }
  std::printf("against redis-benchmark: get frames %.3f client %.3f; set frames %.3f client %.3f\n",
              r.Median("BM_Get", "frames/redis-benchmark"), r.Median("BM_Get", "client/redis-benchmark"),
              r.Median("BM_Set", "frames/redis-benchmark"), r.Median("BM_Set", "client/redis-benchmark"));
  std::printf("goals: get at least 0.5 of redis, durable set at least 1.0\n");
  std::printf("the serving process's CPU time per request, us (for redis-benchmark its connecting included)\n");
  std::printf("%-14s %16s %12s %12s %12s\n", "op", "redis-benchmark", "redis", "frames", "client");
  for (const auto& [name, key] : {std::pair{"get", "BM_Get"}, std::pair{"set durable", "BM_Set"}}) {
    std::printf("%-14s %16.1f %12.1f %12.1f %12.1f\n", name, r.Median(key, "redis-benchmark cpu_us"),
                r.Median(key, "redis cpu_us"), r.Median(key, "frames cpu_us"), r.Median(key, "client cpu_us"));
  }
  std::printf("\none client's get round trip, %d gets a repetition\n%-8s %10s %10s\n", kRoundTrips, "", "p50 us",
              "p99 us");
  for (const char* side : {"redis", "frames", "client"})
    std::printf("%-8s %10.1f %10.1f\n", side, r.Median("BM_RoundTrip", std::string(side) + " p50"),
                r.Median("BM_RoundTrip", std::string(side) + " p99"));
  std::printf("\npeak memory (VmHWM): our server %.1f MiB, redis-server %.1f MiB\n",
              static_cast<double>(g_ours->PeakKiB()) / 1024, static_cast<double>(bench_peers::PeakKiBOf(g_redis->pid())) / 1024);
  g_redis.reset();
  g_ours->Stop();
  std::filesystem::remove_all(g_dir);
  std::fflush(stdout);
  std::_Exit(0);
}
