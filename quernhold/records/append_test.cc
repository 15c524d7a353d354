/*
 * Tests the append path both through the fixture and by calling RouteToHeads directly. They cover
 * one transaction per batch, inclusive window ends, and refusal of a whole batch with the failing
 * record's index. They also cover each record limit, the batch weight limit, late routing, cuts
 * into blocks, trace filling, rollback of a failed write, and waiting times after reopening.
 * Fixture tests queue records with Add, send them with AppendBatch and read the database with
 * Count.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "quernhold/records/engine_test_util.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using testing::OwnedRecords;
using testing::RecordsFixture;

class RecordsAppend : public RecordsFixture {};

TEST_F(RecordsAppend, OneTransactionForEveryStreamOfABatch) {
  Add("web", "a");
  Add("db", "b");
  Add("web", "c");
  Add("jobs", "d");
  ASSERT_FALSE(AppendBatch());
  // Four records over three streams give one stream row and one head row per stream, with
  // head_state summing all four counts.
  EXPECT_EQ(Count("select count(*) from streams"), 3);
  EXPECT_EQ(Count("select count(*) from heads"), 3);
  EXPECT_EQ(Count("select sum(count) from head_state"), 4);
  // Head rows in the order of each stream's first record.
  // Streams get ids in the order of their first record; head rows too.
  EXPECT_EQ(Count("select cast(group_concat(stream, '') as integer) from (select stream from heads order by id)"), 123);
  EXPECT_EQ(engine_->Stats().Appended, 4u);
  EXPECT_TRUE(state().streams.Id("web"));
}

TEST_F(RecordsAppend, TheWindowsEndsAreIncluded) {
  // These must equal the retention and clock skew the fixture's store runs with, since the cases
  // sit exactly at the window's ends.
  const Duration retention = 14 * 24h, skew = 10min;
  struct Case {
    Duration at;
    const Error* want;
  } cases[] = {{-retention, nullptr}, {-retention - 1ns, &ErrTooOld}, {skew, nullptr}, {skew + 1ns, &ErrTooNew}};
  for (const Case& c : cases) {
    Add("app", "edge", c.at);
    Error err = AppendBatch();
    if (c.want) {
      EXPECT_TRUE(Is(err, *c.want)) << err.Text();
      ASSERT_NE(As<RecordError>(err), nullptr);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
  // Only the two cases inside the window stored a record.
  EXPECT_EQ(Count("select sum(count) from heads"), 2);
}

TEST_F(RecordsAppend, ABadRecordRefusesTheWholeBatch) {
  Add("app", "a");
  Add("app", "b");
  // The third record has an empty name, so the error names index 2, and the first two records are
  // not stored either.
  Add("app", "c").Name = "";
  Error err = AppendBatch();
  const RecordError* re = As<RecordError>(err);
  ASSERT_NE(re, nullptr) << err.Text();
  EXPECT_EQ(re->Index, 2);
  EXPECT_TRUE(Is(err, ErrInvalidRequest));
  EXPECT_EQ(err.Text(), "record 2 (stream \"app\", name \"\"): invalid request: a record needs a stream and a name");
  EXPECT_EQ(Count("select count(*) from heads"), 0);
}

TEST_F(RecordsAppend, RecordChecks) {
  OwnedRecords r;
  std::vector<std::pair<std::string, std::string>> many(128, {"k", "1"});
  auto fields128 = r.Fields(many);
  many.push_back({"k", "1"});
  auto fields129 = r.Fields(many);
  struct Case {
    const char* name;
    std::function<void(Record&)> make;
    const char* want;  // empty: accepted
  } cases[] = {
      {"128 and 128 fields", [&](Record& x) { x.Attrs = fields128; x.Context = fields128; }, ""},
      {"129 attributes", [&](Record& x) { x.Attrs = fields129; },
       "resource limit: more than 128 context fields or attributes"},
      {"level past 32 bits", [&](Record& x) { x.Level = std::int64_t{1} << 31; },
       "invalid request: level 2147483648 is past 32 bits"},
      {"weight exactly 262144", [&](Record& x) { x.Body = r.Text(std::string(262144 - 36, 'b')); }, ""},
      {"weight 262145", [&](Record& x) { x.Body = r.Text(std::string(262144 - 35, 'b')); },
       "resource limit: bytes of a record, a block's: 262145 past 262144"},
      {"abc", [&](Record& x) { x.Attrs = r.Fields({{"v", "abc"}}); }, "invalid request: \"v\" is not JSON: \"abc\""},
      {"a JSON string", [&](Record& x) { x.Attrs = r.Fields({{"v", "\"abc\""}}); }, ""},
      {"number, true, null, object, array",
       [&](Record& x) { x.Attrs = r.Fields({{"a", "1.5"}, {"b", "true"}, {"c", "null"}, {"d", "{\"x\":[1]}"}, {"e", "[]"}}); },
       ""},
      {"a long value is cut",
       [&](Record& x) { x.Context = r.Fields({{"v", std::string(100, 'x')}}); },
       "invalid request: \"v\" is not JSON: \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\""},
      {"time past nanoseconds", [&](Record& x) { x.At = Time::Date(3000, 1, 1, 0, 0, 0, 0); },
       "invalid request: time 3000-01-01 00:00:00 +0000 UTC is past what nanoseconds since 1970 hold"},
  };
  // Each case starts from a record with stream "app" and name "n". Such a record weighs 36 plus
  // its body here, so a body of 262144 − 36 bytes reaches the record limit exactly and one byte
  // more exceeds it.
  for (const Case& c : cases) {
    Record x = r.Add(0, "n");
    x.Stream = "app";
    c.make(x);
    Error err = detail::CheckRecord(x);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
  // UnixNanos saturates at INT64_MAX for year 3000, which is why CheckRecord compares Time values
  // to catch it.
  EXPECT_EQ(UnixNanos(Time::Date(3000, 1, 1, 0, 0, 0, 0)), INT64_MAX);
}

TEST_F(RecordsAppend, ABatchOfExactlyFourMiBIsAccepted) {
  // 16 records of 262144 bytes of weight each: 4194304 in all.
  for (int i = 0; i < 16; ++i) Add("app", "n").Body = recs_.Text(std::string(262144 - 32 - 3 - 1, 'b'));
  EXPECT_FALSE(AppendBatch());
  for (int i = 0; i < 16; ++i) Add("app", "n").Body = recs_.Text(std::string(262144 - 32 - 3 - 1, 'b'));
  Add("app", "n").Body = recs_.Text("");  // 36 bytes more
  Error err = AppendBatch();
  // The second batch is 16 full records plus one of 36, 4194340 in all. It is refused as a whole,
  // so heads still count only the first batch's 16.
  EXPECT_TRUE(Is(err, ErrResourceLimit));
  EXPECT_EQ(err.Text(), "resource limit: bytes of records in one Append, a segment's; split it: 4194340 past 4194304");
  EXPECT_EQ(Count("select sum(count) from heads"), 16);
}

TEST(RecordsRouting, LateRecordsAndHeadRows) {
  detail::WaitingTimes waiting;
  // T is 1000 s in nanoseconds and s is one second; the stream's stored newest time is T.
  const std::int64_t T = 1'000'000'000'000, s = 1'000'000'000;
  waiting.Raise("app", T);
  OwnedRecords r;
  // Returns the late flag of each record in output order. Routing never raises waiting, so each
  // call starts from newest T.
  auto route = [&](std::vector<std::int64_t> times, std::int64_t now) {
    r.records.clear();
    for (std::int64_t t : times) r.Add(t, "n").Stream = "app";
    std::vector<bool> late;
    for (const auto& b : detail::RouteToHeads(r.records, waiting, now))
      for (std::size_t i = 0; i < b.records.size(); ++i) late.push_back(b.late);
    return late;
  };
  const std::int64_t now = T + 5 * s;
  // reference is min(T, T + 5 s) = T, so T − 10 s is the oldest on-time time and one nanosecond
  // earlier is late.
  EXPECT_EQ(route({T - 10 * s}, now), (std::vector<bool>{false}));
  EXPECT_EQ(route({T - 10 * s - 1}, now), (std::vector<bool>{true}));
  // The on-time record at T + 5 s raises newest to T + 5 s, so the cutoff becomes T − 5 s and T −
  // 6 s is late.
  EXPECT_EQ(route({T + 5 * s, T - 6 * s}, now), (std::vector<bool>{false, true}));
  // [T - 11 s, T + 5 s]: the late one goes to the late head, after the on-time one.
  EXPECT_EQ(route({T - 11 * s, T + 5 * s}, now), (std::vector<bool>{false, true}));
  // r.records still holds the last route's records, so the on-time batch at T + 5 s precedes the
  // late one at T − 11 s.
  auto batches = detail::RouteToHeads(r.records, waiting, now);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(UnixNanos(batches[0].records[0].At), T + 5 * s);
  EXPECT_EQ(UnixNanos(batches[1].records[0].At), T - 11 * s);
  // A newest time in the future: judged against now.
  EXPECT_EQ(route({T - 11 * s}, T - 5 * s), (std::vector<bool>{false}));
  // A stream without a waiting head: everything on time.
  r.records.clear();
  // Above, now T − 5 s made the reference T − 5 s and the cutoff T − 15 s, so T − 11 s stayed on
  // time. Here the stream "new" has no waiting time, so the records at 0 and at T are both on time
  // and land in one batch.
  r.Add(0, "n").Stream = "new";
  r.Add(T, "n").Stream = "new";
  EXPECT_EQ(detail::RouteToHeads(r.records, waiting, now).size(), 1u);
}

TEST(RecordsRouting, StreamsInOrderAndRowsCutAt1024) {
  detail::WaitingTimes waiting;
  OwnedRecords r;
  for (int i = 0; i < 2500; ++i) r.Add(i, "n").Stream = "big";
  r.Add(0, "n").Stream = "b";
  r.Add(0, "n").Stream = "a";
  // With no waiting times and now 0, every record is on time. The 2500 records of one stream are
  // cut into 1024, 1024 and 452, then streams b and a follow in first-appearance order, not
  // sorted.
  auto batches = detail::RouteToHeads(r.records, waiting, 0);
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(batches[0].records.size(), 1024u);
  EXPECT_EQ(batches[1].records.size(), 1024u);
  EXPECT_EQ(batches[2].records.size(), 452u);
  EXPECT_EQ(batches[3].stream, "b");
  EXPECT_EQ(batches[4].stream, "a");
}

TEST_F(RecordsAppend, TraceOfTheContextFillsRecordsWithout) {
  TraceID trace{};
  trace[0] = 0xaa;
  SpanID span{};
  span[0] = 0xbb;
  // This record has no trace id, so it takes the context's trace and span; the record below keeps
  // its own ids.
  Add("app", "plain").SpanID[1] = 1;  // its own span is replaced
  Record& own = Add("app", "own");
  own.TraceID[0] = 0x11;
  own.SpanID[0] = 0x22;
  const std::vector<Record> before = Batch();
  // Both records are on time in one stream, so they share the single heads row read below.
  ASSERT_FALSE(engine_->Append(WithTrace(ctx_, trace, span), Batch()));
  EXPECT_EQ(Batch()[0].TraceID, before[0].TraceID);  // the caller's list is unchanged
  auto rows = detail::ParseHeadRow(*state().coders.unpack, "app",
                                   [&] {
                                     std::string body;
                                     internal::sqlite::File& f = state().file();
                                     (void)f.View(ctx_, [&](internal::sqlite::Tx& tx) -> Error {
                                       auto row = internal::sqlite::QueryRow(ctx_, tx, "select body from heads");
                                       return row.Scan(body);
                                     });
                                     return body;
                                   }());
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->records.size(), 2u);
  EXPECT_EQ(rows->records[0].TraceID, trace);
  EXPECT_EQ(rows->records[0].SpanID, span);
  EXPECT_EQ(rows->records[1].TraceID[0], 0x11);
  EXPECT_EQ(rows->records[1].SpanID[0], 0x22);
  // The fixture's own context carries no trace.
  EXPECT_EQ(TraceOf(ctx_).first, TraceID{});
}

TEST_F(RecordsAppend, AFailedWriteLeavesNothingAndForgetsNewStreams) {
  // The trigger aborts only a head row of count 2, which the two records of the new stream form.
  Exec("create trigger refuse before insert on heads when new.count = 2 begin select raise(abort, 'refused'); end");
  Add("fresh", "a");
  Add("fresh", "b");
  Error err = AppendBatch();
  EXPECT_TRUE(err.Text().starts_with("records: append: ")) << err.Text();
  // The abort rolled back the whole transaction, including the stream row Resolve created.
  EXPECT_EQ(Count("select count(*) from streams"), 0);
  EXPECT_EQ(Count("select count(*) from head_state"), 0);
  EXPECT_FALSE(state().streams.Id("fresh"));
  EXPECT_EQ(state().waiting.NewestOf("fresh"), INT64_MIN);
  // A single record makes a row of count 1, which the trigger lets through, and the stream is
  // created once.
  Add("fresh", "a");
  ASSERT_FALSE(AppendBatch());
  EXPECT_EQ(Count("select count(*) from streams where name = 'fresh'"), 1);
}

TEST_F(RecordsAppend, WaitingTimesSurviveAReopen) {
  Add("app", "a", 3s);
  ASSERT_FALSE(AppendBatch());
  const std::int64_t newest = At(3s);
  // After reopening, the stream's id is there again, and its newest time is the appended record's.
  Reopen();
  EXPECT_EQ(state().waiting.NewestOf("app"), newest);
  EXPECT_TRUE(state().streams.Id("app"));
}

}  // namespace
}  // namespace quernhold::records
