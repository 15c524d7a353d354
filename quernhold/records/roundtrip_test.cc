// Byte-exact round trips of generated segments: every value form the
// column kinds look for, names and bodies that are not UTF-8, many shapes.
#include <gtest/gtest.h>

#include <random>

#include "quernhold/records/format.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/schema.h"
#include "quernhold/records/test_util.h"

namespace quernhold::records {
namespace {

using testing::Coders;
using testing::OwnedRecords;
using testing::SameRecord;

constexpr std::int64_t kT0 = 1'709'647'000'000'000'000;  // 2024-03-05

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string Value(int kind, std::int64_t t) {
    // The kind is taken modulo 12, so a key index of 13 yields the same form as 1.
    switch (kind % 12) {
      case 0: return std::to_string(static_cast<std::int64_t>(rng_() % 100000) - 500);
      // Milliseconds close to the record's own instant, up to 49 ms behind it.
      case 1: return std::to_string(t / 1'000'000 - static_cast<std::int64_t>(rng_() % 50));  // ms behind
      case 2: {
        // Integers at and just past the int64 limits, plus texts that look numeric but are not
        // plain integers.
        static const char* edges[] = {"-9223372036854775808", "9223372036854775807", "9223372036854775808",
                                      "-9223372036854775809", "-0", "007", "1e3", "0", "1.5", "null"};
        return edges[rng_() % 10];
      }
      case 3: return "\"" + Hex(16) + "-" + Hex(4) + "-" + Hex(4) + "-" + Hex(4) + "-" + Hex(12) + "\"";
      case 4: {
        std::string u = Value(3, t);
        // Index 1 is the first hex digit after the opening quote, so about one UUID in four
        // carries an upper-case letter.
        if (rng_() % 4 == 0) u[1] = 'A';
        return u;
      }
      case 5: return "\"" + Hex(32) + "\"";
      case 6: return rng_() % 2 ? "\"" + Hex(16) + "\"" : "\"" + Hex(18) + "\"";
      case 7: return "\"" + Stamped(t) + "\"";
      case 8: return "\"esc \\\" \\n \\u00e9 \\\\ tab\\t\"";
      case 9: return std::string("\"\xff\xfe bytes \xc3\x28\"");
      // Mostly 200, with about one value in three being 0 to -6.
      case 10: return std::to_string(rng_() % 3 == 0 ? -(static_cast<std::int64_t>(rng_() % 7)) : 200);
      default: return "{\"a\":[1,2,{\"b\":null}],\"c\":\"" + std::to_string(rng_() % 50) + "\"}";
    }
  }

