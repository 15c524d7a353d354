// The exact bytes of sealed segments. Segments are stored data that other
// readers decode, so an encoder change that alters a single byte (a column
// kind, a packer, a compressed blob, a filter, the order of keys) breaks
// them. A fixed, generated corpus covering every column kind is sealed and
// each segment's bytes (schema, block bodies and summaries, filters, keys)
// are hashed with SHA-256 and compared with the sums recorded when the
// format was built. The sums hold for the libzstd release the build pins.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "quernhold/internal/digest/digest.h"
#include "quernhold/records/format.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/schema.h"
#include "quernhold/records/test_util.h"

namespace quernhold::records {
namespace {

using testing::Coders;
using testing::OwnedRecords;
using testing::SameRecord;
using KV = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kT0 = 1'709'647'000'000'000'000;  // 2024-03-05

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

class Corpus {
 public:
  explicit Corpus(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t Next() { return rng_(); }
  std::uint64_t Below(std::uint64_t n) { return rng_() % n; }

  std::string Hex(int n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += d[Below(16)];
    return s;
  }
  std::string Uuid() { return Hex(8) + "-" + Hex(4) + "-" + Hex(4) + "-" + Hex(4) + "-" + Hex(12); }
  std::string Letters(int n, int alphabet) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + Below(alphabet));
    return s;
  }
  std::string Bytes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(Below(256));
    return s;
  }
  void Id(std::span<std::uint8_t> id) {
    for (auto& b : id) b = static_cast<std::uint8_t>(Next());
  }

