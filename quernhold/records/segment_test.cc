/*
 * Checks that EncodeSegment sorts records, cuts them into blocks and writes a schema that
 * ParseSchema, OpenBlock and Records read back to equal records. SealAndCheck runs that round trip
 * for most tests. Other tests check where blocks are cut (every 1024 records, or earlier by
 * weight), the limits on shapes and columns, and the corrupt-data errors raised for damaged
 * schemas and block bodies. A block body is a version byte, a row count, a length per schema slot,
 * the slot payloads and a 4-byte checksum. The tests that rebuild bodies rely on that layout.
 */
#include <gtest/gtest.h>

#include <random>

#include "quernhold/records/format.h"
#include "quernhold/records/ints.h"
#include "quernhold/records/texts.h"
#include <cstdio>
#include "quernhold/records/record_gen.h"
#include "quernhold/records/schema.h"
#include "quernhold/records/test_util.h"

namespace quernhold::records {
namespace {

using testing::Coders;
using testing::CorruptText;
using testing::Hex;
using testing::OwnedRecords;
using testing::SameRecord;

constexpr std::int64_t kT0 = 1'733'000'000'000'000'000;

// Seals the records and reads every block back; the rebuilt records must
// equal the sorted input.
EncodedSegment SealAndCheck(Coders& k, OwnedRecords& o, std::string_view stream = "app") {
  for (auto& r : o.records) r.Stream = stream;
  // EncodeSegment sorts o.records in place, so the loop below compares decoded rows with o.records
  // position by position.
  EncodedSegment seg = EncodeSegment(k.enc, stream, o.records);
  auto schema = ParseSchema(k.dec, seg.schema);
  EXPECT_TRUE(schema.has_value()) << schema.error().Text();
  // A failed parse or open ends the check early, because the later steps dereference the result.
  if (!schema) return seg;
  std::size_t at = 0;
  for (const auto& b : seg.blocks) {
    auto opened = OpenBlock(k.dec, *schema, b.body);
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    if (!opened) return seg;
    auto set = opened->Records();
    EXPECT_TRUE(set.has_value()) << set.error().Text();
    if (!set) return seg;
    for (const Record& r : set->records()) {
      EXPECT_TRUE(SameRecord(r, o.records[at])) << "row " << at << " " << r.Name << " " << r.Attrs.size() << " "
                                                << o.records[at].Attrs.size() << " " << r.Context.size();
      ++at;
    }
  }
  // Fails when blocks decode fewer or more rows than were sealed.
  EXPECT_EQ(at, o.records.size());
  return seg;
}

TEST(Segment, OneRecordAndItsBlock) {
  Coders k;
  OwnedRecords o;
  o.Add(kT0, "start");
  EncodedSegment seg = SealAndCheck(k, o);
  ASSERT_EQ(seg.blocks.size(), 1u);
  const std::string& body = seg.blocks[0].body;
  // Version byte 1 and a row count of 1.
  EXPECT_EQ(Hex(body.substr(0, 2)), "01 01");
  // With a single slot, the header is the version, the row count and one payload length. That
  // makes 3 bytes, plus the time payload and the 4-byte checksum.
  EXPECT_EQ(static_cast<std::size_t>(body[2]) + 3 + 4, body.size()) << "one length, the time payload, the checksum";
  auto schema = ParseSchema(k.dec, seg.schema);
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->data().slots.size(), 1u);
  EXPECT_EQ(seg.first, kT0);
  EXPECT_EQ(seg.count, 1);
  EXPECT_EQ(seg.input, 5 + 3 + 32);
  EXPECT_EQ(seg.keys, (std::vector<SegmentKey>{{0, "start"}}));
}

TEST(Segment, SortingAndBlockCuts) {
  Coders k;
  OwnedRecords o;
  o.Add(kT0 + 5, "b");
  o.Add(kT0 + 1, "a1");
  o.Add(kT0 + 1, "a2");
  SealAndCheck(k, o);
  // Records with equal times keep their input order, so a1 stays ahead of a2.
  EXPECT_EQ(o.records[0].Name, "a1");
  EXPECT_EQ(o.records[1].Name, "a2");
  EXPECT_EQ(o.records[2].Name, "b");

  OwnedRecords many;
  for (int i = 0; i < 1025; ++i) many.Add(kT0 + i, "tick");
  auto seg = SealAndCheck(k, many);
  // 1025 records cut after the first 1024.
  ASSERT_EQ(seg.blocks.size(), 2u);
  EXPECT_EQ(seg.blocks[0].count, 1024);
  EXPECT_EQ(seg.blocks[1].count, 1);

  OwnedRecords heavy;
  heavy.Add(kT0, "small");
  heavy.Add(kT0 + 1, "big").Body = heavy.Text("\"" + std::string(300'000, 'x') + "\"");
  heavy.Add(kT0 + 2, "big2").Body = heavy.Text("\"" + std::string(300'000, 'y') + "\"");
  seg = SealAndCheck(k, heavy);
  // Two records of about 300,000 bytes each force cuts by weight, giving three blocks for three
  // records.
  ASSERT_EQ(seg.blocks.size(), 3u);
}

TEST(Segment, ShapesColumnsAndContexts) {
  Coders k;
  OwnedRecords o;
  // Two attributes under one key take two columns.
  o.Add(kT0, "dup").Attrs = o.Fields({{"k", "1"}, {"k", "\"two\""}});
  // Shared contexts and key lists.
  o.Add(kT0 + 1, "c").Context = o.Fields({{"svc", "\"api\""}, {"pid", "42"}});
  // This context repeats the previous one exactly, so it adds no new entry: the schema ends with
  // two contexts.
  o.Add(kT0 + 2, "c").Context = o.Fields({{"svc", "\"api\""}, {"pid", "42"}});
  o.Add(kT0 + 3, "c").Context = o.Fields({{"svc", "\"db\""}, {"pid", "7"}});
  // 70 distinct shapes: those past 64 keep their attributes whole.
  for (int i = 0; i < 70; ++i) o.Add(kT0 + 10 + i, "s").Attrs = o.Fields({{"key" + std::to_string(i), "1"}});
  auto seg = SealAndCheck(k, o);
  auto schema = ParseSchema(k.dec, seg.schema);
  ASSERT_TRUE(schema);
  const auto& d = schema->data();
  EXPECT_EQ(d.contexts.size(), 2u);
  EXPECT_LE(d.shapes.size(), 96u);
  EXPECT_TRUE(d.shapes.back().presence & kAttrsWhole);
  // The segment keys come out strictly increasing, sorted and without duplicates.
  for (std::size_t i = 1; i < seg.keys.size(); ++i) EXPECT_LT(seg.keys[i - 1], seg.keys[i]);

  // A record whose columns would pass 1024 keeps its attributes whole
  // (records hold at most 128 attributes).
  OwnedRecords wide;
  // Nine records of 128 distinct keys would need 1152 columns. The first eight fill exactly 1024,
  // so the ninth record's shape keeps its attributes whole.
  for (int r = 0; r < 9; ++r) {
    std::vector<std::pair<std::string, std::string>> kv;
    for (int i = 0; i < 128; ++i) kv.push_back({"a" + std::to_string(r * 128 + i), std::to_string(i)});
    wide.Add(kT0 + r, "w").Attrs = wide.Fields(kv);
  }
  seg = SealAndCheck(k, wide);
  auto ws = ParseSchema(k.dec, seg.schema);
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->data().shapes.back().presence & kAttrsWhole);
  EXPECT_EQ(ws->data().columns, 1024u);
}

TEST(Segment, SchemaFailures) {
  Coders k;
  OwnedRecords o;
  o.Add(kT0, "x").Level = 4;
  auto seg = SealAndCheck(k, o);
  std::string flipped = seg.schema;
  // Flipping a bit inside the body must be caught by the checksum before anything else is read.
  flipped[3] ^= 1;
  std::string v2 = seg.schema;
  v2[0] = 2;
  // A shape presence of 0x40 behind a valid checksum.
  std::string presence = seg.schema.substr(0, seg.schema.size() - 4);
  // The schema ends with the single shape's presence byte, its key count of 0 and a context count
  // of 0, so the presence byte is third from the end. Re-adding the checksum leaves presence as
  // the only fault.
  const std::size_t at = presence.size() - 3;  // presence byte, key count 0, contexts 0
  ASSERT_EQ(presence[at], kHasLevel);
  presence[at] = 0x40;
  AppendCrc(presence);
  // A valid version and checksum around a segment of zero records.
  std::string empty = "\x01";
  empty += std::string("\x00\x00\x00\x00\x00", 5);  // count 0, stream "", no names, no shapes, no contexts
  AppendCrc(empty);
  struct Case {
    std::string body;
    const char* what;
  } cases[] = {
      {flipped, "segment checksum"}, {v2, "segment version"}, {"\x01\x00\x00\x00", "segment version"},
      {presence, "shape presence"},  {empty, "empty segment"},
  };
  for (const auto& tc : cases) {
    auto s = ParseSchema(k.dec, tc.body);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), CorruptText(tc.what));
    EXPECT_TRUE(Is(s.error(), ErrCorruptData));
  }
}

TEST(Segment, BlockFailures) {
  Coders k;
  OwnedRecords o;
  for (int i = 0; i < 3; ++i) {
    auto& r = o.Add(kT0 + i, i == 0 ? "a" : "b");
    r.TraceID[0] = static_cast<std::uint8_t>(i + 1);
    if (i == 2) r.Attrs = o.Fields({{"x", "1"}});
  }
  auto seg = SealAndCheck(k, o);
  auto schema = ParseSchema(k.dec, seg.schema);
  ASSERT_TRUE(schema);
  const std::string& body = seg.blocks[0].body;
  // XOR 0x20 damages one byte at a time. Byte 0 is the version and is checked first; every other
  // byte fails the checksum.
  for (std::size_t i = 0; i < body.size(); ++i) {
    std::string bad = body;
    bad[i] ^= 0x20;
    auto b = OpenBlock(k.dec, *schema, bad);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), CorruptText(i == 0 ? "block version" : "block checksum"));
  }
  // Rebuild a body with one payload replaced.
  const auto& d = schema->data();
  // Rebuilds a block with the same row count. Every slot of the given kind gets the new payload,
  // and the lengths and the checksum are recomputed, so only the payload's content is wrong.
  auto with = [&](std::uint8_t kind, std::string payload) {
    ByteCursor c(std::string_view(body).substr(1, body.size() - 5));
    const auto rows = c.Uvarint();
    std::vector<std::uint64_t> lens;
    for (std::size_t i = 0; i < d.slots.size(); ++i) lens.push_back(c.Uvarint());
    std::vector<std::string> pays;
    for (auto l : lens) pays.emplace_back(c.Take(l));
    for (std::size_t i = 0; i < d.slots.size(); ++i)
      if (d.slots[i].kind == kind) pays[i] = payload;
    std::string out = "\x01";
    AppendUvarint(out, rows);
    for (auto& p : pays) AppendUvarint(out, p.size());
    for (auto& p : pays) out += p;
    AppendCrc(out);
    return out;
  };
  Coders k2;
  std::string short_ids;
  // The middle id has 15 characters instead of 16, so the trace column has no single fixed width.
  std::vector<std::string_view> ids = {"0123456789abcdef", "0123456789abcde", "0123456789abcdef"};
  AppendTexts(k2.e(), short_ids, ids);
  std::string shape_out;
  // The third row's shape id equals the number of shapes, one past the last valid id.
  AppendInts(k2.e(), shape_out, std::vector<std::int64_t>{0, 0, static_cast<std::int64_t>(d.shapes.size())});
  const std::string bad_trace = with(kSlotTrace, short_ids);
  // The block opens, and the bad id width is found only when Records decodes the rows.
  auto opened = OpenBlock(k.dec, *schema, bad_trace);
  ASSERT_TRUE(opened);
  auto set = opened->Records();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), CorruptText("fixed id width"));
  // Shape ids are checked when the block opens, so OpenBlock itself fails.
  auto b2 = OpenBlock(k.dec, *schema, with(kSlotShape, shape_out));
  ASSERT_FALSE(b2);
  EXPECT_EQ(b2.error().Text(), CorruptText("block shape or name ids"));
}

