// The records column format against its baseline `bare`: zstd level 3 over
// the same records written as JSON lines. Segments of 16,384 seeded
// structured-log records; the seal's bytes (schema and blocks; filters
// apart) and speeds are reported with their ratio to the baseline.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <malloc.h>

#include <map>
#include <new>
#include <random>

#include "quernhold/records/format.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/schema.h"
#include "quernhold/records/zstd.h"

// Live and peak bytes from operator new, for a seal's peak memory.
static std::atomic<std::int64_t> g_live{0}, g_peak{0};
// Replaces the global allocator to track heap use: a size of zero is bumped to one byte, and the
// usable size malloc actually gave is counted rather than n, so delete can subtract the same
// amount without knowing the requested size.
__attribute__((noinline)) void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t live = g_live.fetch_add(size) + size;
  std::int64_t peak = g_peak.load();
  // compare_exchange_weak reloads peak whenever it fails, so the loop ends once the stored peak is
  // at least live or this thread's store succeeds; the loop also absorbs spurious failures of the
  // weak form.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
// Subtracts the same malloc_usable_size that operator new added, so g_live returns to its earlier
// value once an allocation is freed; null returns before touching the counter.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
// Sized deletes forward here so they decrement g_live too.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace quernhold::records {
namespace {

// Records in one sealed segment; BM_context_lists builds the same count.
constexpr int kRecords = 16384;

// Built once by TheCorpus; zstd_bytes is the size of lines at zstd level 3, the denominator of
// ratio_to_bare in BM_seal.
struct Corpus {
  testing::OwnedRecords owned;
  std::string lines;  // the same records as JSON lines
  std::size_t zstd_bytes = 0;
};

// Wraps s in double quotes without escaping anything, so the inputs it gets here (hex digits and
// the timestamped line) hold no quote or backslash.
std::string Quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

// Draws n times from rng, one lowercase hex digit per draw, so each call shifts every later draw
// of the shared generator.
std::string Hex(std::mt19937_64& rng, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += d[rng() % 16];
  return s;
}

// Field values and Body are already JSON text (quoted strings or numbers) and are appended raw;
// only the name gets quotes here. An ID is written as two hex digits per byte, high nibble first
// (byte 0x3a gives "3a"), and an ID whose bytes are all zero is left out.
void AppendJson(std::string& out, const Record& r) {
  out += "{\"time\":" + std::to_string(UnixNanos(r.At)) + ",\"name\":\"" + std::string(r.Name) + "\"";
  if (r.Level) out += ",\"level\":" + std::to_string(*r.Level);
  if (r.Body) out += ",\"msg\":" + std::string(*r.Body);
  static const char* d = "0123456789abcdef";
  auto id = [&](std::span<const std::uint8_t> b, const char* key) {
    bool zero = true;
    for (auto x : b) zero = zero && x == 0;
    if (zero) return;
    out += std::string(",\"") + key + "\":\"";
    for (auto x : b) {
      out += d[x >> 4];
      out += d[x & 15];
    }
    out += "\"";
  };
  id(r.TraceID, "trace");
  id(r.SpanID, "span");
  for (const Field& f : r.Context) out += ",\"" + std::string(f.Key) + "\":" + std::string(f.Value);
  for (const Field& f : r.Attrs) out += ",\"" + std::string(f.Key) + "\":" + std::string(f.Value);
  out += "}\n";
}

// The lambda runs once, on the first call; seed 42 makes the same records every run. A roll of 0
// to 5 gives an HTTP record (60%), 6 to 8 a job event (30%), 9 a plain line (10%).
Corpus& TheCorpus() {
  static Corpus* c = [] {
    auto* c = new Corpus;
    std::mt19937_64 rng(42);
    // GET appears three times in six, so about half the requests draw it.
    static const char* methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
    static const char* paths[] = {"/api/v1/users", "/api/v1/orders", "/healthz", "/api/v1/items/{id}", "/login"};
    static const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.4.0", "okhttp/4.12.0"};
    static const char* jobs[] = {"mail.send", "report.build", "cache.warm"};
    // Start time in Unix nanoseconds; each record adds 0 to 39,999,999 ns, so times never
    // decrease.
    std::int64_t t = 1'709'647'000'000'000'000;
    auto& o = c->owned;
    for (int i = 0; i < kRecords; ++i) {
      t += static_cast<std::int64_t>(rng() % 40'000'000);
      const auto roll = rng() % 10;
      Record* r;
      if (roll < 6) {
        r = &o.Add(t, "http.request");
        // Level 8 for about 1 record in 20, otherwise 0.
        r->Level = rng() % 20 == 0 ? 8 : 0;
        r->Body = o.Text("\"request handled\"");
        // A first draw divisible by 10 gives 404; otherwise a second draw divisible by 30 gives
        // 500, so about 3% are 500 and the rest 200.
        const int status = rng() % 10 == 0 ? 404 : rng() % 30 == 0 ? 500 : 200;
        // Elements of a braced list are evaluated left to right, so the rng draws happen in this
        // fixed order and the corpus stays reproducible.
        r->Attrs = o.Fields({{"method", std::string("\"") + methods[rng() % 6] + "\""},
                             {"path", std::string("\"") + paths[rng() % 5] + "\""},
                             {"status", std::to_string(status)},
                             {"duration_ms", std::to_string(rng() % 250)},
                             {"size", std::to_string(200 + rng() % 50000)},
                             {"addr", "\"10.0." + std::to_string(rng() % 4) + "." + std::to_string(rng() % 250) + "\""},
                             {"agent", std::string("\"") + agents[rng() % 3] + "\""},
                             {"user", "\"user" + std::to_string(rng() % 300) + "\""},
                             {"request_id", Quoted(Hex(rng, 16))}});
      } else if (roll < 9) {
        // Job records carry no Body; job_id is 100000 plus the record index, so it differs on
        // every record.
        r = &o.Add(t, "job.event");
        r->Level = 0;
        r->Attrs = o.Fields({{"job", std::string("\"") + jobs[rng() % 3] + "\""},
                             {"job_id", std::to_string(100000 + i)},
                             {"state", rng() % 4 == 0 ? "\"failed\"" : "\"done\""},
                             {"attempt", std::to_string(1 + rng() % 3)}});
      } else {
        // Plain lines set no Level; the body is a UTC timestamp whose fraction is 100 plus (t in
        // ms) mod 900, always three digits: a remainder of 5 gives ".105".
        r = &o.Add(t, "line");
        const std::time_t secs = static_cast<std::time_t>(t / 1'000'000'000);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char buf[40];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        std::string line(buf);
        line += '.';
        line += std::to_string(100 + (t / 1'000'000) % 900);
        line += " worker ";
        line += std::to_string(rng() % 8);
        line += " flushed ";
        line += std::to_string(rng() % 900);
        line += " rows";
        r->Body = o.Text(Quoted(line));
      }
      // About 60% of records get random trace and span bytes; the rest keep the IDs the record was
      // created with.
      if (rng() % 10 < 6) {
        for (auto& b : r->TraceID) b = static_cast<std::uint8_t>(rng());
        for (auto& b : r->SpanID) b = static_cast<std::uint8_t>(rng());
      }
      // Every record shares this one context.
      r->Context = o.Fields({{"service", "\"checkout\""}, {"host", "\"web-3\""}, {"pid", "4242"}});
      r->Stream = "app";
    }
    // The JSON is built after all records, in record order; ZSTD_compress returns the compressed
    // size, kept as the baseline.
    for (const Record& r : o.records) AppendJson(c->lines, r);
    std::string out(ZSTD_compressBound(c->lines.size()), '\0');
    c->zstd_bytes = ZSTD_compress(out.data(), out.size(), c->lines.data(), c->lines.size(), 3);
    return c;
  }();
  return *c;
}

// Built once from NewBlobCoders and shared by every benchmark: blobs feeds the encoders, unpack
// the decoders.
BlobCoders& Coders() {
  static BlobCoders c = *NewBlobCoders();
  return c;
}

// One compression context is reused across iterations, so its setup is not timed; bytes processed
// counts the JSON size, the same measure BM_seal reports, so their rates compare.
void BM_bare_zstd3_encode(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::string out(ZSTD_compressBound(c.lines.size()), '\0');
  ZSTD_CCtx* cc = ZSTD_createCCtx();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZSTD_compressCCtx(cc, out.data(), out.size(), c.lines.data(), c.lines.size(), 3));
  }
  ZSTD_freeCCtx(cc);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.lines.size()));
  state.counters["bytes"] = static_cast<double>(c.zstd_bytes);
}

