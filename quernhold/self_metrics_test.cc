// The self metrics: the checks of measures, the flush and its loop.
#include "quernhold/self_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/store.h"

namespace quernhold {
namespace {

using internal::testutil::MustOpen;
using internal::testutil::TempDir;
using std::chrono::minutes;
using std::chrono::seconds;

// A background context and a fixed start time, shared by the tests.
const Context kBg;
const Time kT0 = Time::UnixMilli(internal::testutil::kStart);

// Test doubles of the metrics engine (the writer) and of a reporting engine.
class FakeWriter : public Engine, public SelfWriter, public Reporter {
 public:
  // Records how many writes came before Close, so a test can tell that the shutdown's final flush
  // ran first.
  Error Close(const Context&) override {
    closed_after_writes = writes.size();
    return {};
  }
  // Every call is kept, failing ones included, and fail is returned as the writer's result.
  Error WriteSelf(const Context&, const std::vector<Measure>& measures) override {
    writes.push_back(measures);
    return fail;
  }
  // The writer is also a Reporter, so its own measure is gathered in every flush it receives.
  std::vector<Measure> Report() override { return {{"metrics", "queries_total", 3, true}}; }
  std::vector<std::vector<Measure>> writes;
  std::size_t closed_after_writes = 0;
  Error fail;
};

class FakeReporter : public Engine, public Reporter {
 public:
  Error Close(const Context&) override { return {}; }
  std::vector<Measure> Report() override { return measures; }
  std::vector<Measure> measures;
};

TEST(SelfMetrics, FlushGathersStoreGaugesAndReports) {
  TempDir tmp;
  // Manual keeps the periodic loop from running, so every write here comes from an explicit flush
  // or from Close.
  auto store = MustOpen(tmp.path(), {.Manual = true, .Memory = 1000, .SelfMetrics = true});
  auto reporter = std::make_shared<FakeReporter>();
  reporter->measures = {{"records", "appended_records_total", 7, true}, {"records", "damaged_rows", 0, false}};
  ASSERT_TRUE(store->Attach(reporter).ok());
  EXPECT_TRUE(store->FlushSelfMetrics(kBg).ok()) << "no writer yet: nothing, no error";

  auto writer = std::make_shared<FakeWriter>();
  ASSERT_TRUE(store->Attach(writer).ok());
  // A store takes only one self-metrics writer; a second one is refused with ErrInUse.
  Error second = store->Attach(std::make_shared<FakeWriter>());
  EXPECT_TRUE(Is(second, ErrInUse));
  EXPECT_EQ(second.Text(), "already in use: self-metrics writer");

  // Holding 300 bytes of the 1000-byte budget sets both the used and the peak gauges to 300.
  auto held = store->Reserve(kBg, 300);
  ASSERT_TRUE(held);
  ASSERT_TRUE(store->FlushSelfMetrics(kBg).ok());
  ASSERT_EQ(writer->writes.size(), 1u);
  // The four store gauges come first, then each Reporter in the order it was attached: the
  // reporter, then the writer itself. The engines gauge counts both.
  const std::vector<Measure> want{
      {"store", "memory_used_bytes", 300, false},   {"store", "memory_peak_bytes", 300, false},
      {"store", "memory_capacity_bytes", 1000, false}, {"store", "engines", 2, false},
      {"records", "appended_records_total", 7, true}, {"records", "damaged_rows", 0, false},
      {"metrics", "queries_total", 3, true},
  };
  EXPECT_EQ(writer->writes[0], want);

  // The shutdown flushes once more, before it closes the writer; afterwards
  // a flush is refused.
  ASSERT_TRUE(store->Close(kBg).ok());
  // The flush inside Close is the second write, and the writer was closed only after it.
  EXPECT_EQ(writer->writes.size(), 2u);
  EXPECT_EQ(writer->closed_after_writes, 2u);
  // Once the store is closed, a flush that is not final is refused with ErrStoreClosed.
  EXPECT_TRUE(store->FlushSelfMetrics(kBg).SameAs(ErrStoreClosed));
}

TEST(SelfMetrics, OffOrWithoutBudget) {
  TempDir tmp;
  {
    auto off = MustOpen(tmp.Join("off"));
    auto writer = std::make_shared<FakeWriter>();
    ASSERT_TRUE(off->Attach(writer).ok());
    ASSERT_TRUE(off->Attach(std::make_shared<FakeWriter>()).ok()) << "without self metrics no writer is taken";
    // With self metrics off, the flush returns at once and nothing reaches the writer.
    EXPECT_TRUE(off->FlushSelfMetrics(kBg).ok());
    EXPECT_TRUE(writer->writes.empty());
  }
  auto store = MustOpen(tmp.Join("on"), {.Manual = true, .SelfMetrics = true});
  auto writer = std::make_shared<FakeWriter>();
  ASSERT_TRUE(store->Attach(writer).ok());
  ASSERT_TRUE(store->FlushSelfMetrics(kBg).ok());
  ASSERT_EQ(writer->writes.size(), 1u);
  // With no Memory option, the first three gauges, the memory ones, are all 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(writer->writes[0][i].Value, 0u) << writer->writes[0][i].Name;
}

TEST(SelfMetrics, BadMeasuresWriteNothing) {
  const std::string long_name(65, 'a');
  // 2^53 itself passes and 2^53 + 1 fails.
  const std::uint64_t exact = std::uint64_t{1} << 53;
  const struct {
    Measure bad;
    const Error* kind;  // null: passes
    const char* text;
  } cases[] = {
      {{"kv", "1st", 1}, &ErrInvalidRequest, "invalid request: self-metrics \"kv\"/\"1st\""},
      {{"kv", "Upper", 1}, &ErrInvalidRequest, "invalid request: self-metrics \"kv\"/\"Upper\""},
      {{"kv", long_name, 1}, &ErrInvalidRequest, nullptr},
      {{"", "x", 1}, &ErrInvalidRequest, nullptr},
      {{"kv", "caf\xc3\xa9", 1}, &ErrInvalidRequest, nullptr},
      {{"kv", "a-b", 1}, &ErrInvalidRequest, nullptr},
      {{"store", "engines", 1}, &ErrInvalidRequest, "invalid request: self-metrics \"store\"/\"engines\""},
      {{"kv", "x", exact + 1}, &ErrResourceLimit,
       "resource limit: self-metrics kv/x exceeds exact float64 integers"},
      {{"kv", "x", exact}, nullptr, nullptr},
      {{"kv_2", std::string(64, 'z'), 1}, nullptr, nullptr},
  };
  TempDir tmp;
  auto store = MustOpen(tmp.path(), {.Manual = true, .SelfMetrics = true});
  auto reporter = std::make_shared<FakeReporter>();
  auto writer = std::make_shared<FakeWriter>();
  ASSERT_TRUE(store->Attach(reporter).ok());
  ASSERT_TRUE(store->Attach(writer).ok());
  // Each case is the reporter's only measure. The checks run before WriteSelf, so a refused flush
  // must leave writes empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad.Engine + "/" + c.bad.Name);
    reporter->measures = {c.bad};
    writer->writes.clear();
    Error err = store->FlushSelfMetrics(kBg);
    // A null kind means the measure passes and exactly one write is expected; a null text means
    // only the error's kind is checked.
    if (!c.kind) {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(writer->writes.size(), 1u);
      continue;
    }
    EXPECT_TRUE(Is(err, *c.kind)) << err.Text();
    if (c.text) {
      EXPECT_EQ(err.Text(), c.text);
    }
    EXPECT_TRUE(writer->writes.empty());
  }
  // Twice the same pair from one engine.
  reporter->measures = {{"kv", "x", 1}, {"kv", "x", 2}};
  EXPECT_TRUE(Is(store->FlushSelfMetrics(kBg), ErrInvalidRequest));
  // 252 reported measures fit beside the four store gauges... but the
  // writer reports one of its own, so 251 is the most here.
  reporter->measures.clear();
  for (int i = 0; i < 251; ++i) reporter->measures.push_back({"kv", Sprintf("m%d", i), 1});
  writer->writes.clear();
  EXPECT_TRUE(store->FlushSelfMetrics(kBg).ok());
  EXPECT_EQ(writer->writes.at(0).size(), 256u);
  // m_last brings the total to 257, so this flush fails before anything is written.
  reporter->measures.push_back({"kv", "m_last", 1});
  Error over = store->FlushSelfMetrics(kBg);
  EXPECT_TRUE(Is(over, ErrResourceLimit));
  EXPECT_EQ(over.Text(), "resource limit: self-metrics measurements");
}

TEST(SelfMetrics, FailedFinalFlushIsLogged) {
  TempDir tmp;
  auto capture = std::make_shared<CaptureLogHandler>();
  auto store = MustOpen(tmp.path(), {.Logger = Logger(capture), .Manual = true, .SelfMetrics = true});
  auto writer = std::make_shared<FakeWriter>();
  // Every WriteSelf returns this error, including the one from the final flush inside Close.
  writer->fail = Error::New("disk full");
  ASSERT_TRUE(store->Attach(writer).ok());
  EXPECT_TRUE(store->Close(kBg).ok()) << "a failed final flush is logged, not returned";
  auto warn = capture->Find("background work failed");
  ASSERT_TRUE(warn);
  // The log entry names the engine, the work and the writer's error text.
  EXPECT_EQ(warn->Text("engine"), "metrics");
  EXPECT_EQ(warn->Text("work"), "self-metrics");
  EXPECT_EQ(warn->Text("error"), "disk full");
}

TEST(SelfMetrics, PeriodicJobRunsUnlessManual) {
  TempDir tmp;
  auto capture = std::make_shared<CaptureLogHandler>();
  // Without Manual the store runs a periodic flush loop. Closing right after attach leaves only
  // the final flush.
  auto store = MustOpen(tmp.path(), {.Logger = Logger(capture), .SelfMetrics = true});
  auto writer = std::make_shared<FakeWriter>();
  ASSERT_TRUE(store->Attach(writer).ok());
  ASSERT_TRUE(store->Close(kBg).ok());
  EXPECT_EQ(writer->writes.size(), 1u) << "the final flush; the 15 s loop had not ticked";
  EXPECT_EQ(capture->Count("background work failed"), 0u) << "the loop's end is no failure";
}

}  // namespace
}  // namespace quernhold
