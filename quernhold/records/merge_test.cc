/*
 * Tests how the records engine merges sealed segments and expires old rows. The first test calls
 * the pure picking functions directly. The RecordsMerge fixture drives the whole engine instead.
 * Its SealRun appends a batch, moves the clock one minute and runs Maintain, keeping the result in
 * last_ for the assertions that follow. The fixture tests then read the segments, blocks,
 * segment_keys and head tables with SQL to check what merging and retention left behind.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "quernhold/records/engine_test_util.h"
#include "quernhold/records/maintain.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using detail::Mergeable;
using testing::RecordsFixture;

TEST(RecordsMergePick, ClassesAndTimeChains) {
  // Builds a segment with the given id, time span and held count. Its fifth field is ten times
  // held and its last two are zero, so only the span and the class of held decide what PickMerge
  // does.
  auto seg = [](std::int64_t id, std::int64_t first, std::int64_t last, std::int64_t held) {
    return Mergeable{id, first, last, held, held * 10, 0, 0};
  };
  std::vector<std::int64_t> classes;
  for (std::int64_t held : {1, 3, 4, 15, 16, 63, 64, 1023, 1024, 4095}) classes.push_back(detail::SizeClass(held));
  // The expected classes put the boundaries at powers of four: 1–3 is class 1, 4–15 is class 2,
  // 16–63 is class 3, 64 starts class 4, and 1024 starts class 6.
  EXPECT_EQ(classes, (std::vector<std::int64_t>{1, 1, 2, 2, 3, 3, 4, 5, 6, 6}));

  auto ids = [](const std::vector<Mergeable>& m) {
    std::vector<std::int64_t> out;
    for (const auto& x : m) out.push_back(x.id);
    return out;
  };
  std::vector<Mergeable> three = {seg(1, 0, 9, 5), seg(2, 10, 19, 5), seg(3, 20, 29, 5)};
  // Three segments of one class that chain in time are not enough for PickMerge, so it returns
  // nothing.
  EXPECT_TRUE(detail::PickMerge(three).empty());
  auto four = three;
  four.push_back(seg(4, 30, 39, 6));
  // Held 6 falls in class 2 like held 5, and it starts after segment 3 ends, so the fourth segment
  // completes a chain of four.
  EXPECT_EQ(ids(detail::PickMerge(four)), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // Chained by time, not by id.
  std::vector<Mergeable> shuffled = {seg(1, 30, 39, 5), seg(2, 0, 9, 5), seg(3, 20, 29, 5), seg(4, 10, 19, 5)};
  // Sorted by first time, the ids run 2 (0), 4 (10), 3 (20), 1 (30), and that is the order
  // PickMerge returns.
  EXPECT_EQ(ids(detail::PickMerge(shuffled)), (std::vector<std::int64_t>{2, 4, 3, 1}));
  // The second begins before the first ends: only three chain.
  std::vector<Mergeable> overlap = {seg(1, 0, 15, 5), seg(2, 10, 19, 5), seg(3, 20, 29, 5), seg(4, 30, 39, 5)};
  // Segment 1 ends at 15, after segment 2 starts at 10, so the chain holds only segments 2, 3 and
  // 4.
  EXPECT_TRUE(detail::PickMerge(overlap).empty());
  // Held 3 and held 4 are of different classes.
  std::vector<Mergeable> mixed = {seg(1, 0, 9, 3), seg(2, 10, 19, 4), seg(3, 20, 29, 3), seg(4, 30, 39, 4)};
  // Each class here has only two members, so no class reaches four.
  EXPECT_TRUE(detail::PickMerge(mixed).empty());
  // A lower class that does not chain four leaves a higher one to merge.
  auto both = overlap;
  for (std::int64_t i = 0; i < 4; ++i) both.push_back(seg(10 + i, 100 + 10 * i, 109 + 10 * i, 100));
  // Held 100 is class 4, and these four segments chain from 100 to 139, so they are picked even
  // though the class-2 overlap set cannot merge.
  EXPECT_EQ(ids(detail::PickMerge(both)), (std::vector<std::int64_t>{10, 11, 12, 13}));
}

class RecordsMerge : public RecordsFixture {
 protected:
  // Segments are sealed once their records are a minute old and expired after ten minutes.
  void SetUp() override { Reopen({.Retention = 10min, .SealAge = 1min}); }
  // Appends n records of "app" and seals them in one pass, a minute later.
  std::vector<std::string> SealRun(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      // Each record in a run is offset i nanoseconds, so records within a run have distinct times
      // and keep their order.
      Record& r = Add("app", "r" + std::to_string(next_), std::chrono::nanoseconds(i));
      // Names are kept as name@unixnanos so that SegmentRecords can be compared against the exact
      // order records were appended in.
      names.push_back(std::string(r.Name) + "@" + std::to_string(UnixNanos(r.At)));
      ++next_;
    }
    EXPECT_FALSE(AppendBatch());
    // The one-minute advance makes the whole batch reach SealAge, so the Maintain below seals it
    // as a single segment.
    clock_.Advance(1min);
    // last_ is reset first so the assertions after SealRun see only this pass's counts.
    last_ = Maintained{};
    Error err = engine_->Maintain(ctx_, last_);
    EXPECT_FALSE(err) << err.Text();
    return names;
  }
  std::int64_t Col(std::int64_t id, const std::string& col) {
    return Count("select " + col + " from segments where id = " + std::to_string(id));
  }
  int next_ = 0;
  Maintained last_;
};

TEST_F(RecordsMerge, FourOfAClassMergeIntoTheLowestIdAndKeepPlaces) {
  std::vector<std::string> all;
  for (int n : {16, 20, 30}) {
    auto names = SealRun(n);
    all.insert(all.end(), names.begin(), names.end());
    // Held 16, 20 and 30 are all class 3, and three members are not yet four.
    EXPECT_EQ(last_.MergedSegments, 0);
  }
  auto names = SealRun(40);
  all.insert(all.end(), names.begin(), names.end());
  EXPECT_EQ(last_.MergedSegments, 3);
  // 106 is 16 + 20 + 30 + 40, so every member's records now live in segment 1.
  EXPECT_EQ(last_.MergedRecords, 106);
  EXPECT_EQ(engine_->Stats().Merged, 3u);
  EXPECT_EQ(Col(1, "held"), 106);
  // The count column of segment 1 stays at its own 16 records, while held grows to the merged
  // total.
  EXPECT_EQ(Col(1, "count"), 16);
  EXPECT_EQ(SegmentRecords(1), all);
  // These are the cumulative offsets of each member's records in segment 1: 0, 16, 16+20=36 and
  // 36+30=66.
  const std::int64_t starts[] = {0, 16, 36, 66};
  for (std::int64_t id = 2; id <= 4; ++id) {
    EXPECT_EQ(Col(id, "holder"), 1);
    EXPECT_EQ(Col(id, "start"), starts[id - 1]);
    EXPECT_EQ(Col(id, "held"), 0);
    EXPECT_EQ(Col(id, "first_block"), 0);
    EXPECT_EQ(Col(id, "last_block"), -1);
    EXPECT_EQ(Col(id, "length(body)"), 0);
    // Each member row is reduced to a placeholder: it points at holder 1, keeps its start, and has
    // no blocks, body or first_at.
    EXPECT_EQ(Count("select count(*) from segments where id = " + std::to_string(id) + " and first_at is null"), 1);
  }
  EXPECT_EQ(Count("select count(*) from blocks"), 1);
  EXPECT_EQ(Count("select count(*) from segment_keys where segment != 1"), 0);

  // Three more of the merged segment's class: the places of the target stay
  // with it, the new members become places after its records.
  for (int i = 0; i < 3; ++i) {
    // Segment 1, now holding 106 records, is class 4 like each run of 100. Only the third run
    // therefore makes four of that class.
    names = SealRun(100);
    all.insert(all.end(), names.begin(), names.end());
  }
  EXPECT_EQ(last_.MergedSegments, 3);
  EXPECT_EQ(Col(1, "held"), 406);
  EXPECT_EQ(SegmentRecords(1), all);
  for (std::int64_t id = 2; id <= 4; ++id) EXPECT_EQ(Col(id, "start"), starts[id - 1]);
  for (std::int64_t id = 5; id <= 7; ++id) {
    EXPECT_EQ(Col(id, "holder"), 1);
    // The new members follow segment 1's existing 106 records at 106, 206 and 306.
    EXPECT_EQ(Col(id, "start"), 106 + 100 * (id - 5));
  }
}

TEST_F(RecordsMerge, ADamagedMemberWritesNothing) {
  auto capture = std::make_shared<CaptureLogHandler>();
  Reopen({.Retention = 10min, .SealAge = 1min}, {.Logger = Logger(capture)});
  for (int n : {16, 20, 30}) SealRun(n);
  // Overwriting segment 2's block body with a single zero byte makes it unreadable, so that member
  // fails to decode during the merge.
  Exec("update blocks set body = x'00' where segment = 2");
  SealRun(40);
  EXPECT_EQ(last_.MergedSegments, 0);
  EXPECT_EQ(last_.Damages, 0);
  // All four segments stay unheld, so the failed merge changes no rows.
  EXPECT_EQ(Count("select count(*) from segments where holder is null"), 4);
  // The damage shows up once in the log and once in the damaged list, not in last_.Damages.
  EXPECT_EQ(capture->FindAll("a row no longer reads").size(), 1u);
  auto d = state().damaged.List();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Segment, 2);
}

TEST_F(RecordsMerge, RetentionExpiresAMergedSegmentWhole) {
  for (int n : {16, 20, 30, 40}) SealRun(n);
  ASSERT_EQ(Count("select count(*) from segments where holder = 1"), 3);
  // Ten minutes after the third run's records: older members are past the
  // cutoff, the merged segment's newest record is not.
  clock_.Advance(10min - 4min + 3min);
  Maintained m;
  ASSERT_FALSE(engine_->Maintain(ctx_, m));
  // The merged segment's newest record is still inside the cutoff, so none of the members expire
  // either.
  EXPECT_EQ(m.ExpiredSegments, 0);
  EXPECT_EQ(Count("select count(*) from segments"), 4);
  clock_.Advance(2min);
  ASSERT_FALSE(engine_->Maintain(ctx_, m));
  // The merged segment counts as a single expiry, and its member rows and all related rows go with
  // it.
  EXPECT_EQ(m.ExpiredSegments, 1);
  EXPECT_EQ(engine_->Stats().Expired, 1u);
  for (const char* t : {"segments", "blocks", "segment_keys", "block_filters", "block_traces"})
    EXPECT_EQ(Count(std::string("select count(*) from ") + t), 0) << t;
}

TEST_F(RecordsMerge, RetentionDeletesSixtyFourSegmentsATransaction) {
  // Creates 130 segments whose times are all zero, far past the ten-minute cutoff. Going by the
  // test's name, that is more than two transactions of 64.
  Exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 130) "
       "insert into segments (stream, first_at, last_at, count, start, held, input, first_block, last_block, body) "
       "select 1, 0, 0, 1, 0, 1, 1, i, i, x'' from n");
  Maintained m;
  ASSERT_FALSE(engine_->Maintain(ctx_, m));
  EXPECT_EQ(m.ExpiredSegments, 130);
  EXPECT_EQ(Count("select count(*) from segments"), 0);
}

TEST_F(RecordsMerge, ExpiringEveryRowOfAHeadDeletesItsState) {
  // With a one-hour SealAge nothing seals, so retention has to work on head rows directly.
  Reopen({.Retention = 10min, .SealAge = 1h});
  Add("app", "old");
  ASSERT_FALSE(AppendBatch());
  Add("app", "old too", 1s);
  ASSERT_FALSE(AppendBatch());
  Add("app", "kept", 5min);
  ASSERT_FALSE(AppendBatch());
  // The cutoff now lies two seconds after the first record, so the rows at 0 and 1s expire and the
  // row at 5min stays.
  clock_.Advance(10min + 2s);
  Maintained m;
  ASSERT_FALSE(engine_->Maintain(ctx_, m));
  EXPECT_EQ(m.ExpiredHeads, 2);
  EXPECT_EQ(Count("select count from head_state"), 1);
  clock_.Advance(5min);
  ASSERT_FALSE(engine_->Maintain(ctx_, m));
  EXPECT_EQ(m.ExpiredHeads, 1);
  EXPECT_EQ(Count("select count(*) from head_state"), 0);
  EXPECT_NE(state().waiting.NewestOf("app"), INT64_MIN);  // retention leaves the newest time
}

}  // namespace
}  // namespace quernhold::records

namespace quernhold::records {
namespace {

// More expired head rows than one retention transaction takes: they go in
// several, and the head's state follows each of them.
TEST_F(RecordsMerge, ExpiredHeadRowsGoInBoundedTransactions) {
  // Stream 7 gets 2500 expired head rows split evenly between late 0 and 1, at 1250 rows each.
  // Each late value's state therefore starts at count 2500 (1250×2) and input 125000 (1250×100). A
  // far-future row then adds count 3 and input 100 to late 0.
  Exec("insert into streams (id, name) values (7, 'old');"
       "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2500) "
       "insert into heads (stream, late, first_at, last_at, levels, count, input, size, written_at, body) "
       "select 7, i % 2, i, i, 1, 2, 100, 1, i, x'00' from n;"
       "insert into head_state values (7, 0, 2500, 125000, 2), (7, 1, 2500, 125000, 1);"
       "insert into heads (stream, late, first_at, last_at, levels, count, input, size, written_at, body) "
       "values (7, 0, 9e18, 9e18, 1, 3, 100, 1, 99999, x'00');"
       "update head_state set count = count + 3, input = input + 100 where stream = 7 and late = 0;");
  Maintained m;
  ASSERT_FALSE(engine_->Maintain(ctx_, m));
  EXPECT_EQ(m.ExpiredHeads, 2500);
  EXPECT_EQ(Count("select count(*) from heads"), 1);
  EXPECT_EQ(Count("select count(*) from head_state"), 1);
  // For late 0, 2503 − 2500 leaves 3 and 125100 − 125000 leaves 100.
  EXPECT_EQ(Count("select count from head_state where late = 0"), 3);
  EXPECT_EQ(Count("select input from head_state where late = 0"), 100);
  // since takes the written_at of the one row that remains.
  EXPECT_EQ(Count("select since from head_state where late = 0"), 99999);
}

}  // namespace
}  // namespace quernhold::records