// Compresses once before timing, and resize trims the buffer to the frame's real size so
// decompression is handed the exact frame; out holds exactly the JSON size.
void BM_bare_zstd3_decode(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::string packed(ZSTD_compressBound(c.lines.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), c.lines.data(), c.lines.size(), 3));
  std::string out(c.lines.size(), '\0');
  ZSTD_DCtx* dc = ZSTD_createDCtx();
  for (auto _ : state)
    benchmark::DoNotOptimize(ZSTD_decompressDCtx(dc, out.data(), out.size(), packed.data(), packed.size()));
  ZSTD_freeDCtx(dc);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.lines.size()));
}

// Records are copied back from the corpus before each seal, so every seal gets the same input.
// g_peak is reset to the live count just before the seal, so g_peak minus before is the seal's
// extra peak heap, not counting the copy; the maximum over iterations is reported.
void BM_seal(benchmark::State& state) {
  Corpus& c = TheCorpus();
  Encoder enc(*Coders().blobs);
  std::vector<Record> records = c.owned.records;
  EncodedSegment seg;
  std::int64_t peak = 0;
  for (auto _ : state) {
    records = c.owned.records;
    const std::int64_t before = g_live.load();
    g_peak.store(before);
    seg = EncodeSegment(enc, "app", records);
    peak = std::max(peak, g_peak.load() - before);
  }
  // Trace lists and bloom bytes are summed apart as filters and left out of bytes.
  std::size_t blocks = 0, filters = 0;
  for (const auto& b : seg.blocks) {
    blocks += b.body.size();
    filters += b.traces.size();
    for (const auto& f : b.filters) filters += f.bloom.size();
  }
  const double bytes = static_cast<double>(seg.schema.size() + blocks);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.lines.size()));
  state.counters["bytes"] = bytes;
  state.counters["schema"] = static_cast<double>(seg.schema.size());
  state.counters["filters"] = static_cast<double>(filters);
  // Sealed bytes over zstd bytes: 300,000 against 400,000 gives 0.75.
  state.counters["ratio_to_bare"] = bytes / static_cast<double>(c.zstd_bytes);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);

  // Bytes per slot kind, over all blocks.
  Decoder dec(*Coders().unpack);
  auto schema = ParseSchema(dec, seg.schema);
  std::map<int, std::size_t> per_kind;
  for (const auto& b : seg.blocks) {
    // Uses the last iteration's segment. The body minus its first byte and last four is read as
    // uvarints: the first is skipped, then one is read per schema slot in slot order and added to
    // that slot's kind.
    ByteCursor cur(std::string_view(b.body).substr(1, b.body.size() - 5));
    cur.Uvarint();
    for (const Slot& s : schema->data().slots) per_kind[s.kind] += cur.Uvarint();
  }
  for (auto [kind, n] : per_kind) state.counters["kind" + std::to_string(kind)] = static_cast<double>(n);
}

