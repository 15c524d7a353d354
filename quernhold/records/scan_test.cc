// Scan end to end: every kind of filter over records waiting in heads and
// over the same records sealed (with attributes in columns and kept whole),
// pages cut between instants, and the limits of a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "quernhold/records/read.h"
#include "quernhold/records/read_test_util.h"
#include "quernhold/records/schema.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using testing::ReadFixture;
using V = std::vector<std::string>;

const TraceID kT1 = {1, 1, 1};
const TraceID kT2 = {2, 2, 2};

class RecordsScanFilters : public ReadFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // Eight records of two streams from T0 on, one a millisecond; with
  // whole_attrs, 64 earlier records of other shapes first, so that the
  // sealed segment keeps these records' attributes whole.
  void AppendData(bool whole_attrs) {
    if (whole_attrs)
      for (const char* stream : {"api", "web"})
        for (int i = 0; i < 64; ++i) {
          Record& r = Add(stream, "filler", -1s);
          r.Attrs = recs_.Fields({{"f" + std::to_string(i), "1"}});
        }
    struct Spec {
      const char* stream;
      const char* name;
      std::optional<std::int64_t> level;
      const char* body;
      const TraceID* trace;
      std::vector<std::pair<std::string, std::string>> context, attrs;
    } specs[] = {
        {"api", "login", 0, "user logged in", nullptr, {{"region", "\"eu\""}}, {{"user", "\"ann\""}, {"code", "200"}}},
        {"api", "login", 0, "user logged in", nullptr, {{"region", "\"us\""}}, {{"user", "\"bob\""}, {"code", "200"}}},
        {"web", "page", 0, "GET /index", &kT1, {{"region", "\"eu\""}}, {{"user", "\"ann\""}, {"path", "\"/index\""}}},
        {"web", "page", 4, "GET /slow timeout", &kT1, {{"region", "\"eu\""}}, {{"user", "\"ann \""}, {"path", "\"/slow\""}}},
        {"api", "logout", std::nullopt, "bye", nullptr, {}, {{"user", "\"Ann\""}}},
        {"api", "Timeout", 8, nullptr, &kT2, {{"region", "\"us\""}}, {}},
        {"web", "page", -4, "debug details", nullptr, {}, {{"user", "\"ann\""}, {"user", "\"bob\""}}},
        {"api", "login", 1, "ERROR-ish", nullptr, {{"region", "\"eu\""}, {"zone", "\"a\""}}, {{"user", "\"ann\""}, {"code", "500"}}},
    };
    int i = 0;
    for (const Spec& s : specs) {
      Record& r = Add(s.stream, s.name, std::chrono::milliseconds(i));
      r.Name = recs_.Text(std::string(s.name) + "#" + std::to_string(i++));
      names_.push_back(std::string(r.Name));
      r.Level = s.level;
      if (s.body) r.Body = recs_.Text(s.body);
      if (s.trace) r.TraceID = *s.trace;
      r.Context = recs_.Fields(s.context);
      r.Attrs = recs_.Fields(s.attrs);
    }
    ASSERT_FALSE(AppendBatch());
  }

  V Expect(std::initializer_list<int> indexes) {
    V out;
    for (int i : indexes) out.push_back(names_[i]);
    return out;
  }

  // Shapes of a segment that keep attributes whole.
  int WholeShapes(std::int64_t segment) {
    std::string body;
    Error err = state().file().View(ctx_, [&](internal::sqlite::Tx& tx) -> Error {
      return internal::sqlite::QueryRow(ctx_, tx, "select body from segments where id = ?", {segment}).Scan(body);
    });
    EXPECT_FALSE(err) << err.Text();
    Decoder dec(*state().coders.unpack);
    auto schema = ParseSchema(dec, body);
    if (!schema) return -1;
    int n = 0;
    for (const auto& shape : schema->data().shapes) n += (shape.presence & kAttrsWhole) != 0;
    return n;
  }

  V names_;
};

