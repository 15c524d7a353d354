// The snapshot read of a Scan: candidates from covering indexes alone, the
// segments and blocks that keys and bloom filters pass over, the budget and
// its cut, and index rows that contradict what they index.
#include <gtest/gtest.h>

#include <chrono>

#include "quernhold/records/read.h"
#include "quernhold/records/read_test_util.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using testing::ReadFixture;
using V = std::vector<std::string>;

class RecordsFetch : public ReadFixture {
 protected:
  // Blocks and head rows the next Scan reads, with its page.
  std::pair<std::uint64_t, Page> Reading(const Query& q) {
    // ReadBlocks is a running counter on the engine, so its difference across one Scan counts the
    // blocks and head rows that Scan fetched.
    const std::uint64_t before = engine_->Stats().ReadBlocks;
    Page page = MustScan(q);
    return {engine_->Stats().ReadBlocks - before, std::move(page)};
  }
  // The damage a failing Scan reports.
  Damage DamageOfScan(const Query& q) {
    // A Scan that succeeds fails the test, and an empty Damage is returned so the caller's field
    // checks fail plainly.
    auto page = engine_->Scan(ctx_, q);
    EXPECT_FALSE(page);
    if (page) return {};
    // Null when the failure is not a DamageError, such as a plain read or budget error; the test
    // then fails and an empty Damage comes back.
    const DamageError* d = As<DamageError>(page.error());
    EXPECT_NE(d, nullptr) << page.error().Text();
    return d ? d->Damage : Damage{};
  }
  // Returns the detail column of SQLite's EXPLAIN QUERY PLAN for sql, one string per plan step.
  std::vector<std::string> Plan(std::string_view sql) {
    std::vector<std::string> out;
    Error err = state().file().View(ctx_, [&](internal::sqlite::Tx& tx) -> Error {
      // Every placeholder is bound to null because the plan depends only on the statement's shape,
      // while the argument count must still match the number of question marks.
      const std::vector<internal::sqlite::Arg> args(std::count(sql.begin(), sql.end(), '?'), nullptr);
      auto rows = tx.QueryContext(ctx_, "explain query plan " + std::string(sql), args);
      if (!rows) return rows.error();
      return internal::sqlite::EachRow(*rows, "plan", [&](internal::sqlite::Rows& r) -> Error {
        // EXPLAIN QUERY PLAN rows are id, parent, an unused column and detail; only detail is
        // kept.
        std::int64_t id = 0, parent = 0, unused = 0;
        std::string detail;
        if (Error e = r.Scan(id, parent, unused, detail)) return e;
        out.push_back(detail);
        return {};
      });
    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
};

// The keyset statements must seek their bound in a covering index: the first step names the index,
// and no step may be a SCAN that walks the index or table from its start.
TEST_F(RecordsFetch, CandidatesComeFromCoveringIndexesAlone) {
  struct Case {
    std::string_view sql;
    const char* index;
  } cases[] = {
      {detail::kHeadsOldest, "heads_by_first"},
      {detail::kHeadsNewest, "heads_by_time"},
      {detail::kBlocksOldest, "blocks_by_first"},
      {detail::kBlocksNewest, "blocks_by_time"},
  };
  for (const Case& c : cases) {
    const V plan = Plan(c.sql);
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan[0].find(std::string("USING COVERING INDEX ") + c.index), std::string::npos) << plan[0];
    for (const std::string& step : plan) EXPECT_EQ(step.find("SCAN"), std::string::npos) << c.index << ": " << step;
  }
  // Newest first in the time index's own order needs no sorting at all.
  for (std::string_view sql : {detail::kHeadsNewestByTime, detail::kBlocksNewestByTime}) {
    const V plan = Plan(sql);
    // A single step means there is no temporary b-tree for ORDER BY. Avoiding that sort is the
    // reason the by-time variants order by last_at alone.
    ASSERT_EQ(plan.size(), 1u) << sql;
    EXPECT_NE(plan[0].find("USING COVERING INDEX"), std::string::npos) << plan[0];
  }
  // The probes of keys and filters are point reads of primary keys.
  for (std::string_view sql : {"select count(*) from segment_keys where segment = ? and kind = ? and key = ?",
                               "select bloom from block_filters where block = ? and key = ?",
                               "select bloom from block_traces where block = ?"}) {
    // A single SEARCH step per probe keeps HasKey and Bloom as point lookups, whichever of the
    // short or long paths calls them.
    const V plan = Plan(sql);
    ASSERT_EQ(plan.size(), 1u) << sql;
    EXPECT_NE(plan[0].find("SEARCH"), std::string::npos) << plan[0];
  }
}

// a1 and a2 form one head row and b1 forms another. A budget of one block lets Peek list at most
// two candidates, so the second head row is only listed and becomes the cut.
TEST_F(RecordsFetch, OneBlockOfTheBudgetCutsAtTheNextCandidate) {
  Add("app", "a1", 1ns);
  Add("app", "a2", 2ns);
  ASSERT_FALSE(AppendBatch());
  Add("app", "b1", 10ns);
  ASSERT_FALSE(AppendBatch());
  // A zero span mask makes Lists build only the head-row list.
  ASSERT_EQ(state().spans.load(), 0u);  // no blocks: head rows only
  auto [read, page] = Reading({.Budget = {.Blocks = 1}});
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(Names(page.Records), (V{"a1", "a2"}));
  EXPECT_TRUE(page.More);
  // Oldest first, the edge is the first time of the candidate where the fetch stopped, so the next
  // page resumes at b1.
  EXPECT_EQ(page.Next.From, Time::UnixNano(At(10ns)));
  EXPECT_EQ(Names(MustScan(page.Next).Records), V{"b1"});
}

TEST_F(RecordsFetch, ABudgetTooSmallForTheFirstCandidateIsRefused) {
  Add("app", "a", 3ns);
  ASSERT_FALSE(AppendBatch());
  // The only head row is larger than ten bytes, so WithinBudget cuts with no sources fetched and
  // returns ErrResourceLimit instead of an empty page.
  auto page = engine_->Scan(ctx_, {.Budget = {.Bytes = 10}});
  ASSERT_FALSE(page);
  EXPECT_TRUE(Is(page.error(), ErrResourceLimit));
  // The unset limits print with the values the checked query gives them.
  EXPECT_EQ(page.error().Text(), "records: read: resource limit: records at " + Time::UnixNano(At(3ns)).String() +
                                     " need more than the budget {Blocks:1024 Bytes:10 Decoded:1048576} allows");
}

// Each case counts blocks fetched and records returned. A segment skipped by its keys or a block
// skipped by its filters is never fetched, while a fetched block whose rows all fail the filter
// yields zero records.
TEST_F(RecordsFetch, KeysAndBloomFiltersPassOverSegmentsAndBlocks) {
  // Segment 1: names x, trace ids, id-like values of "req"; segment 2:
  // name y, no trace, numbers under "n" (no filter), forty context keys.
  // Both: forty more attribute keys, w0 to w39, without filters.
  auto keyed = [](std::vector<std::pair<std::string, std::string>> fields, const std::string& key) {
    // Adds forty keys, key0 to key39, each with the value "1", so every record carries many keys
    // without filters.
    for (int i = 0; i < 40; ++i) fields.push_back({key + std::to_string(i), "1"});
    return fields;
  };
  // No record has this trace id; the records of segment 1 have ids whose first byte runs from 1 to
  // 20.
  const TraceID trace = {9, 9};
  for (int i = 0; i < 20; ++i) {
    Record& r = Add("a", "x", std::chrono::microseconds(i));
    r.TraceID = {static_cast<std::uint8_t>(i + 1)};
    r.Attrs = recs_.Fields(keyed({{"req", "\"req-" + std::to_string(i) + "\""}}, "w"));
  }
  for (int i = 0; i < 20; ++i) {
    Record& r = Add("b", "y", std::chrono::microseconds(i));
    r.Attrs = recs_.Fields(keyed({{"n", std::to_string(i % 3)}}, "w"));
    r.Context = recs_.Fields(keyed({}, "c"));
  }
  ASSERT_FALSE(AppendBatch());
  Seal();
  // One trace filter and one attribute filter exist, so the bloom cases below test only segment
  // 1's block.
  ASSERT_EQ(Count("select count(*) from block_traces"), 1);
  ASSERT_EQ(Count("select count(*) from block_filters"), 1);
  // A long list of names is looked up in a segment's own names; so are
  // more than 32 distinct keys, and a block's filters.
  auto listing = [](std::vector<std::string> names) {
    for (int i = 0; i < 40; ++i) names.push_back("m" + std::to_string(i));
    return names;
  };
  // Builds n fields key0 to key(n-1). With 31 plus one extra key the query asks 32 distinct keys,
  // the most still probed one by one; 33 or 41 keys take the single walk of the segment's keys.
  auto fields = [](std::vector<QueryField> fields, const std::string& key, int n = 40) {
    for (int i = 0; i < n; ++i) fields.push_back({key + std::to_string(i), "1"});
    return fields;
  };
  // The copies collapse into one distinct key, so a thousand repeats stay on the short probe path.
  auto repeated = [](QueryField f, int times) { return std::vector<QueryField>(times, f); };
  const QueryField req7{"req", "\"req-7\""}, req8{"req", "\"req-8\""}, req77{"req", "\"req-77\""};
  struct Case {
    const char* what;
    Query q;
    std::uint64_t blocks;
    std::size_t records;
  } cases[] = {
      {"a name only segment 1 has", {.Names = {"x"}}, 1, 20},
      {"a name no segment has", {.Names = {"z"}}, 0, 0},
      {"a long list with a name only segment 1 has", {.Names = listing({"x"})}, 1, 20},
      {"a long list with no name of a segment", {.Names = listing({"z"})}, 0, 0},
      {"an attribute key only segment 2 has", {.Attrs = {{"n", "1"}}}, 1, 7},
      {"a context key no segment has", {.Context = {{"c", "1"}}}, 0, 0},
      {"a trace id in the filter", {.TraceID = {1}}, 1, 1},
      {"a trace id the filter lacks", {.TraceID = trace}, 0, 0},
      {"a value the filter holds", {.Attrs = {{"req", "\"req-7\""}}}, 1, 1},
      {"a value the filter lacks", {.Attrs = {{"req", "\"req-77\""}}}, 0, 0},
      {"an attribute asked 1,000 times", {.Attrs = repeated({"n", "1"}, 1000)}, 1, 7},
      {"a context field asked 1,000 times", {.Context = repeated({"c0", "1"}, 1000)}, 1, 20},
      {"two values of one key", {.Attrs = {{"n", "1"}, {"n", "2"}}}, 1, 0},
      {"an attribute key of each segment", {.Attrs = {{"n", "1"}, req7}}, 0, 0},
      {"32 keys both segments have", {.Attrs = fields({}, "w", 32)}, 2, 40},
      {"33 keys both segments have", {.Attrs = fields({}, "w", 33)}, 2, 40},
      {"32 keys, one only segment 2 has", {.Attrs = fields({{"n", "1"}}, "w", 31)}, 1, 7},
      {"41 keys, one only segment 2 has", {.Attrs = fields({{"n", "1"}}, "w")}, 1, 7},
      {"41 keys, one no segment has", {.Attrs = fields({{"v", "1"}}, "w")}, 0, 0},
      {"40 context keys segment 2 has", {.Context = fields({}, "c")}, 1, 20},
      {"41 context keys, one it lacks", {.Context = fields({{"d", "1"}}, "c")}, 0, 0},
      {"a value the filter holds, asked 1,000 times", {.Attrs = repeated(req7, 1000)}, 1, 1},
      {"two values the filter holds", {.Attrs = {req7, req8}}, 1, 0},
      {"a value the filter holds and one it lacks", {.Attrs = {req7, req77, req7}}, 0, 0},
      {"a value the filter holds among 41 keys", {.Attrs = fields({req7}, "w")}, 1, 1},
      {"a value the filter lacks among 41 keys", {.Attrs = fields({req77}, "w")}, 0, 0},
  };
  for (const Case& c : cases) {
    auto [read, page] = Reading(c.q);
    // A fetched block with zero records (two values of one key) shows the keys let it through but
    // no row matched both.
    EXPECT_EQ(read, c.blocks) << c.what;
    EXPECT_EQ(page.Records.size(), c.records) << c.what;
  }
}

// A block spanning fifty minutes sits in a wide span. Lists widens that span's first and last
// bounds by the span's width, so a range lying wholly inside the block still lists it.
TEST_F(RecordsFetch, ABlockWideInTimeIsFoundByARangeInsideIt) {
  Add("app", "early", -50min);
  Add("app", "late", 0s);
  ASSERT_FALSE(AppendBatch());
  Seal();
  ASSERT_EQ(Count("select span from blocks"), detail::SpanOf(0, std::chrono::nanoseconds(50min).count()));
  // t0 is a minute before the earliest record, so the range from 20 to 30 minutes after t0 falls
  // between the two records.
  const Time t0 = clock_.Now().Add(-51min);
  auto [read, page] = Reading({.From = t0.Add(20min), .To = t0.Add(30min)});
  EXPECT_EQ(read, 1u);  // a candidate, though no record of it lies in the range
  EXPECT_TRUE(page.Records.empty());
  EXPECT_EQ(Names(MustScan({.From = t0.Add(50min)}).Records), V{"late"});
  EXPECT_EQ(Names(MustScan({.To = t0.Add(1ns)}).Records), V{"early"});
}

// Two sealed blocks of 1000 records each. With no row filter, Enough spreads the first block's
// records evenly over its time span, finds ten fall before the next block's edge, and stops there.
TEST_F(RecordsFetch, WithoutRowFiltersAFullBlockEndsTheFetch) {
  for (int i = 0; i < 1000; ++i) Add("app", "r" + std::to_string(i), std::chrono::microseconds(i));
  ASSERT_FALSE(AppendBatch());
  Seal();
  for (int i = 0; i < 1000; ++i) Add("app", "s" + std::to_string(i), std::chrono::microseconds(i));
  ASSERT_FALSE(AppendBatch());
  Seal();
  ASSERT_EQ(Count("select count(*) from blocks"), 2);
  auto [read, page] = Reading({.Limit = 10});
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(page.Records.size(), 10u);
  EXPECT_TRUE(page.More);
  auto [newest_read, newest] = Reading({.Newest = true, .Limit = 10});
  EXPECT_EQ(newest_read, 1u);
  EXPECT_EQ(newest.Records[0].Name, "s999");
  // A row filter reads on: the estimate does not hold for it.
  auto [filtered, unused] = Reading({.Search = "r", .Limit = 10});
  EXPECT_EQ(filtered, 2u);
}

// Exercises Peek's newest-first path. A page that ends inside a run of one last time leaves the
// run whole to the next page, and a page holding only that run is read again in candidate order.
TEST_F(RecordsFetch, ManySourcesEndingAtOneInstantListWhole) {
  // Forty head rows and forty blocks end at one instant (the clock moved a
  // minute between them), among others: the
  // newest-first lists page through that run whatever its length.
  V want;
  auto append = [&](const std::string& stream, const std::string& name, Duration d) {
    Add(stream, name, d);
    ASSERT_FALSE(AppendBatch());
    want.push_back(name);
  };
  for (int i = 0; i < 40; ++i) append("s" + std::to_string(i), "sealed" + std::to_string(i), 30s);
  Seal();
  ASSERT_EQ(Count("select count(distinct last_at) from blocks"), 1);
  for (int i = 0; i < 10; ++i) append("a", "before" + std::to_string(i), std::chrono::seconds(i) - 50s);
  for (int i = 0; i < 40; ++i) append("h" + std::to_string(i), "head" + std::to_string(i), -30s);
  for (int i = 0; i < 10; ++i) append("b", "after" + std::to_string(i), std::chrono::seconds(i) - 20s);
  ASSERT_EQ(Count("select count(*) from heads"), 60);
  // Limit 81 ends pages inside the runs, and 1000 reads everything at once; both orders must
  // return each record exactly once.
  for (bool newest : {true, false})
    for (std::int64_t limit : {81, 1000}) {
      V got = ScanAll({.Newest = newest, .Limit = limit});
      V sorted_got = got, sorted_want = want;
      std::sort(sorted_got.begin(), sorted_got.end());
      std::sort(sorted_want.begin(), sorted_want.end());
      EXPECT_EQ(sorted_got, sorted_want) << newest << " " << limit;
      // One instant: sealed rank before waiting ones, higher ids later.
      if (limit == 1000) {
        // Ties at one last time are ordered by id, ascending oldest first and descending newest
        // first, so the forty head rows appear as one unbroken run.
        auto at = std::find(got.begin(), got.end(), newest ? "head39" : "head0");
        ASSERT_NE(at, got.end());
        for (int i = 0; i < 40; ++i) EXPECT_EQ(at[i], "head" + std::to_string(newest ? 39 - i : i));
      }
    }
}

// Each case damages one indexed column, expects the matching Damage from an unfiltered Scan, then
// mends it so the next case starts from a sound store.
TEST_F(RecordsFetch, IndexRowsThatContradictTheirBodiesAreDamage) {
  Add("app", "a", 1ns);
  Add("app", "b", 2ns);
  ASSERT_FALSE(AppendBatch());
  Seal();
  Add("app", "c", 3ns);
  ASSERT_FALSE(AppendBatch());
  // The sealed block's first record time, which block cases must report as Damage.From.
  const Time first = Time::UnixNano(At(-1min + 1ns));
  struct Case {
    const char* damage;  // the statement that damages, and the one that mends
    const char* mend;
    std::int64_t segment, head_row;
    std::string reason;
  } cases[] = {
      {"update heads set count = 0", "update heads set count = 1", 0, 2, "indexed count, size or time"},
      {"update blocks set count = 1025", "update blocks set count = 2", 1, 0, "indexed count, size or time"},
      {"update blocks set size = 4194305", "update blocks set size = length(body)", 1, 0,
       "indexed count, size or time"},
      {"update blocks set size = size + 1", "update blocks set size = length(body)", 1, 0,
       "block body size differs from index"},
      {"update heads set size = size - 1", "update heads set size = length(body)", 0, 2,
       "head body size differs from index"},
      {"update heads set count = 2", "update heads set count = 1", 0, 2, "head index differs from body"},
      {"update blocks set first_at = first_at - 1", "update blocks set first_at = first_at + 1", 1, 0,
       "block 1: corrupt data: records: block index differs from body"},
      {"update segments set id = 5", "update segments set id = 1", 1, 0, "block 1 names segment 1, which is gone"},
  };
  for (const Case& c : cases) {
    Exec(c.damage);
    const Damage d = DamageOfScan({});
    EXPECT_EQ(d.Stream, "app") << c.damage;
    EXPECT_EQ(d.Segment, c.segment) << c.damage;
    EXPECT_EQ(d.HeadRow, c.head_row) << c.damage;
    // Damage found by the block decoder already carries its "block 1: " and corrupt-data prefixes;
    // the other reasons get the prefix added here.
    const std::string reason = c.reason.rfind("block 1: ", 0) == 0 ? c.reason : "corrupt data: records: " + c.reason;
    EXPECT_EQ(d.Reason, reason) << c.damage;
    // Head-row cases are checked by To, which is c's time, and block cases by From.
    EXPECT_EQ(c.segment == 0 ? d.To : d.From, c.segment == 0 ? Time::UnixNano(At(3ns)) : first) << c.damage;
    Exec(c.mend);
    ASSERT_TRUE(engine_->Scan(ctx_, {})) << c.damage;
  }
}

// A head row is decoded and held against its index row whatever the query
// asks: a filter that finds nothing in its bytes does not pass its damage.
TEST_F(RecordsFetch, AHeadRowIsJudgedWhateverTheQueryAsks) {
  const TraceID trace = {7, 7};
  // Add returns the stored record, so the trace id is set in place before the batch is appended.
  Add("app", "a", 1ns).TraceID = trace;
  Add("app", "b", 2ns);
  ASSERT_FALSE(AppendBatch());
  const TraceID absent = {8, 8};
  // An empty query, a matching trace, an absent trace and an absent name: the damage must be
  // reported even by the queries that find nothing.
  const Query queries[] = {{}, {.TraceID = trace}, {.TraceID = absent}, {.Names = {"zz"}}};
  const char* damages[][2] = {
      {"update heads set count = 3", "update heads set count = 2"},
      {"update heads set first_at = first_at - 1", "update heads set first_at = first_at + 1"},
      {"update heads set last_at = last_at + 1", "update heads set last_at = last_at - 1"},
  };
  // Each damage changes the count, first time or last time of head row 1, and each is undone
  // before the next.
  for (const auto& [damage, mend] : damages) {
    Exec(damage);
    for (std::size_t i = 0; i < std::size(queries); ++i) {
      const Damage d = DamageOfScan(queries[i]);
      EXPECT_EQ(d.HeadRow, 1) << damage << ", query " << i;
      EXPECT_EQ(d.Reason, "corrupt data: records: head index differs from body") << damage << ", query " << i;
    }
    Exec(mend);
    // Once mended, every query succeeds again, so the failure came only from the damaged column.
    for (const Query& q : queries) ASSERT_TRUE(engine_->Scan(ctx_, q)) << mend;
  }
}

}  // namespace
}  // namespace quernhold::records
