// The log handler's Handle: one log call with 0, 5 and 20 attributes turned
// into a record and queued to an open records store, with the console off,
// as JSON lines to /dev/null and in the pretty form to /dev/null; and at 8
// threads. Beside it, `bare`: spdlog formatting the same records as JSON
// lines (the attributes written into the message by fmt, the line by
// spdlog's pattern formatter, in UTC) into a sink that formats every record
// and drops it. The store runs manual; each thread drains the record queue
// (untimed) every 2048 calls, so no record is dropped for a full queue and
// storage is not measured: Handle's cost ends at the queue. Repetitions run
// interleaved; the table shows medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <fmt/args.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/log.h"
#include "quernhold/records/handler.h"
#include "quernhold/records/records.h"
#include "records_setup.h"

namespace {

using bench_medians::Must;
using namespace quernhold;

constexpr int kRepetitions = 5;
constexpr int kDrainEvery = 2048;

std::string g_dir;

// The attributes of one call: a mix of what services log.
std::vector<LogAttr> Attrs(int n) {
  std::vector<LogAttr> out;
  for (int i = 0; i < n; i++) {
    const std::string key = "key" + std::to_string(i);
    switch (i % 5) {
      case 0: out.emplace_back(key, "/v1/items/12345"); break;
      case 1: out.emplace_back(key, 200); break;
      case 2: out.emplace_back(key, 12.5); break;
      case 3: out.emplace_back(key, "GET"); break;
      default: out.emplace_back(key, std::int64_t{1'700'000'000}); break;
    }
  }
  return out;
}

struct Bench {
  bench_records::Engine engine;
  int null_fd = -1;
  Logger off, json, pretty;
};

Bench& Records() {
  static Bench* e = [] {
    auto* en = new Bench{bench_records::OpenEngine(g_dir)};
    en->null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Must(en->null_fd >= 0, "open /dev/null");
    using records::HandlerOption;
    records::Store& store = *en->engine.records;
    en->off = Logger(records::Handler(store, "api", {records::Console::Off}));
    en->json = Logger(records::Handler(store, "api", {records::Console::JSON, HandlerOption::To(en->null_fd)}));
    en->pretty = Logger(records::Handler(store, "api", {records::Console::Pretty, HandlerOption::To(en->null_fd)}));
    return en;
  }();
  return *e;
}

void Drain(benchmark::State& state) {
  state.PauseTiming();
  Records().engine.Drain();
  state.ResumeTiming();
}

void Rate(benchmark::State& state) {
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

template <int kConsole>  // 0 off, 1 JSON, 2 pretty
void BM_Handle(benchmark::State& state) {
  Bench& e = Records();
  const Logger& log = kConsole == 0 ? e.off : kConsole == 1 ? e.json : e.pretty;
  const std::vector<LogAttr> attrs = Attrs(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    log.LogAttrs(nullptr, LogLevel::Info, "request handled", attrs);
    if (++n == kDrainEvery) {
      n = 0;
      Drain(state);
    }
  }
  Rate(state);
}

// spdlog's sink that formats every record into memory and drops it.
class FormattingNullSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    benchmark::DoNotOptimize(line.data());
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> Spdlog() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("bench", std::make_shared<FormattingNullSink>());
    l->set_pattern(R"({"time":"%Y-%m-%dT%H:%M:%S.%eZ","level":"%^%L%$","stream":"api","msg":"%v})",
                   spdlog::pattern_time_type::utc);
    l->set_level(spdlog::level::info);
    return l;
  }();
  return logger;
}

