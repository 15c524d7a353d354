/*
 * Tests detail::CheckQuery, the check every records query passes before any reading. It refuses a
 * bad query with ErrInvalidRequest and a fixed text, applying its rules in a set order. It turns
 * an accepted Query into a CheckedQuery that holds a limit, a first and last Unix nanosecond, a
 * level mask, a lowered search, the kept streams and a budget. The fixture's Check runs the check
 * against the fixture's state and clock, and each refusal is compared with what Scan returns.
 * Further tests cover unknown streams, LowerInto, and CheckedQuery::Matches on records built by
 * hand.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "quernhold/records/read.h"
#include "quernhold/records/read_test_util.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using testing::ReadFixture;

class RecordsQuery : public ReadFixture {
 protected:
  // Passes the fixture clock's current time, so Since and the 14-day retention cut-off are judged
  // at the same instant the tests read with clock_.Now().
  Result<detail::CheckedQuery> Check(const Query& q) { return detail::CheckQuery(state(), q, clock_.Now()); }
};

// Cases that break more than one rule show which check runs first: a negative Since with a
// negative Limit reports the range, and bad attributes with bad context report the attribute. A
// value that is not JSON is quoted cut to 64 bytes, so the 70-byte value shows as 64 x's. The
// budget cases all quote the store's own budget.
TEST_F(RecordsQuery, ChecksRefuseInTheirOrder) {
  const Time now = clock_.Now();
  struct Case {
    const char* what;
    Query q;
    std::string text;
  } cases[] = {
      {"limit above", {.Limit = 10001}, "a limit of 10001 records, not 1 to 10000"},
      {"limit negative", {.Limit = -1}, "a limit of -1 records, not 1 to 10000"},
      {"since negative", {.Since = -1ns}, "a range starts Since before now or at From, not both"},
      {"since with from", {.From = now, .Since = 1h}, "a range starts Since before now or at From, not both"},
      {"since before limit", {.Since = -1ns, .Limit = -1}, "a range starts Since before now or at From, not both"},
      {"blocks past the store's",
       {.Budget = {.Blocks = 2000}},
       "a query budget may only narrow the store's {Blocks:1024 Bytes:16777216 Decoded:1048576}"},
      {"bytes past the store's",
       {.Budget = {.Bytes = std::int64_t{1} << 40}},
       "a query budget may only narrow the store's {Blocks:1024 Bytes:16777216 Decoded:1048576}"},
      {"budget negative",
       {.Budget = {.Decoded = -1}},
       "a query budget may only narrow the store's {Blocks:1024 Bytes:16777216 Decoded:1048576}"},
      {"attribute not JSON", {.Attrs = {{"k", "abc"}}}, "the value of \"k\" is not JSON: \"abc\""},
      {"context not JSON, cut",
       {.Context = {{"c", std::string(70, 'x')}}},
       "the value of \"c\" is not JSON: \"" + std::string(64, 'x') + "\""},
      {"attributes before context",
       {.Attrs = {{"a", "no"}}, .Context = {{"c", "no"}}},
       "the value of \"a\" is not JSON: \"no\""},
      {"level past 32 bits", {.MinLevel = std::int64_t{1} << 31}, "level 2147483648 is past 32 bits"},
      {"search too long", {.Search = std::string(1025, 'a')}, "a search is UTF-8 text of 1024 bytes at most"},
      {"search not UTF-8", {.Search = "\xff"}, "a search is UTF-8 text of 1024 bytes at most"},
      {"range backwards", {.From = now, .To = now.Add(-1ns)}, "the range ends before it starts"},
  };
  for (const Case& c : cases) {
    auto checked = Check(c.q);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_TRUE(Is(checked.error(), ErrInvalidRequest)) << c.what;
    // The error text is the case's text behind the "invalid request: " prefix.
    EXPECT_EQ(checked.error().Text(), "invalid request: " + c.text) << c.what;
    // A refused Scan reads nothing and moves no counter.
    auto page = engine_->Scan(ctx_, c.q);
    // Scan runs the same check and returns the same text, so a query refused here is refused by
    // the engine too.
    ASSERT_FALSE(page) << c.what;
    EXPECT_EQ(page.error().Text(), checked.error().Text()) << c.what;
  }
  // None of the refused Scans is counted as a query.
  EXPECT_EQ(engine_->Stats().Queries, 0u);
  // The upper bounds are inclusive: a 1024-byte search, a limit of 10000 and a Blocks budget equal
  // to the store's 1024 all pass.
  auto edge = Check({.Search = std::string(1024, 'a'), .Limit = 10000, .Budget = {.Blocks = 1024}});
  EXPECT_TRUE(edge) << edge.error().Text();
}

TEST_F(RecordsQuery, ACheckedQueryNormalises) {
  const Time now = clock_.Now();
  const std::int64_t cutoff = UnixNanos(now.Add(-std::chrono::hours(24 * 14)));

  // An empty query gets a limit of 1000, starts at the retention cut-off, ends at INT64_MAX, and
  // filters no streams and no rows.
  auto plain = Check({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->limit, 1000);
  EXPECT_EQ(plain->first, cutoff);
  EXPECT_EQ(plain->last, INT64_MAX);
  EXPECT_FALSE(plain->streams);
  EXPECT_FALSE(plain->nothing);
  EXPECT_FALSE(plain->FiltersRows());
  // Traced for the default limit: 1000 × 1024 = 1,024,000, plus the store's 16,777,216 bytes, plus
  // 2,097,152, gives 19,898,368.
  EXPECT_EQ(plain->Reservation(), 1000 * 1024 + 16777216 + 2097152);

  // Since is resolved once into From = now − 1h and then cleared, so asked keeps only the absolute
  // range. The budget narrows only Blocks; Bytes 16777216 and Decoded 1048576 come from the store.
  auto since = Check({.Since = 1h, .Limit = 10000, .Budget = {.Blocks = 10}});
  ASSERT_TRUE(since);
  EXPECT_EQ(since->asked.From, now.Add(-1h));
  EXPECT_EQ(since->asked.Since, Duration::zero());
  EXPECT_EQ(since->first, UnixNanos(now.Add(-1h)));
  EXPECT_EQ(since->budget, (Budget{10, 16777216, 1048576}));

  // A From older than the retention reads from the cut-off.
  EXPECT_EQ(Check({.From = now.Add(-std::chrono::hours(24 * 30))})->first, cutoff);
  // From equal to To reads nothing; one nanosecond more reads that instant.
  EXPECT_TRUE(Check({.From = now, .To = now})->nothing);
  // To is exclusive: From = now with To = now + 1ns gives first equal to last, a single nanosecond
  // to read.
  auto one = Check({.From = now, .To = now.Add(1ns)});
  EXPECT_EQ(one->first, one->last);
  // A To at the lowest instant nanoseconds hold, or before it.
  auto low = Check({.To = Time::UnixNano(INT64_MIN)});
  // The range comes out as first 1 and last 0, with first above last, and the query is marked as
  // reading nothing.
  EXPECT_EQ(low->first, 1);
  EXPECT_EQ(low->last, 0);
  EXPECT_TRUE(low->nothing);

  // A higher minimum level keeps fewer bits of the mask (4 gives 0xFC, 8 gives 0xF8, 24 gives
  // 0x80). Levels 0 and 1 give the same 0xFE, and a negative minimum keeps all of 0xFF.
  struct Level {
    std::int64_t min, bits;
  } levels[] = {{1, 0xFE}, {-4, 0xFF}, {0, 0xFE}, {4, 0xFC}, {8, 0xF8}, {23, 0xC0}, {24, 0x80}};
  for (const Level& l : levels) EXPECT_EQ(Check({.MinLevel = l.min})->levels, l.bits) << l.min;

  // Search text is lowered before use, including non-ASCII letters.
  EXPECT_EQ(Check({.Search = "ÄrGER"})->search, "ärger");
  // A search filters rows, while the plain query above does not.
  EXPECT_TRUE(Check({.Search = "x"})->FiltersRows());
}

TEST_F(RecordsQuery, StreamsTheStoreDoesNotKnowMatchNothingWithoutAReading) {
  Add("app", "a");
  // AppendBatch returns an error only on failure, so this stores one record named "a" in stream
  // "app".
  ASSERT_FALSE(AppendBatch());
  // A stream the store has never seen, or an empty list, makes the query read nothing.
  EXPECT_TRUE(Check({.Streams = std::vector<std::string>{"nope"}})->nothing);
  EXPECT_TRUE(Check({.Streams = std::vector<std::string>{}})->nothing);
  // Of the listed names, only "app" is known, so a single stream is kept.
  auto known = Check({.Streams = std::vector<std::string>{"nope", "app"}});
  EXPECT_FALSE(known->nothing);
  EXPECT_EQ(known->streams->size(), 1u);

  const Query q{.Streams = std::vector<std::string>{}, .Limit = 7};
  // A query that reads nothing returns an empty page with no more to come and Next equal to the
  // query. It is not counted as a query.
  Page page = MustScan(q);
  EXPECT_TRUE(page.Records.empty());
  EXPECT_FALSE(page.More);
  EXPECT_EQ(page.Next, q);
  EXPECT_EQ(engine_->Stats().Queries, 0u);
  // An unfiltered scan still finds the stored record.
  EXPECT_EQ(Names(MustScan({}).Records), (std::vector<std::string>{"a"}));
}

TEST(RecordsQueryText, LowerCasing) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"HeLLo, World", "hello, world"},
      {"ÄÖÜ straße", "äöü straße"},
      {"\u212A", "k"},          // KELVIN SIGN lowers to an ASCII letter
      {"\u0130", "i"},          // so does a capital I with a dot, by the simple mapping
      {"a\xff" "b", "a\uFFFD" "b"},  // a byte that starts no encoding
      {"", ""},
  };
  // Reusing out across cases shows that LowerInto replaces its contents rather than appending to
  // them.
  std::string out;
  for (const Case& c : cases) {
    detail::LowerInto(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(RecordsQuery, TheRecordTest) {
  const Time now = clock_.Now();
  testing::OwnedRecords o;
  // Every record shares the instant now and the stream "app", so only the filter under test tells
  // them apart.
  auto rec = [&](std::string name) -> Record& {
    Record& r = o.Add(UnixNanos(now), std::move(name));
    r.Stream = "app";
    return r;
  };
  Record& ann = rec("ann");
  ann.Attrs = o.Fields({{"user", "\"ann\""}, {"n", "1"}});
  Record& blank = rec("blank");
  blank.Attrs = o.Fields({{"user", "\"ann \""}});
  Record& capital = rec("capital");
  capital.Attrs = o.Fields({{"user", "\"Ann\""}});
  Record& spaced = rec("spaced");
  spaced.Attrs = o.Fields({{"user", " \"ann\""}});
  Record& error = rec("body");
  error.Body = "an error happened";
  rec("ERRORS");
  Record& quiet = rec("quiet");
  quiet.Body = "nothing";
  quiet.Level = 0;
  Record& high = rec("high");
  high.Level = 1;
  high.Context = o.Fields({{"region", "\"eu\""}});
  high.TraceID[3] = 7;

  // A reused buffer that Matches works in for each record.
  std::string scratch;
  auto matching = [&](const Query& q) {
    auto c = Check(q);
    EXPECT_TRUE(c) << c.error().Text();
    std::vector<std::string> out;
    for (const Record& r : o.records)
      if (c->Matches(r, scratch)) out.emplace_back(r.Name);
    return out;
  };
  using V = std::vector<std::string>;
  // Attribute values are compared as exact text: a trailing space inside the quotes, a capital
  // letter, or a space before the quote each fail to match.
  EXPECT_EQ(matching({.Attrs = {{"user", "\"ann\""}}}), V{"ann"});
  EXPECT_EQ(matching({.Attrs = {{"user", "\"ann\""}, {"n", "1"}}}), V{"ann"});
  // Search is case-insensitive and looks at the name as well as the body: "ERRORS" matches by its
  // name alone.
  EXPECT_EQ(matching({.Search = "ERROR"}), (V{"body", "ERRORS"}));
  EXPECT_EQ(matching({.MinLevel = 1}), V{"high"});
  EXPECT_EQ(matching({.Context = {{"region", "\"eu\""}}}), V{"high"});
  EXPECT_EQ(matching({.TraceID = high.TraceID}), V{"high"});
  EXPECT_EQ(matching({.Names = {"quiet", "high"}}), (V{"quiet", "high"}));
  // From is inclusive and To exclusive: a From one nanosecond later misses every record, a To at
  // now misses them too, and now + 1ns takes them all.
  EXPECT_TRUE(matching({.From = now.Add(1ns)}).empty());
  EXPECT_TRUE(matching({.To = now}).empty());
  EXPECT_EQ(matching({.To = now.Add(1ns)}).size(), o.records.size());
}

}  // namespace
}  // namespace quernhold::records
