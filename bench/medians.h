// Medians of repeated benchmark runs. The reporter keeps every counter of
// each measured run (not the runs that only size the iteration count, nor the
// aggregates), by the run's name without its repetition suffix; the
// benchmark's own main prints its table from them after the run. Repetitions
// run interleaved, so that a noisy spell of a shared machine touches every
// case alike. Where the disk's pace swings within seconds (a shared disk), a
// case measures its baseline and its path in alternating short slices and
// reports their ratio as a counter of its own: the median of those ratios is
// the figure to trust. Beside it sit the small setup helpers every benchmark
// shares: a directory for its files, a setup check and the peak memory.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench_medians {

class Reporter final : public benchmark::ConsoleReporter {
 public:
  explicit Reporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const auto& [name, counter] : run.counters) {
        const std::string key = name == counter_ ? Key(run.run_name) : Key(run.run_name) + "|" + name;
        rates_[key].push_back(counter.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // A case's name: the function, then its arguments and threads, e.g.
  // "BM_Bare/32/1" or "BM_Get/threads:8".
  static std::string Key(const benchmark::BenchmarkName& n) {
    std::string key = n.function_name;
    if (!n.args.empty()) key += "/" + n.args;
    if (!n.threads.empty()) key += "/" + n.threads;
    return key;
  }

  // The median of the named case's runs; 0 when it did not run. Another
  // counter than the reporter's own is asked for as Median(case, counter).
  double Median(const std::string& name, const std::string& counter = {}) const {
    auto it = rates_.find(counter.empty() || counter == counter_ ? name : name + "|" + counter);
    if (it == rates_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::string counter_;
  std::map<std::string, std::vector<double>> rates_;
};

// Runs the benchmarks with interleaved repetitions, reporting to r.
inline void Run(int argc, char** argv, benchmark::BenchmarkReporter& r) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks(&r);
  benchmark::Shutdown();
}

// A new directory for a benchmark's files, under $QH_BENCH_DIR when set
// (e.g. /dev/shm, where a sync costs nothing and only the CPU side of a
// write path is measured), else under /tmp.
inline std::string TempDir(const std::string& stem) {
  const char* root = getenv("QH_BENCH_DIR");
  std::string tmpl = std::string(root && *root ? root : "/tmp") + "/" + stem + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

// Ends the run when a setup step failed: a benchmark has no error path.
inline void Must(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// The process's peak resident memory so far, in KiB.
inline long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace bench_medians