// Encoding and the baseline in alternating runs: each iteration seals the
// corpus and compresses its JSON lines with zstd -3 (a context made once);
// "speed" is the encoder's records/s over zstd's within the repetition, and
// the median row over repetitions is the figure to trust.
void BM_paired_encode(benchmark::State& state) {
  // Records are copied before t0, so the copy falls outside both timings.
  Corpus& c = TheCorpus();
  Encoder enc(*Coders().blobs);
  std::vector<Record> records;
  std::string out(ZSTD_compressBound(c.lines.size()), '\0');
  ZSTD_CCtx* cc = ZSTD_createCCtx();
  double seal_s = 0, zstd_s = 0;
  for (auto _ : state) {
    records = c.owned.records;
    auto t0 = std::chrono::steady_clock::now();
    const EncodedSegment seg = EncodeSegment(enc, "app", records);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ZSTD_compressCCtx(cc, out.data(), out.size(), c.lines.data(), c.lines.size(), 3));
    auto t2 = std::chrono::steady_clock::now();
    // Keeps seg in use so the seal cannot be optimised away.
    benchmark::DoNotOptimize(seg.blocks.size());
    seal_s += std::chrono::duration<double>(t1 - t0).count();
    zstd_s += std::chrono::duration<double>(t2 - t1).count();
  }
  ZSTD_freeCCtx(cc);
  const double it = static_cast<double>(state.iterations());
  state.counters["seal_ms"] = 1e3 * seal_s / it;
  state.counters["zstd_ms"] = 1e3 * zstd_s / it;
  // Above 1 means the seal is faster: zstd 20 ms against seal 10 ms gives 2.0.
  state.counters["speed"] = zstd_s / seal_s;
}

