// Damage and Drop: damage noted and logged once, listed in order, and
// dropped only when the row it names really no longer reads.
#include <gtest/gtest.h>

#include <chrono>

#include "quernhold/records/read.h"
#include "quernhold/records/read_test_util.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using testing::ReadFixture;

// Helpers that spoil stored bodies, return the damage a Scan meets, read the last reported gauge,
// and append and seal runs of records.
class RecordsDrop : public ReadFixture {
 protected:
  // Changes the last byte (the checksum's) of one stored body.
  void Spoil(const std::string& table, std::int64_t id) {
    // A last byte of x'00' becomes x'01' and any other becomes x'00', so the byte always changes
    // and the length stays the same.
    Exec("update " + table + " set body = cast(substr(body, 1, length(body) - 1) || " +
         "case when substr(body, -1) = x'00' then x'01' else x'00' end as blob) where id = " + std::to_string(id));
  }
  // The damage the next Scan meets and notes.
  Damage ScanDamage() {
    auto page = engine_->Scan(ctx_, {});
    EXPECT_FALSE(page);
    // On success there is no error to inspect, so d stays null.
    const DamageError* d = page ? nullptr : As<DamageError>(page.error());
    EXPECT_NE(d, nullptr) << (page ? "no error" : page.error().Text());
    // An empty Damage when none was met, so comparisons later fail rather than crash.
    return d ? d->Damage : Damage{};
  }
  // The last entry of Report, which these tests expect to equal the number of noted damages.
  std::uint64_t Gauge() { return engine_->Report().back().Value; }
  // Appends n records as one batch, at microseconds 0 to n-1, with trace id byte at+i+1 and
  // attribute req "id-(at+i)", then seals them.
  void SealRun(const std::string& stream, int n, int at) {
    for (int i = 0; i < n; ++i) {
      Record& r = Add(stream, "r", std::chrono::microseconds(i));
      r.TraceID = {static_cast<std::uint8_t>(at + i + 1)};
      r.Attrs = recs_.Fields({{"req", "\"id-" + std::to_string(at + i) + "\""}});
    }
    ASSERT_FALSE(AppendBatch());
    Seal();
  }
};

TEST_F(RecordsDrop, DamageIsNotedAndLoggedOnce) {
  auto capture = std::make_shared<CaptureLogHandler>();
  // The capturing logger makes the damage log lines countable.
  Reopen({.SealAge = 1min}, {.Logger = Logger(capture)});
  SealRun("app", 3, 0);
  Spoil("blocks", 1);
  const Damage first = ScanDamage();
  // A second Scan meets the same damage; it is noted once, so one log line and one listed damage.
  const Damage again = ScanDamage();
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.Stream, "app");
  EXPECT_EQ(first.Segment, 1);
  // The reason names the block, then the corrupt-data text.
  EXPECT_EQ(first.Reason, "block 1: corrupt data: records: block checksum");
  auto lines = capture->FindAll("a row no longer reads");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("segment"), "1");
  EXPECT_EQ(lines[0].Text("head_row"), "0");
  EXPECT_EQ(lines[0].Text("reason"), first.Reason);
  EXPECT_EQ(engine_->Damages(), std::vector<Damage>{first});
  EXPECT_EQ(Gauge(), 1u);
  // Follow meets the same damage and notes nothing new.
  EXPECT_FALSE(engine_->Follow(ctx_, {}, 0));
  EXPECT_EQ(engine_->Damages().size(), 1u);
  EXPECT_EQ(capture->Count("a row no longer reads"), 1u);
}

