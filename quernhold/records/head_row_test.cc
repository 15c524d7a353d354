/*
 * Tests the head row encoder and reader together. Rows wraps a store State holding only the
 * coders, and Body builds a body by hand (version byte 1, a count uvarint, the compressed record
 * bytes, a checksum) so checks behind the frame can be reached with counts that do not match the
 * records. The tests cover a round trip that keeps stored order and fills the row summary, the
 * byte layout of single records, and damaged bodies that must each fail as corrupt data with one
 * exact message.
 */
#include <gtest/gtest.h>

#include "quernhold/records/cursor.h"
#include "quernhold/records/ints.h"
#include "quernhold/records/record_gen.h"
#include "quernhold/records/schema.h"
#include "quernhold/records/state.h"
#include "quernhold/records/test_util.h"

namespace quernhold::records {
namespace {

using testing::CorruptText;
using testing::OwnedRecords;
using testing::SameRecord;

// A store state with coders and nothing else: enough to encode head rows.
struct Rows {
  Rows() { s.coders = *NewBlobCoders(); }
  detail::State s;
  // Encode dereferences the result, so it is only for records expected to encode; late goes
  // straight through to the row's late flag.
  detail::HeadRow Encode(std::span<const Record> r, bool late = false) { return *s.EncodeHeadRow("app", late, r); }
  Result<detail::HeadRecords> Parse(std::string_view body) { return detail::ParseHeadRow(*s.coders.unpack, "app", body); }
  // A body around raw record bytes with the count given.
  std::string Body(std::string_view raw, std::uint64_t count) {
    // The count is written as given and not checked against raw, which is how the count cases
    // below are built.
    std::string out(1, '\x01');
    AppendUvarint(out, count);
    EXPECT_TRUE(s.coders.heads->Compress(raw, out));
    AppendCrc(out);
    return out;
  }
};

TEST(HeadRow, RoundTripsRecordsInStoredOrder) {
  Rows rows;
  OwnedRecords recs;
  // The times are added out of order (300, 100, 200); the parsed records must come back in this
  // same order, while first and last are the least and greatest times.
  recs.Add(300, "late start");
  Record& full = recs.Add(100, "full");
  full.Level = -4;
  full.Body = recs.Text("hello");
  full.TraceID[0] = 7;
  full.SpanID[7] = 9;
  full.Context = recs.Fields({{"user", "\"ann\""}});
  full.Attrs = recs.Fields({{"n", "1"}, {"n", "2"}});
  Record& high = recs.Add(200, "high");
  high.Level = 30;
  high.Attrs = recs.Fields({{"ok", "true"}});
  for (Record& r : recs.records) r.Stream = "app";

  detail::HeadRow row = rows.Encode(recs.records, true);
  EXPECT_EQ(row.first, 100);
  EXPECT_EQ(row.last, 300);
  EXPECT_EQ(row.levels, 1 | 128);
  EXPECT_EQ(row.count, 3);
  EXPECT_TRUE(row.late);
  std::int64_t weight = 0;
  for (const Record& r : recs.records) weight += Weight(r);
  // The row's input total is the sum of Weight over the records.
  EXPECT_EQ(row.input, weight);

  auto back = rows.Parse(row.body);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(SameRecord(back->records[i], recs.records[i])) << i;
}

TEST(HeadRow, RecordLayoutFlagsAndEmptyLists) {
  OwnedRecords recs;
  Record& bare = recs.Add(0, "a");
  std::string out;
  detail::AppendHeadRecord(out, bare);
  EXPECT_EQ(testing::Hex(out), "00 01 61 00 00 00");  // time 0, name "a", flags 0, two empty lists

  Record& ctx = recs.Add(0, "a");
  ctx.Context = recs.Fields({{"k", "1"}});
  out.clear();
  detail::AppendHeadRecord(out, ctx);
  // With a context set, the flags byte becomes 0x10 and the context's one field fills the first
  // list; the second list stays empty.
  EXPECT_EQ(testing::Hex(out), "00 01 61 10 01 01 6b 01 31 00");
}

TEST(HeadRow, DamagedBodiesFailAsCorruptData) {
  Rows rows;
  OwnedRecords recs;
  recs.Add(5, "one").Stream = "app";
  recs.Add(6, "two").Stream = "app";
  const std::string good = rows.Encode(recs.records).body;
  std::string two_records;
  for (const Record& r : recs.records) detail::AppendHeadRecord(two_records, r);
  std::string bad_flags;
  // A time, a name and then a flags byte with 0x20 set, the presence bit the reader refuses.
  AppendVarint(bad_flags, 1);
  AppendText(bad_flags, "x");
  bad_flags.push_back('\x20');

  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"short", "\x01\x01\x00\x00", "head row version"},
      {"version", [&] { std::string b = good; b[0] = 2; return b; }(), "head row version"},
      {"changed byte", [&] { std::string b = good; b[b.size() / 2] ^= 1; return b; }(), "head row checksum"},
      {"changed checksum", [&] { std::string b = good; b.back() ^= 1; return b; }(), "head row checksum"},
      {"count 0", rows.Body(two_records, 0), "head row count"},
      {"count past 1024", rows.Body(two_records, 1025), "head row count"},
      {"not a frame", [&] { std::string b("\x01\x01garbage", 9); AppendCrc(b); return b; }(), "head row frame"},
      {"fewer records than the count", rows.Body(two_records, 3), "signed integer"},
      {"bytes after the last record", rows.Body(two_records + "x", 2), "trailing bytes"},
      {"flags 0x20", rows.Body(bad_flags, 1), "head record presence"},
      {"context flag without a context", rows.Body(std::string("\x00\x01x\x10\x00\x00", 6), 1),
       "head record context"},
      {"a context without its flag", rows.Body(std::string("\x00\x01x\x00\x01\x01k\x01\x31\x00", 10), 1),
       "head record context"},
      {"level past 32 bits", rows.Body(std::string("\x00\x01x\x01\x80\x80\x80\x80\x20\x00\x00", 11), 1),
       "level out of range"},
  };
  // Each case must fail, be classed as ErrCorruptData and carry exactly the wanted message. A body
  // with fewer records than its count fails inside the integer reader, hence the signed integer
  // message.
  for (const Case& c : cases) {
    auto r = rows.Parse(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrCorruptData)) << c.name;
    EXPECT_EQ(r.error().Text(), CorruptText(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace quernhold::records
