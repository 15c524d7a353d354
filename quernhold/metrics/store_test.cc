// The engine's settings, reservations, opening, closing and snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "quernhold/metrics/metrics_test_util.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;

// An all-zero Options normalizes to these defaults; Lateness alone stays zero.
TEST(OptionsTest, ZeroMeansTheDefaults) {
  auto o = normalizeOptions({});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Retention, 30 * 24h);
  EXPECT_EQ(o->Lateness, 0ms);
  EXPECT_EQ(o->ClockSkew, 10min);
  EXPECT_EQ(o->MaxBlockSpan, 24h);
  EXPECT_EQ(o->MaxSeries, 100'000);
  EXPECT_EQ(o->MaxHeadSamples, 4'096);
  EXPECT_EQ(o->MaxHeadBytes, 262'144);
  EXPECT_EQ(o->MaxBatchSamples, 10'000);
  EXPECT_EQ(o->MaxBatchBytes, 4'194'304);
  EXPECT_EQ(o->MaintenanceSeries, 64);
  EXPECT_EQ(o->MaxReaders, 2);
  EXPECT_EQ(o->MaxConcurrentReads, 2);
  EXPECT_EQ(o->MaxConcurrentIngest, 1);
  EXPECT_EQ(o->SnapshotTimeout, 5s);
  EXPECT_EQ(o->MaintenanceInterval, 1min);
  EXPECT_EQ(o->Flush, 15s);
  EXPECT_EQ(o->Limits, (Limits{1'000, 4'096, 16'777'216, 1'048'576, 100'000}));
}

TEST(OptionsTest, Bounds) {
  struct Case {
    const char* name;
    Options o;
    const char* err;  // empty: accepted
  };
  const Duration ms15 = 1500us;
  // Whole milliseconds are required for block span, retention and clock skew but not the snapshot
  // timeout; concurrency stops at 65,536, head bytes at 16 MiB and head samples below 1,048,577.
  const Case cases[] = {
      {"block span of 1.5 ms", {.MaxBlockSpan = ms15}, "invalid metrics request: block span"},
      {"block span below 1 ms", {.MaxBlockSpan = 999us}, "invalid metrics request: block span"},
      {"retention of 1.5 ms", {.Retention = ms15}, "invalid metrics request: durations"},
      {"negative retention", {.Retention = -1ms}, "invalid metrics request: durations"},
      {"negative lateness", {.Lateness = -1ms}, "invalid metrics request: durations"},
      {"clock skew of 1.5 ms", {.ClockSkew = ms15}, "invalid metrics request: durations"},
      {"negative flush", {.Flush = -1s}, "invalid metrics request: durations"},
      {"snapshot timeout of 1.5 ms", {.SnapshotTimeout = ms15}, ""},
      {"negative series", {.MaxSeries = -1}, "invalid metrics request: negative capacity"},
      {"negative readers", {.MaxReaders = -1}, "invalid metrics request: negative capacity"},
      {"65,536 reads", {.MaxConcurrentReads = 65'536}, ""},
      {"65,537 reads", {.MaxConcurrentReads = 65'537}, "invalid metrics request: concurrent work capacity"},
      {"-1 reads", {.MaxConcurrentReads = -1}, "invalid metrics request: concurrent work capacity"},
      {"65,537 ingests", {.MaxConcurrentIngest = 65'537}, "invalid metrics request: concurrent work capacity"},
      {"16 MiB head", {.MaxHeadBytes = 16'777'216}, ""},
      {"16 MiB + 1 head", {.MaxHeadBytes = 16'777'217}, "invalid metrics request: mutable head capacity"},
      {"negative head bytes", {.MaxHeadBytes = -1}, "invalid metrics request: mutable head capacity"},
      {"1,048,577 head samples", {.MaxHeadSamples = 1'048'577}, "invalid metrics request: mutable head capacity"},
      {"largest series limit", {.Limits = {.Series = INT64_MAX}}, "invalid metrics request: query capacity"},
      {"negative output limit", {.Limits = {.OutputSamples = -1}}, "invalid metrics request: query capacity"},
  };
  for (const Case& c : cases) {
    auto o = normalizeOptions(c.o);
    // An empty expected text marks a case that must be accepted.
    if (*c.err == '\0') {
      EXPECT_TRUE(o) << c.name << ": " << o.error().Text();
      continue;
    }
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error().Text(), c.err) << c.name;
    EXPECT_TRUE(Is(o.error(), ErrInvalidRequest)) << c.name;
  }
  // Setting MaxReaders to 8 also raises MaxConcurrentReads from its default of 2 to 8.
  auto readers = normalizeOptions({.MaxReaders = 8});
  ASSERT_TRUE(readers);
  EXPECT_EQ(readers->MaxConcurrentReads, 8);
}

TEST(OptionsTest, NarrowedLimits) {
  const Limits store = normalizeOptions({})->Limits;
  // A call's limits can only tighten the store's: 10 series narrows, 5,000 stays at the store's
  // 1,000, and a negative limit is refused.
  auto narrow = narrowLimits({.Series = 10}, store);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(*narrow, (Limits{10, 4'096, 16'777'216, 1'048'576, 100'000}));
  narrow = narrowLimits({.Series = 5'000}, store);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->Series, 1'000);
  narrow = narrowLimits({.Blocks = -1}, store);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().Text(), "invalid metrics request: negative query limit");
}

TEST(OptionsTest, Reservations) {
  const Options o = *normalizeOptions({});
  // Fixed byte counts for the default limits and a three-sample batch, so any change to the
  // formulas shows here.
  EXPECT_EQ(readReservation(o.Limits), 35'410'432);
  EXPECT_EQ(aggregateReservation(o.Limits), 43'858'432);
  EXPECT_EQ(maintenanceReservation(o), 2'621'440);
  const Batch batch{{"cpu", "", {{"host", "a"}}}, {{1, 1}, {2, 2}, {3, 3}}};
  EXPECT_EQ(ingestReservation(std::span(&batch, 1), o), 1'048'960);

  const std::int64_t zero[] = {0, 0};
  EXPECT_EQ(reservation(zero), 1);
  // INT64_MAX plus 1 overflows, so the reservation is refused as a resource limit rather than
  // wrapping.
  const std::int64_t past[] = {INT64_MAX, 1};
  auto over = reservation(past);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "metrics resource limit: shared work reservation overflow");
  EXPECT_TRUE(Is(over.error(), ErrResourceLimit));
  // A product past INT64_MAX or a negative count makes reservedMultiple false.
  EXPECT_FALSE(reservedMultiple(INT64_MAX / 2 + 1, 2));
  EXPECT_FALSE(reservedMultiple(-1, 2));
}

TEST(SeriesTest, TextForms) {
  // Labels come out in byte order of their names, so zone follows host whatever the input order.
  EXPECT_EQ((Series{"cpu", "gauge", {{"zone", "b"}, {"host", "a"}}}.String()), "cpu{host=\"a\",zone=\"b\"}");
  EXPECT_EQ((Series{"cpu", "gauge", {}}.String()), "cpu");
  EXPECT_EQ(formatSeries("m", {{"v", "q\"\\\a\x7f\xff\u00e9\u200b"}}), "m{v=\"q\\\"\\\\\\a\\x7f\\xff\u00e9\\u200b\"}");
  const Error cause = Error::New("C");
  Error err = SeriesError{"cpu", {{"host", "a"}}, cause}.Wrap();
  EXPECT_EQ(err.Text(), "series cpu{host=\"a\"}: C");
  EXPECT_TRUE(Is(err, cause));
  ASSERT_NE(As<SeriesError>(err), nullptr);
  EXPECT_EQ(As<SeriesError>(err)->Name, "cpu");
  EXPECT_EQ((SeriesError{"cpu", {}, cause}.Wrap().Text()), "series cpu: C");
}

class StoreTest : public MetricsFixture {};

// A fresh store has no series and next payload id 1; a second Close returns no error like the
// first.
TEST_F(StoreTest, OpensWithItsSchemaAndClosesOnce) {
  EXPECT_EQ(Count("pragma application_id"), 0x514D4554);
  EXPECT_EQ(Count("select series_count from store_state"), 0);
  EXPECT_EQ(Count("select next_payload_id from store_state"), 1);
  EXPECT_FALSE(engine_->Close(ctx_));
  EXPECT_FALSE(engine_->Close(ctx_));
  // The name stays claimed while the store is open.
  auto again = Open(ctx_, *store_, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrInUse));
}

TEST_F(StoreTest, BadOptionsClaimNothing) {
  CloseAll();
  OpenStoreWith({});
  // Options are checked before the name is claimed, so the refused Open leaves the next Open free
  // to succeed.
  auto bad = Open(ctx_, *store_, {.Retention = -1s});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid metrics request: durations");
  auto good = Open(ctx_, *store_, {});
  ASSERT_TRUE(good) << good.error().Text();
  engine_ = *good;
}

TEST_F(StoreTest, ClosedEngineRefusesWithItsSentinel) {
  ASSERT_FALSE(engine_->Close(ctx_));
  Error err = engine_->Ingest(ctx_, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, errMetricsClosed));
  // errMetricsClosed also matches the shared ErrStoreClosed, and Maintain leaves the counts at
  // zero.
  EXPECT_TRUE(Is(err, ErrStoreClosed));
  Maintained counts;
  EXPECT_TRUE(Is(engine_->Maintain(ctx_, counts), errMetricsClosed));
  EXPECT_EQ(counts, Maintained{});
  auto dropped = engine_->DropSeries(ctx_, "cpu", {});
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(Is(dropped.error(), errMetricsClosed));
}

TEST_F(StoreTest, SnapshotCopiesTheFile) {
  const std::string dir = dir_.Join("snap");
  // The snapshot writes the engine's single file, metrics.db, into the given directory.
  auto files = engine_->Snapshot(ctx_, dir);
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Name, "metrics.db");
  EXPECT_EQ((*files)[0].Engine, "metrics");
  EXPECT_EQ((*files)[0].Schema, 1);
  EXPECT_TRUE(std::filesystem::exists(dir + "/metrics.db"));
}

}  // namespace
}  // namespace quernhold::metrics