TEST(RecordsDamageRegistry, FirstNotedOrderSurvivesForgetting) {
  detail::DamageRegistry reg;
  const Damage a{"s", 7, 0, {}, {}, "x"}, b{"s", 0, 3, {}, {}, "y"}, c{"s", 9, 0, {}, {}, "z"};
  EXPECT_TRUE(reg.Note(a));
  EXPECT_TRUE(reg.Note(b));
  EXPECT_TRUE(reg.Note(c));
  // Noting is keyed by segment and head row, not reason, so another reason for segment 7 is not
  // new.
  EXPECT_FALSE(reg.Note(Damage{"s", 7, 0, {}, {}, "other"}));
  EXPECT_TRUE(reg.HeadRow(3));
  reg.Forget(b.Segment, b.HeadRow);
  EXPECT_FALSE(reg.HeadRow(3));
  EXPECT_EQ(reg.List(), (std::vector<Damage>{a, c}));
  // A forgotten damage noted again goes to the end of the list.
  EXPECT_TRUE(reg.Note(b));
  EXPECT_EQ(reg.List(), (std::vector<Damage>{a, c, b}));
  EXPECT_EQ(reg.Count(), 3u);
}

TEST_F(RecordsDrop, ADamageNamesOneSegmentOrOneHeadRow) {
  // In order: both ids, neither, a negative segment and a negative head row; each is refused
  // before anything is read.
  for (const Damage& d : {Damage{.Segment = 7, .HeadRow = 3}, Damage{}, Damage{.Segment = -1},
                          Damage{.HeadRow = -2}}) {
    Error err = engine_->Drop(ctx_, d);
    EXPECT_TRUE(Is(err, ErrInvalidRequest)) << err.Text();
    // The %+v form of Damage, with zero timestamps printed as the zero time.
    EXPECT_EQ(err.Text(), Sprintf("records: drop: invalid request: a damage names one segment or one head row, not "
                                  "{Stream: Segment:%d HeadRow:%d From:0001-01-01 00:00:00 +0000 UTC "
                                  "To:0001-01-01 00:00:00 +0000 UTC Reason:}",
                                  d.Segment, d.HeadRow));
  }
}

// Nothing is spoiled, so both the sealed segment and the later head row read, and both drops are
// refused.
TEST_F(RecordsDrop, WhatStillReadsIsNeverDropped) {
  SealRun("app", 3, 0);
  Add("app", "waiting");
  ASSERT_FALSE(AppendBatch());
  Error seg = engine_->Drop(ctx_, {.Segment = 1});
  EXPECT_TRUE(Is(seg, ErrStateChanged));
  EXPECT_EQ(seg.Text(), "records: drop: state changed: segment 1 reads");
  Error head = engine_->Drop(ctx_, {.HeadRow = 2});
  EXPECT_TRUE(Is(head, ErrStateChanged));
  EXPECT_EQ(head.Text(), "records: drop: state changed: head row 2 reads");
  EXPECT_EQ(Count("select count(*) from blocks"), 1);
  EXPECT_EQ(Count("select count(*) from heads"), 1);
  // Three sealed records and the one waiting are all still there.
  EXPECT_EQ(MustScan({}).Records.size(), 4u);
}

TEST_F(RecordsDrop, DroppingAPlaceDropsItsHolderWithEverythingItHolds) {
  for (int seg = 0; seg < 4; ++seg) SealRun("m", 5, seg * 5);
  SealRun("z", 2, 100);
  // Three segments are held by segment 1.
  ASSERT_EQ(Count("select count(*) from segments where holder = 1"), 3);
  ASSERT_GT(Count("select count(*) from block_filters where block in (select id from blocks where segment = 1)"), 0);
  ASSERT_GT(Count("select count(*) from block_traces where block in (select id from blocks where segment = 1)"), 0);
  // Spoils the block of the holder, segment 1.
  Spoil("blocks", Count("select id from blocks where segment = 1"));
  const Damage d = ScanDamage();
  ASSERT_EQ(d.Segment, 1);
  ASSERT_EQ(Gauge(), 1u);
  // The place's id is enough: the drop resolves its holder.
  EXPECT_FALSE(engine_->Drop(ctx_, {.Stream = "m", .Segment = 3}));
  for (const char* table : {"segment_keys", "blocks"})
    EXPECT_EQ(Count(std::string("select count(*) from ") + table + " where segment = 1"), 0) << table;
  // Segments 1 to 4, and every segment held by 1, are gone.
  EXPECT_EQ(Count("select count(*) from segments where id <= 4 or holder = 1"), 0);
  EXPECT_EQ(Count("select count(*) from block_filters"), 0);
  EXPECT_EQ(Count("select count(*) from block_traces"), 1);
  // The damage named segment 1, and this drop named 3: only 3 is forgotten.
  EXPECT_EQ(engine_->Damages().size(), 1u);
  // Segment 1 no longer exists, so the drop succeeds and forgets the damage.
  EXPECT_FALSE(engine_->Drop(ctx_, d));  // already gone: success, and forgotten
  EXPECT_TRUE(engine_->Damages().empty());
  EXPECT_EQ(Gauge(), 0u);
  EXPECT_EQ(MustScan({}).Records.size(), 2u);
  Followed f = *engine_->Follow(ctx_, {2, 0}, 0);
  EXPECT_EQ(f.Records.size(), 2u);
  EXPECT_EQ(f.Skipped, 3);
}