TEST(Segment, KeepSkipsRows) {
  Coders k;
  OwnedRecords o;
  for (int i = 0; i < 200; ++i) {
    auto& r = o.Add(kT0 + i * 1000, i % 3 ? "tick" : "tock");
    if (i % 2) r.Level = i % 9;
    if (i % 5) r.Body = o.Text("\"line " + std::to_string(i) + "\"");
    r.Attrs = o.Fields({{"n", std::to_string(i)}});
  }
  auto seg = SealAndCheck(k, o);
  auto schema = ParseSchema(k.dec, seg.schema);
  auto opened = OpenBlock(k.dec, *schema, seg.blocks[0].body);
  ASSERT_TRUE(opened);
  auto all = opened->Records();
  // The row filter keeps rows 3, 10, 17 and so on. Each kept row must equal the row at the same
  // index in a full decode, and no other rows may appear.
  auto some = opened->Records([](std::size_t row) { return row % 7 == 3; });
  ASSERT_TRUE(all && some);
  std::size_t j = 0;
  for (std::size_t i = 3; i < all->records().size(); i += 7) EXPECT_TRUE(SameRecord(all->records()[i], some->records()[j++]));
  EXPECT_EQ(j, some->records().size());
}

// The schema reader's bound holds what a segment sealed within 4 MiB of
// weight can demand: quoted compressible hexadecimal context values.
TEST(Segment, HexContextsWithinTheSchemaBound) {
  Coders k;
  OwnedRecords o;
  std::int64_t weight = 0;
  // 238 records of 128 context values, each 128 characters long. Only the first 8 hex digits vary,
  // the rest repeats, and keys h0 to h9 repeat within a record.
  for (int r = 0; r < 238; ++r) {
    std::vector<std::pair<std::string, std::string>> kv;
    for (int f = 0; f < 128; ++f) {
      std::string hex;
      for (int i = 0; i < 16; ++i) hex += "0a0b0c0d";
      char buf[9];
      // Eight hex digits of the value's number, plus the terminating NUL, fill the 9-byte buffer.
      std::snprintf(buf, sizeof buf, "%08x", r * 128 + f);
      hex.replace(0, 8, buf);
      kv.push_back({"h" + std::to_string(f % 10), "\"" + hex + "\""});
    }
    auto& rec = o.Add(kT0 + r, "n");
    rec.Context = o.Fields(kv);
    weight += Weight(rec);
  }
  // 4 << 20 is 4 MiB, the weight the schema bound is meant to cover.
  EXPECT_LE(weight, 4 << 20);
  SealAndCheck(k, o);
}

}  // namespace
}  // namespace quernhold::records