TEST_P(RecordsScanFilters, EveryFilterOverHeadsAndBlocks) {
  const bool whole_attrs = GetParam();
  const Time t0 = clock_.Now();
  AppendData(whole_attrs);
  // Event names carry their index; a name filter needs the names as stored.
  // Lists of fields repeated over and over, and lists longer than any
  // record's, ask what their distinct fields ask.
  auto repeated = [](std::vector<QueryField> fields, int times) {
    std::vector<QueryField> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), fields.begin(), fields.end());
    return out;
  };
  auto plus = [](std::vector<QueryField> fields, const std::string& key, std::string_view value) {
    for (int i = 0; i < 40; ++i) fields.push_back({key + std::to_string(i), std::string(value)});
    return fields;
  };
  auto values = [](std::vector<QueryField> fields, const std::string& key) {
    for (int i = 0; i < 40; ++i) fields.push_back({key, "\"x" + std::to_string(i) + "\""});
    return fields;
  };
  const QueryField ann{"user", "\"ann\""}, bob{"user", "\"bob\""}, eu{"region", "\"eu\""}, zone{"zone", "\"a\""};
  struct Case {
    const char* what;
    Query q;
    V want;
  } cases[] = {
      {"everything", {}, Expect({0, 1, 2, 3, 4, 5, 6, 7})},
      {"streams", {.Streams = V{"web"}}, Expect({2, 3, 6})},
      {"unknown streams", {.Streams = V{"nope"}}, {}},
      {"names", {.Names = {names_[0], names_[4], "absent"}}, Expect({0, 4})},
      {"min level", {.MinLevel = 1}, Expect({3, 5, 7})},
      {"any level", {.MinLevel = -4}, Expect({0, 1, 2, 3, 5, 6, 7})},
      {"trace", {.TraceID = kT1}, Expect({2, 3})},
      {"attribute", {.Attrs = {{"user", "\"ann\""}}}, Expect({0, 2, 6, 7})},
      {"two attributes", {.Attrs = {{"user", "\"ann\""}, {"code", "200"}}}, Expect({0})},
      {"second occurrence", {.Attrs = {{"user", "\"bob\""}}}, Expect({1, 6})},
      {"absent attribute key", {.Attrs = {{"nope", "1"}}}, {}},
      {"context", {.Context = {{"region", "\"eu\""}}}, Expect({0, 2, 3, 7})},
      {"two context fields", {.Context = {{"region", "\"eu\""}, {"zone", "\"a\""}}}, Expect({7})},
      {"an attribute asked 2,000 times", {.Attrs = repeated({ann}, 2000)}, Expect({0, 2, 6, 7})},
      {"two attributes asked 1,000 times each", {.Attrs = repeated({ann, {"code", "200"}}, 1000)}, Expect({0})},
      {"two values of one key", {.Attrs = {ann, bob}}, Expect({6})},
      {"two values of one key, repeated", {.Attrs = repeated({bob, ann, ann}, 700)}, Expect({6})},
      {"forty more keys than a record has", {.Attrs = plus({ann}, "k", "1")}, {}},
      {"forty more values of one key", {.Attrs = values({ann, bob}, "user")}, {}},
      {"a context field asked 2,000 times", {.Context = repeated({eu}, 2000)}, Expect({0, 2, 3, 7})},
      {"two context fields asked 1,000 times each", {.Context = repeated({zone, eu}, 1000)}, Expect({7})},
      {"forty more context keys than a record has", {.Context = plus({eu, zone}, "c", "1")}, {}},
      {"forty more context values of one key", {.Context = values({eu}, "region")}, {}},
      {"search body or name", {.Search = "TIMEOUT"}, Expect({3, 5})},
      {"search", {.Search = "error"}, Expect({7})},
      {"names and attributes", {.Names = {names_[3], names_[2]}, .Attrs = {{"path", "\"/slow\""}}}, Expect({3})},
      {"range end", {.To = t0.Add(3ms)}, Expect({0, 1, 2})},
      {"newest", {.Newest = true}, Expect({7, 6, 5, 4, 3, 2, 1, 0})},
      {"newest, paged", {.Streams = V{"api"}, .Newest = true, .Limit = 2}, Expect({7, 5, 4, 1, 0})},
  };
  for (const char* phase : {"heads", "sealed"}) {
    if (std::string_view(phase) == "sealed") {
      EXPECT_EQ(Seal().SealedSegments, 2);
      ASSERT_EQ(Count("select count(*) from heads"), 0);
      EXPECT_EQ(WholeShapes(1) > 0, whole_attrs);
    }
    for (Case c : cases) {
      c.q.From = t0;
      EXPECT_EQ(ScanAll(c.q), c.want) << phase << ": " << c.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Attrs, RecordsScanFilters, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Whole" : "Columns"; });

class RecordsScan : public ReadFixture {};

TEST_F(RecordsScan, PagesNeverSplitAnInstant) {
  // Runs of one to five records at an instant, across two sealed segments,
  // an on-time head and a late head, read page by page both ways.
  V all;
  int n = 0;
  for (int seg = 0; seg < 3; ++seg) {
    for (int t = 0; t < 40; ++t)
      for (int k = 0; k <= t % 5; ++k) {
        Record& r = Add(seg == 1 ? "b" : "a", "r" + std::to_string(n++), std::chrono::microseconds(seg * 1000 + t));
        all.emplace_back(r.Name);
      }
    ASSERT_FALSE(AppendBatch());
    if (seg < 2) Seal();
  }
  for (int t = 0; t < 10; ++t) {
    Record& r = Add("a", "late" + std::to_string(t), std::chrono::microseconds(500 + t) - 2min);
    all.emplace_back(r.Name);
  }
  ASSERT_FALSE(AppendBatch());
  ASSERT_EQ(Count("select count(*) from segments"), 2);
  ASSERT_EQ(Count("select count(*) from heads where late = 1"), 1);
  std::sort(all.begin(), all.end());
  for (bool newest : {false, true})
    for (std::int64_t limit : {5, 7, 1000}) {
      int pages = 0;
      V got = ScanAll({.Newest = newest, .Limit = limit}, &pages);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, all) << "newest " << newest << " limit " << limit;
      if (limit < 1000) {
        EXPECT_GT(pages, static_cast<int>(all.size() / limit)) << newest << " " << limit;
      }
    }
}

// A field asked many times over full blocks costs and answers as asked
// once: its columns are read once a block, not once a repeat (which drew
// on the block's decoding bound until it read as damage).
TEST_F(RecordsScan, AFieldAskedManyTimesReadsAsOnce) {
  for (int i = 0; i < 1024; ++i) {
    Record& r = Add("app", "r", std::chrono::microseconds(i));
    r.Attrs = recs_.Fields({{"user", "\"user-" + std::to_string(i % 4) + "\""}});
    r.Context = recs_.Fields({{"region", i % 2 ? "\"eu\"" : "\"us\""}});
  }
  ASSERT_FALSE(AppendBatch());
  Seal();
  ASSERT_EQ(Count("select count(*) from blocks"), 1);
  for (const Query& q : {Query{.Attrs = std::vector<QueryField>(20000, {"user", "\"user-3\""})},
                         Query{.Context = std::vector<QueryField>(20000, {"region", "\"eu\""})}}) {
    auto page = engine_->Scan(ctx_, q);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->Records.size(), q.Attrs.empty() ? 512u : 256u);
  }
  EXPECT_TRUE(engine_->Damages().empty());
}