void BM_BareSpdlog(benchmark::State& state) {
  auto logger = Spdlog();
  const int n = static_cast<int>(state.range(0));
  // The message: the text, its closing quote and the attributes as JSON
  // members, formatted by fmt on every call.
  std::string format = "{}\"";
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  args.push_back(std::string("request handled"));
  for (int i = 0; i < n; i++) {
    const std::string key = "key" + std::to_string(i);
    switch (i % 5) {
      case 0: format += ",\"" + key + "\":\"{}\""; args.push_back(std::string("/v1/items/12345")); break;
      case 1: format += ",\"" + key + "\":{}"; args.push_back(200); break;
      case 2: format += ",\"" + key + "\":{}"; args.push_back(12.5); break;
      case 3: format += ",\"" + key + "\":\"{}\""; args.push_back(std::string("GET")); break;
      default: format += ",\"" + key + "\":{}"; args.push_back(std::int64_t{1'700'000'000}); break;
    }
  }
  for (auto _ : state) {
    fmt::memory_buffer msg;
    fmt::vformat_to(std::back_inserter(msg), format, args);
    logger->log(spdlog::level::info, spdlog::string_view_t(msg.data(), msg.size()));
  }
  Rate(state);
}

// One thread is timed by its CPU time: the machine is shared, and a thread
// that waits for a core would count the wait. Eight are timed by the clock.
// What the console's own write of a line costs: one write(2) of a JSON
// line to /dev/null.
void BM_BareWrite(benchmark::State& state) {
  Bench& e = Records();
  const std::string line = R"({"time":"2026-12-13T21:07:03.042Z","level":"INFO","stream":"api","msg":"request handled",)"
                           R"("key0":"/v1/items/12345","key1":200,"key2":12.5,"key3":"GET","key4":1700000000})"
                           "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(e.null_fd, line.data(), line.size()));
  Rate(state);
}

#define QH_CASES(fn) BENCHMARK(fn)->Arg(0)->Arg(5)->Arg(20)->MinTime(0.3)->Repetitions(kRepetitions)
QH_CASES(BM_Handle<0>);
QH_CASES(BM_Handle<1>);
QH_CASES(BM_Handle<2>);
QH_CASES(BM_BareSpdlog);
BENCHMARK(BM_BareWrite)->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_Handle<0>)->Arg(5)->Threads(8)->UseRealTime()->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_Handle<1>)->Arg(5)->Threads(8)->UseRealTime()->MinTime(0.3)->Repetitions(kRepetitions);
BENCHMARK(BM_BareSpdlog)->Arg(5)->Threads(8)->UseRealTime()->MinTime(0.3)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench_medians::TempDir("qh-records-log-bench");
  bench_medians::Reporter r("calls/s");
  bench_medians::Run(argc, argv, r);

  std::printf("\nmedians of %d repetitions, ns per call (one thread: CPU time; eight: wall time over the calls of"
              " all threads)\n",
              kRepetitions);
  std::printf("%-8s %6s %10s %10s %10s %10s %10s %10s\n", "threads", "attrs", "off", "json", "pretty",
              "bare", "off/bare", "json/bare");
  auto ns = [&r](const std::string& name, int) {
    const double v = r.Median(name);
    return v > 0 ? 1e9 / v : 0.0;
  };
  auto row = [&](int threads, int attrs) {
    const std::string a = "/" + std::to_string(attrs) + (threads > 1 ? "/threads:" + std::to_string(threads) : "");
    const double off = ns("BM_Handle<0>" + a, threads), json = ns("BM_Handle<1>" + a, threads),
                 pretty = ns("BM_Handle<2>" + a, threads), bare = ns("BM_BareSpdlog" + a, threads);
    std::printf("%-8d %6d %10.0f %10.0f %10.0f %10.0f %10.2f %10.2f\n", threads, attrs, off, json, pretty, bare,
                bare > 0 ? off / bare : 0, bare > 0 ? json / bare : 0);
  };
  for (int attrs : {0, 5, 20}) row(1, attrs);
  row(8, 5);
  std::printf("one write(2) of a line to /dev/null: %.0f ns\n", ns("BM_BareWrite", 1));
  Bench& e = Records();
  const records::Stats st = e.engine.records->Stats();
  std::printf("dropped records: %llu (full %llu, invalid %llu); peak memory %ld KiB\n",
              static_cast<unsigned long long>(st.Dropped), static_cast<unsigned long long>(st.DroppedFull),
              static_cast<unsigned long long>(st.DroppedInvalid), bench_medians::PeakKiB());
  e.engine.Drain();
  Must(!e.engine.store->Close(Context()), "close");
  std::filesystem::remove_all(g_dir);
  return 0;
}