// One record makes one head row, and that row is spoiled.
TEST_F(RecordsDrop, DroppingTheOnlyDamagedHeadRowEmptiesItsHead) {
  Add("app", "a");
  ASSERT_FALSE(AppendBatch());
  Spoil("heads", 1);
  const Damage d = ScanDamage();
  ASSERT_EQ(d.HeadRow, 1);
  EXPECT_EQ(d.Reason, "corrupt data: records: head row checksum");
  ASSERT_NE(state().waiting.NewestOf("app"), INT64_MIN);
  // Dropping the only row deletes head_state too, and waiting forgets the stream, so NewestOf
  // gives INT64_MIN.
  EXPECT_FALSE(engine_->Drop(ctx_, d));
  EXPECT_EQ(Count("select count(*) from heads"), 0);
  EXPECT_EQ(Count("select count(*) from head_state"), 0);
  EXPECT_EQ(state().waiting.NewestOf("app"), INT64_MIN);
  EXPECT_TRUE(engine_->Damages().empty());
  EXPECT_TRUE(MustScan({}).Records.empty());
}

// Three head rows, 5s apart: "a", then "b" and "c", then "d".
TEST_F(RecordsDrop, DroppingAHeadRowRebuildsItsHeadsSums) {
  Add("app", "a");
  ASSERT_FALSE(AppendBatch());
  clock_.Advance(5s);
  Add("app", "b");
  Add("app", "c");
  ASSERT_FALSE(AppendBatch());
  clock_.Advance(5s);
  Add("app", "d");
  ASSERT_FALSE(AppendBatch());
  // After the first row is dropped, the second row's written_at is the oldest left.
  const std::int64_t since = Count("select written_at from heads where id = 2");
  Spoil("heads", 1);
  const Damage d = ScanDamage();
  EXPECT_FALSE(engine_->Drop(ctx_, d));
  // 2 + 1 records in the rows that are left.
  EXPECT_EQ(Count("select count from head_state"), 3);
  EXPECT_EQ(Count("select input from head_state"), Count("select sum(input) from heads"));
  EXPECT_EQ(Count("select since from head_state"), since);
  // The head still has rows, so waiting keeps the stream.
  EXPECT_NE(state().waiting.NewestOf("app"), INT64_MIN);
  EXPECT_EQ(Names(MustScan({}).Records), (std::vector<std::string>{"b", "c", "d"}));
}

// Rows deleted behind the engine: Drop finds nothing, succeeds and forgets the damage.
TEST_F(RecordsDrop, ARowGoneSinceItsDamageDropsCleanly) {
  SealRun("app", 3, 0);
  Spoil("blocks", 1);
  const Damage d = ScanDamage();
  Exec("delete from blocks");
  Exec("delete from segments");
  EXPECT_FALSE(engine_->Drop(ctx_, d));
  EXPECT_TRUE(engine_->Damages().empty());
  EXPECT_EQ(Gauge(), 0u);
}

}  // namespace
}  // namespace quernhold::records