TEST_F(RecordsScan, SameInstantRanksSealedBySegmentThenWaiting) {
  // Segment 2 of stream a and segment 4 of stream b hold a record at T
  // each; a head row of stream c holds a third.
  const Time t = clock_.Now().Add(90s);
  auto seal_one = [&](const char* stream, const char* name, Time at) {
    Add(stream, name, at.Sub(clock_.Now()));
    ASSERT_FALSE(AppendBatch());
    Seal();
  };
  seal_one("x", "x1", clock_.Now());
  seal_one("a", "a", t);
  seal_one("y", "y1", clock_.Now());
  seal_one("b", "b", t);
  Add("c", "c", t.Sub(clock_.Now()));
  ASSERT_FALSE(AppendBatch());
  ASSERT_EQ(Count("select segment from blocks where stream = (select id from streams where name = 'b')"), 4);
  EXPECT_EQ(Names(MustScan({.From = t, .To = t.Add(1ns)}).Records), (V{"a", "b", "c"}));
  EXPECT_EQ(Names(MustScan({.From = t, .To = t.Add(1ns), .Newest = true}).Records), (V{"c", "b", "a"}));
}

TEST_F(RecordsScan, ALimitCutsBeforeTheInstantItWouldSplit) {
  for (int t : {1, 2, 3, 3, 4}) Add("app", "r" + std::to_string(t), std::chrono::nanoseconds(t));
  ASSERT_FALSE(AppendBatch());
  const Time base = Time::UnixNano(At());
  Page page = MustScan({.Limit = 2});
  EXPECT_EQ(Names(page.Records), (V{"r1", "r2"}));
  EXPECT_TRUE(page.More);
  EXPECT_EQ(page.Next.From, base.Add(3ns));
  EXPECT_EQ(Names(MustScan(page.Next).Records), (V{"r3", "r3"}));

  Page newest = MustScan({.To = base.Add(4ns), .Newest = true, .Limit = 2});
  EXPECT_EQ(Names(newest.Records), (V{"r3", "r3"}));
  EXPECT_EQ(newest.Next.To, base.Add(3ns));  // the edge, at 2, plus a nanosecond
  Page last = MustScan({.To = base.Add(3ns), .Newest = true, .Limit = 2});
  EXPECT_EQ(Names(last.Records), (V{"r2", "r1"}));
  EXPECT_FALSE(last.More);
}

