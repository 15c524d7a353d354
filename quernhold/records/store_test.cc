/*
 * Tests for the records engine's option handling and store lifecycle. They cover option defaults
 * and refusals, query budget narrowing, the single claim on records.db, the file's schema and
 * application id, the shape of Report, refusal of calls after Close, Close under an ended context,
 * and Snapshot. RecordsFixture supplies an open engine_ with ctx_, clock_ and helpers such as Add,
 * AppendBatch, Count and state().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "quernhold/records/engine_test_util.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using testing::RecordsFixture;

TEST(RecordsOptions, DefaultsAndRefusals) {
  auto o = detail::NormalizeOptions({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Retention, std::chrono::hours(24 * 14));
  EXPECT_EQ(o->ClockSkew, 10min);
  EXPECT_EQ(o->SealAge, 1h);
  EXPECT_EQ(o->Buffer, 1024);
  EXPECT_EQ(o->Flush, 1s);
  // Budget fields are Blocks, Bytes, Decoded, in that order. Setting only Bytes keeps 5 and fills
  // the other two with their defaults.
  EXPECT_EQ(o->Budget, (Budget{1024, 16777216, 1048576}));
  auto bytes_only = detail::NormalizeOptions({.Budget = {.Bytes = 5}});
  ASSERT_TRUE(bytes_only);
  EXPECT_EQ(bytes_only->Budget, (Budget{1024, 5, 1048576}));

  struct Case {
    Options opts;
    const char* text;
  } cases[] = {
      {{.Flush = -1ns}, "invalid request: records options may not be negative"},
      {{.Buffer = -1}, "invalid request: records options may not be negative"},
      {{.Budget = {.Decoded = -1}}, "invalid request: records budget may not be negative"},
  };
  for (const Case& c : cases) {
    auto r = detail::NormalizeOptions(c.opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidRequest));
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

// A zero field in the query keeps the store's value, so {10,0,0} becomes {10,16777216,1048576}. A
// field above the store's (2000 > 1024) or a negative one is refused with the same text.
TEST(RecordsOptions, NarrowOnlyNarrows) {
  const Budget store{1024, 16777216, 1048576};
  auto narrowed = detail::Narrow(store, {10, 0, 0});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(*narrowed, (Budget{10, 16777216, 1048576}));
  for (Budget bad : {Budget{2000, 0, 0}, Budget{0, -1, 0}}) {
    auto r = detail::Narrow(store, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "invalid request: a query budget may only narrow the store's {Blocks:1024 Bytes:16777216 Decoded:1048576}");
  }
}

class RecordsStore : public RecordsFixture {};

// The refused Open must fail before claiming the file, so the next Open succeeds. A third Open
// finds records.db already claimed and gets ErrInUse. The good store is kept in engine_.
TEST_F(RecordsStore, RefusedOptionsClaimNothing) {
  CloseAll();
  OpenStoreWith({.Manual = true, .Clock = clock_.AsClock()});
  auto bad = Open(ctx_, *store_, {.Flush = -1ns});
  ASSERT_FALSE(bad);
  auto good = Open(ctx_, *store_, {});
  ASSERT_TRUE(good) << good.error().Text();
  auto second = Open(ctx_, *store_, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrInUse)) << second.error().Text();
  engine_ = *good;
}

TEST_F(RecordsStore, SchemaAndApplicationId) {
  EXPECT_EQ(Count("pragma application_id"), 0x51524543);
  EXPECT_EQ(Count("pragma page_size"), 1024);
  for (const char* table : {"streams", "heads", "head_state", "segments", "segment_keys", "blocks", "block_traces",
                            "block_filters"})
    EXPECT_EQ(Count(std::string("select count(*) from sqlite_schema where type = 'table' and name = '") + table + "'"),
              1)
        << table;
}

// Eleven counters precede the single gauge. Index 4 is dropped_write_total, the fifth counter in
// Report's list.
TEST_F(RecordsStore, ReportHasTwelveMeasuresLastAGauge) {
  auto m = engine_->Report();
  ASSERT_EQ(m.size(), 12u);
  EXPECT_EQ(m.front().Name, "appended_records_total");
  EXPECT_EQ(m[4].Name, "dropped_write_total");
  EXPECT_EQ(m.back().Name, "damaged_rows");
  EXPECT_FALSE(m.back().Counter);
  for (std::size_t i = 0; i + 1 < m.size(); ++i) {
    EXPECT_TRUE(m[i].Counter);
    EXPECT_EQ(m[i].Engine, "records");
  }
}

// The second Close goes through call_once without flushing again and still reports no error. Even
// an empty Append is refused once the store is closed.
TEST_F(RecordsStore, CallsAfterCloseAreRefused) {
  Add("app", "started");
  ASSERT_FALSE(AppendBatch());
  ASSERT_FALSE(engine_->Close(ctx_));
  EXPECT_FALSE(engine_->Close(ctx_));  // the same clean outcome, no flush again
  Error empty = engine_->Append(ctx_, {});
  EXPECT_TRUE(Is(empty, ErrStoreClosed));
  EXPECT_EQ(empty.Text(), "records: store is closed");
  EXPECT_TRUE(Is(engine_->Maintain(ctx_), ErrStoreClosed));
}

// The Call entered here is still inside when Close runs with the canceled context. Close therefore
// reports ErrCanceled and the file stays open. After the Call ends, Close with a live context
// closes it.
TEST_F(RecordsStore, CloseWhoseContextEndedKeepsTheFileOpen) {
  auto [ctx, cancel] = WithCancel(ctx_);
  auto& s = state();
  std::optional<internal::engine::Call> inside(std::in_place, *s.life);
  ASSERT_FALSE(inside->Enter(ctx_));
  cancel();
  Error err = engine_->Close(ctx);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_FALSE(s.life->closed());
  inside.reset();
  EXPECT_FALSE(engine_->Close(ctx_));
  EXPECT_TRUE(s.life->closed());
}

// One appended batch yields a single records.db snapshot whose heads table holds one row.
TEST_F(RecordsStore, SnapshotCopiesTheFile) {
  Add("app", "started");
  ASSERT_FALSE(AppendBatch());
  internal::testutil::TempDir dir;
  auto files = engine_->Snapshot(ctx_, dir.path());
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Name, "records.db");
  EXPECT_EQ((*files)[0].Engine, "records");
  EXPECT_EQ((*files)[0].Schema, 1);
  EXPECT_EQ(internal::testutil::CountIn(dir.Join("records.db"), "select count(*) from heads"), 1);
}

}  // namespace
}  // namespace quernhold::records