  // A log line whose time stamp lies a little behind t, in one of the
  // layouts a stamp is read in, with or without a fraction.
  std::string Line(std::int64_t t) {
    static const char* forms[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M:%S",
                                  "%Y%m%d %H:%M:%S",   "%m%d %H:%M:%S",     "%d %b %Y %H:%M:%S",
                                  "%b %e %H:%M:%S",    "%d/%b/%Y:%H:%M:%S"};
    const std::int64_t back = static_cast<std::int64_t>(Below(3'000'000'000));
    const auto secs = static_cast<std::time_t>((t - back) / 1'000'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, forms[Below(8)], &tm);
    std::string s = Below(3) == 0 ? std::string("[worker ") + std::to_string(Below(8)) + "] " : "";
    s += buf;
    const int digits = Below(2) ? static_cast<int>(Below(11)) : 3;
    if (digits) {
      s += Below(4) ? '.' : ',';
      for (int i = 0; i < digits; ++i) s += static_cast<char>('0' + Below(10));
    }
    s += " flushed " + std::to_string(Below(900)) + " rows";
    if (Below(5) == 0) s += " since 2024-03-05T14:07:09 again";
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Structured request and job logs: every value column kind, contexts of two
// key lists, trace and span ids, levels, stamped bodies, equal and
// out-of-order times.
void Web(OwnedRecords& o) {
  Corpus g(101);
  static const char* methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
  static const char* paths[] = {"/api/v1/users", "/api/v1/orders", "/healthz", "/api/v1/items/{id}", "/login"};
  static const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.4.0", "okhttp/4.12.0"};
  std::int64_t t = kT0;
  for (int i = 0; i < 6000; ++i) {
    const auto step = g.Below(20);
    if (step == 0) {
      // same time as the previous record
    } else if (step == 1) {
      t -= static_cast<std::int64_t>(g.Below(400'000'000));  // out of order
    } else {
      t += static_cast<std::int64_t>(g.Below(40'000'000));
    }
    const auto roll = g.Below(10);
    Record* r;
    if (roll < 6) {
      r = &o.Add(t, "http.request");
      r->Level = g.Below(20) == 0 ? 8 : g.Below(50) == 0 ? -4 : 0;
      r->Body = o.Text("\"request handled\"");
      const int status = g.Below(10) == 0 ? 404 : g.Below(30) == 0 ? 500 : 200;
      KV kv = {{"method", Quoted(methods[g.Below(6)])},
               {"path", Quoted(paths[g.Below(5)])},
               {"status", std::to_string(status)},
               {"duration_ms", std::to_string(g.Below(250))},
               {"size", std::to_string(200 + g.Below(50000))},
               {"addr", Quoted("10.0." + std::to_string(g.Below(4)) + "." + std::to_string(g.Below(250)))},
               {"agent", Quoted(agents[g.Below(3)])},
               {"request_id", Quoted(g.Hex(16))},
               {"session", Quoted(g.Uuid())},
               {"at_s", std::to_string(t / 1'000'000'000 - static_cast<std::int64_t>(g.Below(3)))},
               {"at_ms", Quoted(std::to_string(t / 1'000'000 - static_cast<std::int64_t>(g.Below(40))))},
               {"retries", g.Below(12) == 0 ? "null" : std::to_string(g.Below(4))},
               {"quota", Quoted(std::to_string(1000 - g.Below(30)))},
               {"digest", g.Hex(20)},
               {"node", g.Uuid()},
               {"cached", g.Below(3) ? "true" : "false"}};
      if (g.Below(8) == 0) kv.push_back({"note", "{\"seen\":\"" + g.Line(t) + "\"}"});
      r->Attrs = o.Fields(kv);
    } else if (roll < 9) {
      r = &o.Add(t, "job.event");
      r->Level = g.Below(4) == 0 ? 12 : 4;
      r->Attrs = o.Fields({{"job", Quoted(g.Below(2) ? "mail.send" : "report.build")},
                           {"job_id", std::to_string(100000 + i)},
                           {"state", g.Below(4) == 0 ? "\"failed\"" : "\"done\""},
                           {"attempt", std::to_string(1 + g.Below(3))},
                           {"worker", Quoted("w" + std::to_string(g.Below(40)))},
                           {"started", Quoted(g.Line(t))}});
    } else {
      r = &o.Add(t, "line");
      r->Body = o.Text(g.Below(6) ? Quoted(g.Line(t)) : g.Line(t));
    }
    if (g.Below(10) < 6) {
      g.Id(r->TraceID);
      if (g.Below(4)) g.Id(r->SpanID);
    }
    const auto ctx = g.Below(10);
    if (ctx < 6) {
      r->Context = o.Fields({{"service", "\"checkout\""}, {"host", Quoted("web-" + std::to_string(g.Below(3)))},
                             {"pid", std::to_string(4242 + g.Below(2))}});
    } else if (ctx < 8) {
      r->Context = o.Fields({{"service", "\"billing\""}, {"region", "\"eu-west-1\""}});
    }
  }
}

// More shapes than a segment gives columns (attributes kept whole), keys
// repeated within a record, id-like values in whole attribute lists.
void Shapes(OwnedRecords& o) {
  Corpus g(202);
  for (int i = 0; i < 3000; ++i) {
    const std::int64_t t = kT0 + static_cast<std::int64_t>(g.Below(3'600'000'000'000));
    Record& r = o.Add(t, "event" + std::to_string(g.Below(7)));
    if (g.Below(3)) r.Level = static_cast<std::int64_t>(g.Below(40)) - 8;
    KV kv;
    const int n = static_cast<int>(g.Below(10));
    for (int a = 0; a < n; ++a) {
      const auto key = g.Below(1500);
      std::string v;
      switch (key % 5) {
        case 0: v = std::to_string(g.Below(1000)); break;
        case 1: v = Quoted(g.Hex(12)); break;
        case 2: v = Quoted(g.Letters(4 + static_cast<int>(g.Below(20)), 6)); break;
        case 3: v = g.Below(2) ? "null" : "[1,2,3]"; break;
        default: v = Quoted(g.Line(t)); break;
      }
      kv.push_back({"k" + std::to_string(key), v});
    }
    kv.push_back({"trace_key", Quoted(g.Hex(24))});
    if (g.Below(10) == 0) kv.push_back(kv[0]);
    if (g.Below(40) == 0) kv.push_back({"k1", "1"});
    r.Attrs = o.Fields(kv);
    if (g.Below(2)) r.Body = o.Text(Quoted(g.Letters(30, 26)));
  }
}

// Integer columns of every form: trends, deltas, radix groups, Rice codes,
// entropy-coded symbols, dictionaries, dominant values, the ends of int64.
void Ints(OwnedRecords& o) {
  Corpus g(303);
  std::int64_t t = kT0;
  static const std::int64_t dict[] = {1'000'000'000'007, 5'000'000'000'011, 9'000'000'000'013, -77, 3};
  for (int i = 0; i < 2600; ++i) {
    t += 1'000'000 + static_cast<std::int64_t>(g.Below(3));
    Record& r = o.Add(t, "tick");
    r.Level = static_cast<std::int64_t>(g.Below(34)) - 5;
    std::int64_t skew = 0;
    while (g.Below(3) == 0 && skew < 40) ++skew;
    const auto ends = g.Below(3);
    r.Attrs = o.Fields({{"counter", std::to_string(1000 + 7 * i + static_cast<std::int64_t>(g.Below(3)))},
                        {"radix", std::to_string(g.Below(9))},
                        {"rice", std::to_string(g.Below(16) == 0 ? g.Below(100000) : g.Below(64))},
                        {"symbols", std::to_string(skew)},
                        {"dict", std::to_string(dict[g.Below(5)])},
                        {"dominant", std::to_string(g.Below(16) == 0 ? static_cast<std::int64_t>(g.Below(9)) : 42)},
                        {"ends", ends == 0   ? "-9223372036854775808"
                                 : ends == 1 ? "9223372036854775807"
                                             : std::to_string(g.Below(5))},
                        {"scaled", std::to_string(1000 * static_cast<std::int64_t>(g.Below(50)))},
                        {"falling", std::to_string(-3 * i)},
                        {"at_us", std::to_string(t / 1000 - static_cast<std::int64_t>(g.Below(20)))},
                        {"at_ns", std::to_string(t - static_cast<std::int64_t>(g.Below(5)))}});
  }
}

// Heavy records: blocks cut by weight, a record past the block weight on
// its own, texts with newlines, dense bytes that stay stored, long
// compressible texts.
void Heavy(OwnedRecords& o) {
  Corpus g(404);
  for (int i = 0; i < 700; ++i) {
    const std::int64_t t = kT0 + i * 1'000'000'000LL;
    Record& r = o.Add(t, i % 2 ? "dump" : "trace");
    const auto kind = g.Below(4);
    if (i == 300) {
      r.Body = o.Text(Quoted(g.Letters(300'000, 4)));
    } else if (kind == 0) {
      r.Body = o.Text(Quoted(g.Letters(500 + static_cast<int>(g.Below(3000)), 5)));
    } else if (kind == 1) {
      r.Body = o.Text(g.Letters(40, 26) + "\n" + g.Letters(static_cast<int>(g.Below(30)), 26));
    } else if (kind == 2) {
      r.Body = o.Text(g.Bytes(100 + static_cast<int>(g.Below(400))));
    }
    r.Attrs = o.Fields({{"blob", Quoted(g.Bytes(static_cast<int>(g.Below(80))))},
                        {"fixed", Quoted(g.Letters(12, 26))},
                        {"multi", g.Letters(8, 3) + "\n" + g.Letters(8, 3)}});
  }
}

// Request ids that are long decimal texts: no integers, no stamps; each
// context a key list of its own.
void Plain(OwnedRecords& o) {
  Corpus g(505);
  for (int i = 0; i < 1200; ++i) {
    Record& r = o.Add(kT0 + i * 7'000'000LL, "http.request");
    r.Level = 0;
    r.Body = o.Text("request handled");
    r.Attrs = o.Fields({{"user", Quoted("user" + std::to_string(g.Below(300)))},
                        {"request_id", Quoted(std::to_string(g.Next()))},
                        {"status", std::to_string(g.Below(10) ? 200 : 404)}});
    if (i % 3 == 0)
      r.Context = o.Fields({{"c" + std::to_string(i), std::to_string(i)}, {"shared", "\"x\""}});
  }
}

void One(OwnedRecords& o) { o.Add(kT0, "start"); }

// Every byte a sealed segment stores, with lengths so that no two segments
// hash alike by shifting bytes between fields.
std::string SegmentSum(const EncodedSegment& seg) {
  internal::digest::SHA256 h;
  auto text = [&](std::string_view s) {
    const std::string n = std::to_string(s.size()) + ":";
    h.Write(n);
    h.Write(s);
  };
  auto num = [&](std::int64_t v) { text(std::to_string(v)); };
  text(seg.stream);
  num(seg.first);
  num(seg.last);
  num(seg.count);
  num(seg.input);
  text(seg.schema);
  num(static_cast<std::int64_t>(seg.blocks.size()));
  for (const EncodedBlock& b : seg.blocks) {
    num(b.first);
    num(b.last);
    num(b.count);
    num(b.levels);
    text(b.body);
    text(b.traces);
    num(static_cast<std::int64_t>(b.filters.size()));
    for (const BlockFilter& f : b.filters) {
      text(f.key);
      text(f.bloom);
    }
  }
  num(static_cast<std::int64_t>(seg.keys.size()));
  for (const SegmentKey& k : seg.keys) {
    num(k.kind);
    text(k.key);
  }
  return internal::digest::Hex(h.Sum());
}

struct Case {
  const char* name;
  std::function<void(OwnedRecords&)> fill;
  const char* sum;
};

const Case kCases[] = {
    {"web", Web,
     "81c37d11d4e0ac6d873718e3c6dcc5d81ba3d87f44e7d7f79c72a4147d00ccd9"},
    {"shapes", Shapes,
     "8170618b8e957e8a93cd01708bc902e7be771b670a8978a61177a4ee173403eb"},
    {"ints", Ints,
     "0a9a1e68627a1904eade791555b8ca0281d932d10d2504c529ba746d59eccb53"},
    {"heavy", Heavy,
     "3bb85a8a99f6cd77ee20cd0dfcc33529ebba252fc42fef8b1acd9e676f6287ab"},
    {"plain", Plain,
     "f7654c080a095cfcf36fe1b450a325343dd2690547d544e35f9e2a35fccb25c3"},
    {"one", One,
     "f0d5766d5f466011bc623921557785f315d1c91ddf9a354211fb1497a545021e"},
};

// The first byte of every value and integer column of the segment's
// blocks, by slot kind: which column kinds the corpus reaches.
void CollectLayouts(Coders& k, const EncodedSegment& seg, std::set<int>& value_flags, std::set<int>& int_layouts) {
  auto schema = ParseSchema(k.dec, seg.schema);
  ASSERT_TRUE(schema) << schema.error().Text();
  for (const EncodedBlock& b : seg.blocks) {
    ByteCursor c(std::string_view(b.body).substr(1, b.body.size() - 5));
    c.Uvarint();
    std::vector<std::uint64_t> lengths;
    for (std::size_t i = 0; i < schema->data().slots.size(); ++i) lengths.push_back(c.Uvarint());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const std::string_view p = c.Take(lengths[i]);
      if (p.empty()) continue;
      const std::uint8_t kind = schema->data().slots[i].kind;
      const auto first = static_cast<std::uint8_t>(p[0]);
      if (kind <= kSlotLevel) int_layouts.insert(first);
      if (kind != kSlotAttr && kind != kSlotBody) continue;
      value_flags.insert(first);
      // An integer value column: the flags, the unit when timed, the layout.
      if ((first & 0x0f) == 1 && first != 0x21 && p.size() > 2) int_layouts.insert(p[(first & 0x40) ? 2 : 1]);
    }
    ASSERT_FALSE(c.Finish());
  }
}

TEST(SegmentBytes, PinnedSums) {
  Coders k;
  std::set<int> value_flags, int_layouts;
  std::size_t blocks = 0, filters = 0, whole = 0;
  for (const Case& c : kCases) {
    OwnedRecords o;
    c.fill(o);
    for (auto& r : o.records) r.Stream = c.name;
    std::vector<Record> sorted = o.records;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Record& a, const Record& b) { return UnixNanos(a.At) < UnixNanos(b.At); });
    const EncodedSegment seg = EncodeSegment(k.enc, c.name, o.records);
    EXPECT_EQ(SegmentSum(seg), c.sum) << c.name;

    // The records read back as sealed, sorted stably by time.
    auto schema = ParseSchema(k.dec, seg.schema);
    ASSERT_TRUE(schema) << schema.error().Text();
    std::size_t at = 0;
    for (const EncodedBlock& b : seg.blocks) {
      auto opened = OpenBlock(k.dec, *schema, b.body);
      ASSERT_TRUE(opened) << opened.error().Text();
      auto set = opened->Records();
      ASSERT_TRUE(set) << set.error().Text();
      for (const Record& r : set->records()) ASSERT_TRUE(SameRecord(r, sorted[at++])) << c.name << " row " << at - 1;
      filters += b.filters.size();
    }
    ASSERT_EQ(at, sorted.size());
    blocks += seg.blocks.size();
    for (const Shape& sh : schema->data().shapes) whole += (sh.presence & kAttrsWhole) != 0;
    CollectLayouts(k, seg, value_flags, int_layouts);
  }
  // The corpus reaches every value column kind the writer produces, every
  // integer column layout, several blocks, filters and whole attributes.
  EXPECT_EQ(value_flags, (std::set<int>{0x00, 0x10, 0x01, 0x11, 0x41, 0x51, 0x21, 0x02, 0x12, 0x03, 0x13, 0x04, 0x14}));
  EXPECT_EQ(int_layouts, (std::set<int>{0, 1, 2}));
  EXPECT_GT(blocks, 12u);
  EXPECT_GT(filters, 0u);
  EXPECT_GT(whole, 0u);
}

}  // namespace
}  // namespace quernhold::records