// Encodes once before timing; each iteration parses the schema, opens every block and materialises
// its records, counting them so the work stays live.
void BM_decode(benchmark::State& state) {
  Corpus& c = TheCorpus();
  Encoder enc(*Coders().blobs);
  std::vector<Record> records = c.owned.records;
  const EncodedSegment seg = EncodeSegment(enc, "app", records);
  Decoder dec(*Coders().unpack);
  for (auto _ : state) {
    auto schema = ParseSchema(dec, seg.schema);
    std::size_t n = 0;
    for (const auto& b : seg.blocks) {
      auto opened = OpenBlock(dec, *schema, b.body);
      auto set = opened->Records();
      n += set->records().size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.lines.size()));
}

// 16,384 records whose contexts have 8 keys each, every record a key list
// of its own: sealing writes and parsing reads one list per record. Both
// stay linear in the schema's size (grouped by key list once).
void BM_context_lists(benchmark::State& state) {
  // Keys include the record index, so no two records share a key list; the set is built once and
  // reused across runs.
  static testing::OwnedRecords* owned = [] {
    auto* o = new testing::OwnedRecords;
    for (int i = 0; i < kRecords; ++i) {
      std::vector<std::pair<std::string, std::string>> ctx;
      for (int j = 0; j < 8; ++j) ctx.push_back({"k" + std::to_string(i) + "_" + std::to_string(j), std::to_string(j)});
      o->Add(1'709'647'000'000'000'000 + i, "e").Context = o->Fields(ctx);
    }
    return o;
  }();
  Encoder enc(*Coders().blobs);
  Decoder dec(*Coders().unpack);
  std::vector<Record> records;
  double seal_s = 0, parse_s = 0;
  for (auto _ : state) {
    records = owned->records;
    auto t0 = std::chrono::steady_clock::now();
    const EncodedSegment seg = EncodeSegment(enc, "app", records);
    auto t1 = std::chrono::steady_clock::now();
    auto schema = ParseSchema(dec, seg.schema);
    auto t2 = std::chrono::steady_clock::now();
    // A failed parse marks the run as errored; the loop still runs its iterations.
    if (!schema) state.SkipWithError("parse");
    seal_s += std::chrono::duration<double>(t1 - t0).count();
    parse_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["seal_ms"] = 1e3 * seal_s / static_cast<double>(state.iterations());
  state.counters["parse_schema_ms"] = 1e3 * parse_s / static_cast<double>(state.iterations());
}

// Each iteration builds 50 filters over `keys` random quoted 16-digit hex strings and probes each
// with 2000 fresh random strings, counting every hit as a false positive: 1,000 hits over 100,000
// probes gives 1%.
void BM_bloom_false_positives(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  std::mt19937_64 rng(9);
  double fp = 0, probes = 0;
  for (auto _ : state) {
    for (int round = 0; round < 50; ++round) {
      std::vector<std::string> in;
      for (int i = 0; i < keys; ++i) in.push_back(Quoted(Hex(rng, 16)));
      std::vector<std::string_view> views(in.begin(), in.end());
      const std::string f = BloomOf(views);
      for (int i = 0; i < 2000; ++i) {
        fp += BloomMayHold(f, Quoted(Hex(rng, 16)));
        ++probes;
      }
    }
  }
  state.counters["false_positive_pct"] = 100 * fp / probes;
}

BENCHMARK(BM_bare_zstd3_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_seal)->Unit(benchmark::kMillisecond);
// Fixed at 10 iterations so the 9 repetitions stay comparable for the median.
BENCHMARK(BM_paired_encode)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(9);
BENCHMARK(BM_bare_zstd3_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode)->Unit(benchmark::kMillisecond);
// Three iterations, since each seals and parses 16,384 distinct key lists.
BENCHMARK(BM_context_lists)->Unit(benchmark::kMillisecond)->Iterations(3);
// One pass per filter size of 16, 100 and 1024 keys.
BENCHMARK(BM_bloom_false_positives)->Arg(16)->Arg(100)->Arg(1024)->Iterations(1);

}  // namespace
}  // namespace quernhold::records

// Google Benchmark's main runs every benchmark registered above.
BENCHMARK_MAIN();
