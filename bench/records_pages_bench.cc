// One page of the records engine under questions that cost the most beside
// the same page under a plain question (`bare`):
//
// - Search: 1,100 records of 250,000 bytes of 'a', one page searched for
//   'a' x 255 + 'b' and 'a' x 1023 + 'b' (texts that match at every place
//   but their last byte) beside 'b' x 1024 (which fails at the first byte
//   and skips its length). "ratio" is the page's time over bare's: a search
//   costs the text it reads, whatever it looks for, so the two crafted
//   searches cost alike (goal: the same ratio for both, a few times bare's).
// - Names: 20,000 records of one name, waiting in head rows or sealed, one
//   page asking for 100,000 names (the records' own one last) beside the
//   one name alone. "ratio" likewise: the long list costs its length once
//   a page (copied with the query, sorted), not once a record (goal: tens
//   of milliseconds, not seconds).
// - Attrs: the same 20,000 records, each with the attribute user="ann", one
//   page asking for that attribute 100,000 times beside asking for it once.
//   "ratio" likewise: a field asked again is one condition, so the long
//   list costs its length once a page, not once a record, a block or a
//   segment.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "medians.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/records.h"
#include "quernhold/store.h"

namespace quernhold::records {
namespace {

using bench_medians::Must;
using Clock = std::chrono::steady_clock;

constexpr int kLongRecords = 1100;
constexpr int kLongBody = 250000;
constexpr int kNamedRecords = 20000;
constexpr int kNames = 100000;

// A store of its own with the engine open.
struct Store1 {
  std::string dir;
  std::unique_ptr<::quernhold::Store> store;
  std::shared_ptr<Store> rec;

  explicit Store1(const std::string& stem, Options opts = {}) : dir(bench_medians::TempDir(stem)) {
    auto s = ::quernhold::Open(Context(), dir, {.Manual = true});
    Must(s.has_value(), "open store");
    store = std::move(*s);
    auto r = Open(Context(), *store, opts);
    Must(r.has_value(), "open records");
    rec = *r;
  }
  ~Store1() {
    Must(!store->Close(Context()), "close");
    (void)std::system(("rm -rf " + dir).c_str());
  }
};

// The 1,100 long records, in head rows of one record each.
Store1& LongBodies() {
  static Store1 s("qh_records_pages_long");
  static const bool filled = [] {
    const std::string body(kLongBody, 'a');
    const std::int64_t start = UnixNanos(SystemNow()) - 3'600'000'000'000;
    for (int i = 0; i < kLongRecords; i += 16) {
      testing::OwnedRecords o;
      for (int k = i; k < std::min(i + 16, kLongRecords); ++k) {
        Record& r = o.Add(start + k * 1000, "long");
        r.Stream = "app";
        r.Body = body;
      }
      Error err = s.rec->Append(Context(), o.records);
      Must(!err, err.Text());
    }
    return true;
  }();
  (void)filled;
  return s;
}

// The 20,000 records of one name: waiting (0) or sealed (1).
Store1& Named(bool sealed) {
  auto fill = [](Store1& s, bool sealed) {
    const std::int64_t start = UnixNanos(SystemNow()) - 3'600'000'000'000;
    for (int i = 0; i < kNamedRecords; i += 1000) {
      testing::OwnedRecords o;
      for (int k = i; k < i + 1000; ++k) {
        Record& r = o.Add(start + k * 1000, "event");
        r.Stream = "app";
        r.Body = o.Text(Sprintf("record %d", k));
        r.Attrs = o.Fields({{"user", "\"ann\""}});
      }
      Error err = s.rec->Append(Context(), o.records);
      Must(!err, err.Text());
    }
    if (sealed) Must(!s.rec->Maintain(Context()), "seal");
    return true;
  };
  static Store1 waiting("qh_records_pages_waiting"), sealed_store("qh_records_pages_sealed",
                                                                   {.SealAge = std::chrono::nanoseconds(1)});
  static const bool filled = fill(waiting, false) && fill(sealed_store, true);
  (void)filled;
  return sealed ? sealed_store : waiting;
}

const std::vector<std::string>& LongNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 0; i < kNames - 1; ++i) n.push_back(Sprintf("name%06d", i));
    n.push_back("event");
    return n;
  }();
  return names;
}

void Page(benchmark::State& state, Store& rec, const Query& q, std::size_t want) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto page = rec.Scan(Context(), q);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    Must(page.has_value(), page ? "" : page.error().Text());
    Must(page->Records.size() == want, "records of the page");
  }
  state.counters["s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arg: the length of the crafted search, 'a' x (n - 1) + 'b'; 0: bare.
void BM_Search(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string search = n ? std::string(n - 1, 'a') + "b" : std::string(1024, 'b');
  Page(state, *LongBodies().rec, {.Search = search}, 0);
}

// Args: sealed; the long list (1) or bare (0).
void BM_Names(benchmark::State& state) {
  Query q{.Limit = 1000};
  q.Names = state.range(1) ? LongNames() : std::vector<std::string>{"event"};
  Page(state, *Named(state.range(0) != 0).rec, q, 1000);
}

// Args: sealed; the long list (1) or bare (0).
void BM_Attrs(benchmark::State& state) {
  const QueryField ann{"user", "\"ann\""};
  Query q{.Limit = 1000};
  q.Attrs.assign(state.range(1) ? kNames : 1, ann);
  Page(state, *Named(state.range(0) != 0).rec, q, 1000);
}

BENCHMARK(BM_Search)->Arg(0)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_Names)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7);
BENCHMARK(BM_Attrs)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7);

}  // namespace
}  // namespace quernhold::records

int main(int argc, char** argv) {
  bench_medians::Reporter r("s");
  bench_medians::Run(argc, argv, r);
  auto row = [&](const char* what, const std::string& path, const std::string& bare) {
    const double p = r.Median(path), b = r.Median(bare);
    std::printf("%-34s %12.1f %12.1f %8.2f\n", what, p * 1e3, b * 1e3, b > 0 ? p / b : 0);
  };
  std::printf("\nOne page, medians\n%-34s %12s %12s %8s\n", "", "page ms", "bare ms", "ratio");
  row("search 'a'x255+'b' (bare 'b'x1024)", "BM_Search/256", "BM_Search/0");
  row("search 'a'x1023+'b' (bare 'b'x1024)", "BM_Search/1024", "BM_Search/0");
  row("100,000 names, head rows", "BM_Names/0/1", "BM_Names/0/0");
  row("100,000 names, sealed", "BM_Names/1/1", "BM_Names/1/0");
  row("an attribute 100,000 times, heads", "BM_Attrs/0/1", "BM_Attrs/0/0");
  row("an attribute 100,000 times, sealed", "BM_Attrs/1/1", "BM_Attrs/1/0");
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(bench_medians::PeakKiB()) / 1024.0);
  return 0;
}