TEST_F(RecordsScan, MoreAtOneInstantThanAPageHoldsIsRefused) {
  for (int i = 0; i < 3; ++i) Add("app", "r", 5ns);
  Add("app", "before", 1ns);
  ASSERT_FALSE(AppendBatch());
  const Time at = Time::UnixNano(At(5ns));
  Page first = MustScan({.Limit = 2});
  EXPECT_EQ(Names(first.Records), V{"before"});
  auto page = engine_->Scan(ctx_, first.Next);
  ASSERT_FALSE(page);
  EXPECT_TRUE(Is(page.error(), ErrResourceLimit));
  EXPECT_EQ(page.error().Text(),
            "resource limit: more records at " + at.String() + " than a page of 2 or its budget holds");
}

// Records of 250,000 bytes that compress to almost nothing, sealed and
// waiting: the bodies fetched stay far inside the byte budget, while the
// records decode to 16 MB. A page keeps them, either way, while they fit in
// what the Scan reserved, and ends between two instants before the first
// that would not; an instant whose records alone pass it is refused.
TEST_F(RecordsScan, PagesOfLargeRecordsStayWithinTheirReservation) {
  AppendLarge("big", 32, "s");
  Seal();
  AppendLarge("big", 32, "w", std::chrono::milliseconds(1));
  ASSERT_EQ(Count("select count(*) from blocks"), 32);
  ASSERT_EQ(Count("select sum(count) from heads"), 32);
  const Query q{.Limit = 2000, .Budget = {.Bytes = 1 << 20}};
  constexpr std::int64_t kReserved = 2000 * 1024 + (1 << 20) + 2097152;
  for (bool newest : {false, true}) {
    Query asked = q;
    asked.Newest = newest;
    int pages = 0;
    V got = ScanAll(asked, &pages, [&](const Page& p) {
      EXPECT_FALSE(p.Records.empty());
      EXPECT_LE(Bodies(p.Records), kReserved) << "newest " << newest;
    });
    V want;
    for (const char* prefix : {"s", "w"})
      for (int i = 0; i < 32; ++i) want.push_back(prefix + std::to_string(i));
    if (newest) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want) << "newest " << newest;
    EXPECT_GT(pages, 2) << "newest " << newest;
  }

  AppendLarge("instant", 24, "i", std::chrono::milliseconds(2), Duration::zero());
  const Time at = Time::UnixNano(At(std::chrono::milliseconds(2)));
  Query instant = q;
  instant.Streams = std::vector<std::string>{"instant"};
  auto page = engine_->Scan(ctx_, instant);
  ASSERT_FALSE(page) << page->Records.size() << " records";
  EXPECT_TRUE(Is(page.error(), ErrResourceLimit));
  EXPECT_EQ(page.error().Text(),
            "resource limit: more records at " + at.String() + " than a page of 2000 or its budget holds");
}