namespace quernhold::records {
namespace {

// Every record's context has a key list of its own: the schema groups the
// contexts by list once, so writing and reading it stays linear (the
// format benchmark's context-list case times a full segment of them), and
// every value comes back to its own record.
TEST(Segment, ManyContextKeyListsRoundTrip) {
  Coders k;
  OwnedRecords o;
  for (int i = 0; i < 4096; ++i) {
    std::vector<std::pair<std::string, std::string>> ctx;
    // Keys carry the record index, so no two records share a key list.
    for (int j = 0; j < 8; ++j) ctx.push_back({"k" + std::to_string(i) + "_" + std::to_string(j), std::to_string(i * 8 + j)});
    o.Add(kT0 + i, "e").Context = o.Fields(ctx);
  }
  EncodedSegment seg = SealAndCheck(k, o);
  auto schema = ParseSchema(k.dec, seg.schema);
  ASSERT_TRUE(schema);
  // Every record's key list is distinct, so the schema holds one context per record. The last
  // value checked, 4095 * 8 + 7 = 32767, shows it came back to its own record.
  EXPECT_EQ(schema->data().contexts.size(), 4096u);
  EXPECT_EQ(schema->data().contexts[4095][7].Value, std::to_string(4095 * 8 + 7));
}

}  // namespace
}  // namespace quernhold::records