  std::string Stamped(std::int64_t t) {
    static const char* forms[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M:%S",
                                  "%Y%m%d %H:%M:%S",   "%m%d %H:%M:%S",     "%d %b %Y %H:%M:%S",
                                  "%b %e %H:%M:%S",    "%d/%b/%Y:%H:%M:%S"};
    // Up to 5 s before t, truncated to whole seconds for gmtime_r.
    const std::int64_t back = static_cast<std::int64_t>(rng_() % 5'000'000'000);
    const std::time_t secs = static_cast<std::time_t>((t - back) / 1'000'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, forms[rng_() % 8], &tm);
    std::string s = std::string("svc ") + buf;
    // From 0 to 12 fraction digits, after a dot or a comma.
    const int digits = static_cast<int>(rng_() % 13);
    if (digits) {
      s += rng_() % 2 ? '.' : ',';
      for (int i = 0; i < digits; ++i) s += static_cast<char>('0' + rng_() % 10);
    }
    s += " handled request " + std::to_string(rng_() % 1000);
    if (rng_() % 4 == 0) s += " at 0229 12:00:00 leap";
    return s;
  }

  std::string Hex(int n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += d[rng_() % 16];
    return s;
  }

  void Fill(OwnedRecords& o, int n, int key_space) {
    for (int i = 0; i < n; ++i) {
      // 3,600,000,000,000 ns is one hour, so every record falls in the hour after kT0.
      const std::int64_t t = kT0 + static_cast<std::int64_t>(rng_() % 3'600'000'000'000);
      // About one name in ten is not valid UTF-8.
      std::string name = rng_() % 10 == 0 ? std::string("ev\xff\xfe") : "event" + std::to_string(rng_() % 5);
      Record& r = o.Add(t, name);
      // Levels run from -8 to 31; a third of records have none.
      if (rng_() % 3) r.Level = static_cast<std::int64_t>(rng_() % 40) - 8;
      if (rng_() % 2) {
        const auto kind = rng_() % 3;
        r.Body = o.Text(kind == 0 ? Value(7, t) : kind == 1 ? "raw \x80\x81 bytes" : "\"plain message\"");
      }
      if (rng_() % 2) r.TraceID[rng_() % 16] = static_cast<std::uint8_t>(rng_() | 1);
      if (rng_() % 2) r.SpanID[rng_() % 8] = static_cast<std::uint8_t>(rng_() | 1);
      if (rng_() % 3 == 0) r.Context = o.Fields({{"service", "\"api\""}, {"pid", std::to_string(rng_() % 3)}});
      std::vector<std::pair<std::string, std::string>> kv;
      const int attrs = static_cast<int>(rng_() % 9);
      for (int a = 0; a < attrs; ++a) {
        const int key = static_cast<int>(rng_() % key_space);
        // The key index also picks the value kind, so a given key always carries one form of
        // value. With key_space 12, each form gets exactly one key.
        kv.push_back({"k" + std::to_string(key), Value(key, t)});
      }
      // Appending kv[0] again gives the record the same key and value twice.
      if (rng_() % 20 == 0 && !kv.empty()) kv.push_back(kv[0]);  // a repeated key
      r.Attrs = o.Fields(kv);
    }
  }

 private:
  std::mt19937_64 rng_;
};

void SealAndCompare(Coders& k, OwnedRecords& o) {
  // The literal is split in two so that \xe9 stays a single byte: written as one piece, the hex
  // escape would also swallow the following a, which is a hex digit.
  for (auto& r : o.records) r.Stream = "str\xe9" "am";
  EncodedSegment seg = EncodeSegment(k.enc, "str\xe9" "am", o.records);
  auto schema = ParseSchema(k.dec, seg.schema);
  ASSERT_TRUE(schema) << schema.error().Text();
  std::size_t at = 0;
  for (const auto& b : seg.blocks) {
    auto opened = OpenBlock(k.dec, *schema, b.body);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto set = opened->Records();
    ASSERT_TRUE(set) << set.error().Text();
    // Rows are compared in order against the records as built; at counts across all blocks.
    for (const Record& r : set->records()) ASSERT_TRUE(SameRecord(r, o.records[at++])) << "row " << at - 1;
  }
  // The decoded row count must equal the built count.
  ASSERT_EQ(at, o.records.size());
}

TEST(RoundTrip, OneRecord) {
  Coders k;
  OwnedRecords o;
  Generator(1).Fill(o, 1, 12);
  SealAndCompare(k, o);
}

TEST(RoundTrip, FullSegmentOfManyShapes) {
  Coders k;
  OwnedRecords o;
  // 16,384 records over 1,500 keys give many distinct attribute sets. The test then asks for more
  // than 64 shapes.
  Generator(2).Fill(o, 16384, 1500);
  SealAndCompare(k, o);
  // The records are encoded again only to read that segment's schema.
  auto schema = ParseSchema(k.dec, EncodeSegment(k.enc, "s", o.records).schema);
  ASSERT_TRUE(schema);
  EXPECT_GT(schema->data().shapes.size(), 64u);
}

TEST(RoundTrip, TypedColumns) {
  Coders k;
  // Seeds 3 to 7 with 12 keys: each value form sits under one key throughout, which lets the typed
  // columns form.
  for (std::uint64_t seed = 3; seed < 8; ++seed) {
    OwnedRecords o;
    Generator(seed).Fill(o, 2000, 12);
    SealAndCompare(k, o);
  }
}

}  // namespace
}  // namespace quernhold::records