// Sixteen records that compress to almost nothing at one instant T, then
// records of random bytes, one a millisecond on: the fetch fills its byte
// budget with the later ones, of which a page oldest first holds a few or
// none. Whatever the limit, waiting and sealed, the instant is answered
// once a page may hold its records and their copies fit in the
// reservation, and the pages walk on to the end; only an instant whose own
// records pass the reservation is refused.
TEST_F(RecordsScan, AnInstantThatFitsIsAnsweredWhateverWasFetchedPastIt) {
  AppendLarge("s", 16, "c", Duration::zero(), Duration::zero());
  AppendLarge("s", 24, "n", 1ms, 1ms, true);
  AppendLarge("wide", 14, "w", Duration::zero(), Duration::zero());
  const Time t = Time::UnixNano(At());
  V all;
  for (int i = 0; i < 16; ++i) all.push_back("c" + std::to_string(i));
  for (int i = 0; i < 24; ++i) all.push_back("n" + std::to_string(i));
  const Budget budget{.Bytes = 4 << 20};
  const auto reserved = [&](std::int64_t limit) { return (limit ? limit : 1000) * 1024 + budget.Bytes + 2097152; };
  // The copies of a page's records, and beside them the stored body of a
  // head row or block at the page's last instant, which the page held while
  // it decoded that instant.
  const auto held = [&](const Page& p) {
    std::int64_t n = 0;
    for (const Record& r : p.Records) n += detail::CopyBytes(r);
    if (p.Records.empty()) return n;
    const std::string at = std::to_string(UnixNanos(p.Records.back().At));
    const std::string holds = " where first_at <= " + at + " and last_at >= " + at;
    return n + Count("select coalesce(max(size), 0) from (select size from heads" + holds +
                     " union all select size from blocks" + holds + ")");
  };
  struct Case {
    std::vector<std::string> streams;
    std::int64_t limit;
    bool newest;
    bool answered;  // else refused at T
  } cases[] = {
      // 16 records of 250,000 bytes at T: past a page of 15, within the
      // reservation of every page of 16 or more.
      {{"s"}, 15, false, false},
      {{"s"}, 16, false, true},
      {{"s"}, 100, false, true},
      {{"s"}, 0, false, true},
      {{"s"}, 10000, false, true},
      {{"s"}, 100, true, true},
      // 30 of them: past the reservation of a page of 30 or 1000, within
      // that of 10000.
      {{"s", "wide"}, 30, false, false},
      {{"s", "wide"}, 0, false, false},
      {{"s", "wide"}, 10000, false, true},
  };
  for (bool sealed : {false, true}) {
    if (sealed) {
      Seal();
      ASSERT_EQ(Count("select count(*) from heads"), 0);
    }
    for (const Case& c : cases) {
      const std::string name = (sealed ? "sealed" : "waiting") + std::string(" streams ") +
                               std::to_string(c.streams.size()) + " limit " + std::to_string(c.limit) +
                               (c.newest ? " newest" : "");
      const Query q{.From = t, .Streams = c.streams, .Newest = c.newest, .Limit = c.limit, .Budget = budget};
      auto page = engine_->Scan(ctx_, q);
      if (!c.answered) {
        EXPECT_FALSE(page) << name;
        if (page) continue;
        EXPECT_EQ(page.error().Text(), "resource limit: more records at " + t.String() + " than a page of " +
                                           std::to_string(c.limit ? c.limit : 1000) + " or its budget holds")
            << name;
        continue;
      }
      EXPECT_TRUE(page) << name << ": " << page.error().Text();
      if (!page) continue;
      EXPECT_LE(held(*page), reserved(c.limit)) << name;
      if (!c.newest) {
        // The first page opens with every record at T.
        std::size_t at_t = 0;
        while (at_t < page->Records.size() && page->Records[at_t].At == t) ++at_t;
        EXPECT_EQ(at_t, c.streams.size() > 1 ? 30u : 16u) << name;
        EXPECT_TRUE(page->More) << name;
      }
      V got = ScanAll(q, nullptr, [&](const Page& p) { EXPECT_LE(held(p), reserved(c.limit)) << name; });
      if (c.streams.size() > 1) std::erase_if(got, [](const std::string& n) { return n[0] == 'w'; });
      if (c.newest) std::reverse(got.begin(), got.end());
      EXPECT_EQ(got, all) << name;
    }
  }
}

TEST_F(RecordsScan, TheDefaultLimitAndSince) {
  for (int i = 0; i < 1001; ++i) Add("app", "r", std::chrono::microseconds(i) - 1h);
  Add("app", "recent");
  ASSERT_FALSE(AppendBatch());
  Page page = MustScan({});
  EXPECT_EQ(page.Records.size(), 1000u);
  EXPECT_TRUE(page.More);
  // Since reads from now minus it, and the page's Next carries that From.
  Page recent = MustScan({.Since = 30min});
  EXPECT_EQ(Names(recent.Records), V{"recent"});
  EXPECT_FALSE(recent.More);
  EXPECT_EQ(recent.Next.From, clock_.Now().Add(-30min));
  EXPECT_EQ(recent.Next.Since, Duration::zero());
  const Time at = Time::UnixNano(At());
  EXPECT_TRUE(MustScan({.From = at, .To = at}).Records.empty());
  EXPECT_EQ(Names(MustScan({.From = at, .To = at.Add(1ns)}).Records), V{"recent"});
}

