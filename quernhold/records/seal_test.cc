/*
 * Exercises the engine's maintenance pass, which seals records waiting in heads into segments of
 * blocks. Each test appends records through AppendRun, sometimes moves the fixture clock, then
 * runs Pass. It compares the counts in Maintained with the heads, head_state, segments and blocks
 * tables and with the engine's state. The tests show that a head seals once it holds 16384 records
 * or once its SealAge has passed, that on-time and late heads seal apart, and that a row which no
 * longer decodes is noted once and then skipped.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "quernhold/records/engine_test_util.h"
#include "quernhold/records/maintain.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using testing::RecordsFixture;

class RecordsSeal : public RecordsFixture {
 protected:
  // n records of stream, named by their index, at the clock's time plus i ns.
  std::vector<std::string> AppendRun(std::string_view stream, int n, int from = 0, Duration shift = {}) {
    // Each expected entry is the record's name, "@" and its time in Unix nanoseconds, the form
    // SegmentRecords returns, so a run can be compared with a sealed segment directly.
    std::vector<std::string> want;
    for (int i = from; i < from + n; ++i) {
      Record& r = Add(stream, "r" + std::to_string(i), shift + std::chrono::nanoseconds(i));
      want.push_back(std::string(r.Name) + "@" + std::to_string(UnixNanos(r.At)));
    }
    // The whole run is written as one batch, so every test's records land together before any
    // pass.
    EXPECT_FALSE(AppendBatch());
    return want;
  }
  // Fails the test on an error but still returns the counts, so callers can go on checking them.
  Maintained Pass() {
    Maintained m;
    Error err = engine_->Maintain(ctx_, m);
    EXPECT_FALSE(err) << err.Text();
    return m;
  }
};

// 16384 records fill 16 head rows, so 1024 records to a row, and they seal into one segment of 16
// blocks whose first block id is 1.
TEST_F(RecordsSeal, AFullHeadSealsAtOnceAndReadsBack) {
  auto want = AppendRun("app", 16384);
  EXPECT_EQ(Count("select count(*) from heads"), 16);
  Maintained m = Pass();
  EXPECT_EQ(m.SealedSegments, 1);
  EXPECT_EQ(m.SealedRecords, 16384);
  EXPECT_EQ(Count("select count(*) from heads"), 0);
  EXPECT_EQ(Count("select count(*) from head_state"), 0);
  EXPECT_EQ(Count("select held from segments"), 16384);
  EXPECT_EQ(Count("select count(*) from blocks"), 16);
  EXPECT_EQ(Count("select min(id) from blocks"), 1);
  EXPECT_EQ(SegmentRecords(1), want);
  EXPECT_EQ(engine_->Stats().Sealed, 1u);
  EXPECT_EQ(state().waiting.NewestOf("app"), INT64_MIN);  // the on-time head is empty
}

// One record more than a full chunk: the pass seals only the first 16384, and the last row,
// holding 1 record, stays because it is too young to seal by itself.
TEST_F(RecordsSeal, AChunkStopsBeforeTheRowThatPassesTheBound) {
  AppendRun("app", 16385);
  Maintained m = Pass();
  EXPECT_EQ(m.SealedRecords, 16384);
  EXPECT_EQ(Count("select sum(count) from heads"), 1);  // not ready by itself
  EXPECT_EQ(Count("select count from head_state"), 1);
  EXPECT_NE(state().waiting.NewestOf("app"), INT64_MIN);
}

// One nanosecond short of SealAge nothing seals; the pass after the last nanosecond seals the
// head.
TEST_F(RecordsSeal, AHeadWaitsForItsSealAge) {
  Reopen({.SealAge = 1min});
  AppendRun("app", 3);
  clock_.Advance(1min - 1ns);
  EXPECT_EQ(Pass().SealedSegments, 0);
  clock_.Advance(1ns);
  EXPECT_EQ(Pass().SealedSegments, 1);
}

TEST_F(RecordsSeal, OnTimeAndLateHeadsSealApart) {
  Reopen({.SealAge = 1min});
  AppendRun("app", 3);
  AppendRun("app", 2, 10, -1min);  // late: a minute behind the newest waiting record
  // The late records go to a head of their own, so head_state has two rows for one stream.
  EXPECT_EQ(Count("select count(*) from head_state"), 2);
  clock_.Advance(1min);
  Maintained m = Pass();
  EXPECT_EQ(m.SealedSegments, 2);
  EXPECT_EQ(Count("select count(*) from segments"), 2);
  // After the seal, the stream's next records are all on time again.
  AppendRun("app", 1, 20, -2min);
  // The single remaining row's late flag is 0, because after the seal nothing waits for these
  // records to be late against.
  EXPECT_EQ(Count("select late from heads"), 0);
}

TEST_F(RecordsSeal, ADamagedRowIsNotedOnceAndPassedOver) {
  auto capture = std::make_shared<CaptureLogHandler>();
  Reopen({.SealAge = 1min}, {.Logger = Logger(capture)});
  auto a = AppendRun("app", 2);
  AppendRun("app", 2, 2);
  auto c = AppendRun("app", 2, 4);
  // Row 2 holds the second run; an overwritten body fails to decode, so only rows 1 and 3 (records
  // r0, r1, r4, r5) are sealed.
  Exec("update heads set body = x'01' where id = 2");
  clock_.Advance(1min);
  Maintained m = Pass();
  EXPECT_EQ(m.Damages, 1);
  EXPECT_EQ(m.SealedSegments, 1);
  EXPECT_EQ(m.SealedRecords, 4);
  a.insert(a.end(), c.begin(), c.end());
  EXPECT_EQ(SegmentRecords(1), a);
  EXPECT_EQ(Count("select id from heads"), 2);  // the damaged row stays
  // The damaged row's two records stay counted with the row left in heads.
  EXPECT_EQ(Count("select count from head_state"), 2);
  EXPECT_EQ(Pass().Damages, 0);  // later passes skip it without counting
  EXPECT_EQ(engine_->Stats().Damaged, 1u);
  auto noted = capture->FindAll("a row no longer reads");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].Text("head_row"), "2");
  EXPECT_EQ(noted[0].Text("reason"), "corrupt data: records: head row version");
  auto damages = state().damaged.List();
  ASSERT_EQ(damages.size(), 1u);
  EXPECT_EQ(damages[0].Stream, "app");
  EXPECT_EQ(damages[0].HeadRow, 2);
}

TEST_F(RecordsSeal, AFailedPublishKeepsTheChunkAndReportsWhatWasDone) {
  Reopen({.SealAge = 1min});
  AppendRun("a", 2);
  AppendRun("b", 2);
  clock_.Advance(1min);
  // The trigger aborts inserts into segments for stream id 2, the second stream appended ("b"), so
  // stream a publishes first and b fails.
  Exec("create trigger refuse before insert on segments when new.stream = 2 begin select raise(abort, 'refused'); end");
  Maintained m;
  Error err = engine_->Maintain(ctx_, m);
  // rfind from position 0 checks that the error text starts with this prefix.
  EXPECT_EQ(err.Text().rfind("records: publish a segment of b: ", 0), 0u) << err.Text();
  EXPECT_EQ(m.SealedSegments, 1);
  EXPECT_EQ(Count("select sum(count) from heads where stream = 2"), 2);
  EXPECT_EQ(Count("select count(*) from blocks where stream = 2"), 0);
}

// A chunk's rows are removed as one range of its head: the rows of other
// heads (another stream, the same stream's late head) whose ids lie inside
// the range stay.
TEST_F(RecordsSeal, RemovingAChunkLeavesOtherHeadsRowsInItsRange) {
  // With an hour of SealAge and no clock move, only the full on-time head of app can seal. Each
  // loop step interleaves ids of app's on-time rows with rows of other and app's late head.
  Reopen({.SealAge = 1h});
  std::vector<std::string> want;
  for (int i = 0; i < 16; ++i) {
    auto part = AppendRun("app", 1024, i * 1024);
    want.insert(want.end(), part.begin(), part.end());
    AppendRun("other", 1, i);
    AppendRun("app", 1, 100000 + i, -1min);  // late: a minute behind app's newest
  }
  EXPECT_EQ(Count("select count(*) from heads where late = 1"), 16);
  Maintained m = Pass();
  EXPECT_EQ(m.SealedSegments, 1);
  EXPECT_EQ(SegmentRecords(1), want);
  EXPECT_EQ(Count("select count(*) from heads where stream = 1 and late = 0"), 0);
  EXPECT_EQ(Count("select count(*) from heads where stream = 1 and late = 1"), 16);
  EXPECT_EQ(Count("select count(*) from heads where stream = 2"), 16);
  // 16 late app rows plus 16 rows of other, one record each.
  EXPECT_EQ(Count("select sum(count) from head_state"), 32);
}

TEST_F(RecordsSeal, BlockIdsOnlyGrow) {
  Reopen({.SealAge = 1min});
  AppendRun("app", 3);
  clock_.Advance(1min);
  Pass();
  EXPECT_EQ(Count("select id from blocks"), 1);
  // Deleting every block row does not reset the ids: the next block gets 2, not 1.
  Exec("delete from blocks");
  AppendRun("app", 3, 3);
  clock_.Advance(1min);
  Pass();
  EXPECT_EQ(Count("select id from blocks"), 2);
}

TEST(RecordsSpans, SpanOfABlock) {
  struct Case {
    std::int64_t first, last, span;
  } cases[] = {{5, 5, 0}, {5, 6, 1}, {0, std::int64_t{1} << 40, 41}, {INT64_MIN, INT64_MAX, 63}};
  for (const Case& c : cases) EXPECT_EQ(detail::SpanOf(c.first, c.last), c.span) << c.first << " " << c.last;
}

TEST_F(RecordsSeal, SpansAreNotedAndLoadedAtOpen) {
  Reopen({.SealAge = 1min});
  AppendRun("app", 3);
  clock_.Advance(1min);
  Pass();
  const std::uint64_t mask = state().spans.load();
  // One block spanning times 0 to 2 ns past the clock sets bit SpanOf(0, 2), which is 2.
  EXPECT_EQ(mask, std::uint64_t{1} << detail::SpanOf(0, 2));
  Reopen({.SealAge = 1min});
  // Reopening rebuilds the mask from what the seal stored.
  EXPECT_EQ(state().spans.load(), mask);
}

}  // namespace
}  // namespace quernhold::records