TEST_F(RecordsScan, RetentionBoundsEveryRead) {
  Reopen({.Retention = 1h, .SealAge = 1min});
  Add("app", "old", -50min);
  Add("app", "new", -5min);
  ASSERT_FALSE(AppendBatch());
  clock_.Advance(20min);  // "old" is past the retention, not yet expired
  EXPECT_EQ(Names(MustScan({.From = Time::UnixNano(At(-24h))}).Records), V{"new"});
  EXPECT_EQ(Count("select sum(count) from heads"), 2);
}

TEST_F(RecordsScan, PagesOwnTheirRecords) {
  Record& r = Add("app", "n");
  r.Body = "body";
  r.Attrs = recs_.Fields({{"k", "\"v\""}});
  r.Context = recs_.Fields({{"c", "1"}});
  ASSERT_FALSE(AppendBatch());
  Seal();
  Page page = MustScan({});
  engine_.reset();  // the page outlives its reads
  CloseAll();
  ASSERT_EQ(page.Records.size(), 1u);
  const Record& got = page.Records[0];
  EXPECT_EQ(got.Stream, "app");
  EXPECT_EQ(got.Body, "body");
  ASSERT_EQ(got.Attrs.size(), 1u);
  EXPECT_EQ(got.Attrs[0].Value, "\"v\"");
  EXPECT_EQ(got.Context[0].Key, "c");
}

TEST_F(RecordsScan, CountersAndAClosedStore) {
  Add("app", "a");
  ASSERT_FALSE(AppendBatch());
  MustScan({});
  const Stats st = engine_->Stats();
  EXPECT_EQ(st.Queries, 1u);
  EXPECT_EQ(st.ReadBlocks, 1u);
  EXPECT_EQ(st.ReadBytes, static_cast<std::uint64_t>(Count("select size from heads")));
  ASSERT_FALSE(engine_->Close(ctx_));
  auto page = engine_->Scan(ctx_, {});
  ASSERT_FALSE(page);
  EXPECT_TRUE(Is(page.error(), ErrStoreClosed));
  auto followed = engine_->Follow(ctx_, {}, 0);
  ASSERT_FALSE(followed);
  EXPECT_TRUE(Is(followed.error(), ErrStoreClosed));
}

TEST_F(RecordsScan, RowsOfAStreamWhoseNameIsNotRememberedYet) {
  // An append commits a new stream's name and rows, and only then adds the
  // name to the engine's table: reads and seals in between must still name
  // the stream. Here the rows arrive behind the engine's back.
  Add("app", "r");
  ASSERT_FALSE(AppendBatch());
  Exec("insert into streams (name) values ('fresh')");
  Exec("insert into heads (stream, late, first_at, last_at, levels, count, input, size, written_at, body) "
       "select (select id from streams where name = 'fresh'), late, first_at, last_at, levels, count, input, size, "
       "written_at, body from heads");
  Exec("insert into head_state select (select id from streams where name = 'fresh'), late, count, input, since "
       "from head_state");
  Page page = MustScan({.Newest = true});
  ASSERT_EQ(page.Records.size(), 2u);
  EXPECT_EQ(page.Records[0].Stream, "fresh");  // the head row of the higher id ranks first
  EXPECT_EQ(page.Records[1].Stream, "app");
  Reopen({.SealAge = 1min});
  Exec("insert into streams (name) values ('later')");
  Exec("update heads set stream = (select id from streams where name = 'later') where id = 2");
  Exec("update head_state set stream = (select id from streams where name = 'later') where stream = 2");
  EXPECT_EQ(Seal().SealedSegments, 2);
  auto f = engine_->Follow(ctx_, {}, 0);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->Records.size(), 2u);
  EXPECT_EQ(f->Records[0].Stream == "later" ? f->Records[0].Stream : f->Records[1].Stream, "later");
}

}  // namespace
}  // namespace quernhold::records
