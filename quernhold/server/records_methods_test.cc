// The records methods through the client over a real socket: appends whole
// or not at all, pages and follows continued from their trailers, lines
// uploaded in pieces, the damage list and its drop for admins only.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "quernhold/internal/testutil/store_fixture.h"
#include "quernhold/records/records.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/rm_test_util.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/server/wire/server_messages.h"

namespace quernhold::server::testing {
namespace {

namespace method = detail::method;

// A fixture for the records methods over the client. OpenEngine hands its engine to the server
// through options_, so a test calls it before Start. Rec stamps records from one base time per
// test. Append, Names and Numbered turn batches and pages into plain values the tests can compare.
class RecordsMethods : public ClientFixture {
 protected:
  // Opens the engine here when a test needs it in hand (sealing, flushing).
  void OpenEngine() {
    // A seal age of 1ms lets a test seal everything it has appended by sleeping 5ms and then
    // calling Maintain.
    auto r = records::Open(Context(), *store_, {.SealAge = 1ms});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    engine_ = *r;
    // The server takes this engine, so direct Maintain or Flush calls and the methods act on the
    // same records.
    options_.Records = engine_;
  }

  // A record of stream at the i-th microsecond past a second ago.
  wire::Record Rec(std::string name, int i, std::string stream = "app") {
    // base_ is set once per test, one second before the store's clock, so every record lies in the
    // past. Record i is at base_ + i*1000 ns: i=6000 is 6ms past base_, and even the highest i
    // used here, 22383, stays about 22ms past it.
    if (base_ == 0) base_ = store_->Now().UnixNano() - 1'000'000'000;
    return wire::Record{.At = base_ + i * 1000, .Stream = std::move(stream), .Name = std::move(name)};
  }
  Error Append(client::Conn& c, std::vector<wire::Record> records) {
    auto r = Call<wire::Empty>(c, method::kRecordsAppend, wire::RecordsBatch{.Records = std::move(records)});
    // An empty Error on success, so ASSERT_FALSE(Append(...)) asserts that the append was
    // accepted.
    return r ? Error{} : r.error();
  }
  static std::vector<std::string> Names(const std::vector<std::string>& items) {
    std::vector<std::string> names;
    for (const wire::Record& r : Decoded<wire::Record>(items)) names.push_back(r.Name);
    return names;
  }
  static std::vector<std::string> Numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
    return out;
  }

  std::shared_ptr<records::Store> engine_;
  std::int64_t base_ = 0;
};

// A batch is refused as a whole: the error names the first bad record by index, stream and name,
// and no record of the batch is stored.
TEST_F(RecordsMethods, OneBadRecordRefusesTheWholeBatchAndIsNamed) {
  Start();
  client::Conn c = Dial();
  struct Case {
    std::size_t bad;
    std::optional<std::string> trace, span;
    std::string message;
  };
  for (const Case& t : {
           Case{2, std::string(8, 't'), {},
                "record 2 (stream \"app\", name \"r2\"): invalid request: a trace id of 8 bytes, not 16"},
           Case{0, {}, std::string(16, 's'),
                "record 0 (stream \"app\", name \"r0\"): invalid request: a span id of 16 bytes, not 8"},
       }) {
    std::vector<wire::Record> batch;
    for (int i = 0; i < 4; i++) batch.push_back(Rec("r" + std::to_string(i), i));
    // Neither case makes record 1 the bad one, so its empty trace id stays in each batch; the
    // error must still point at the bad record and not at this one.
    batch[1].TraceID = "";  // an empty id is no id, and accepted
    // The bad record gets only the field its case sets. The other field stays empty, so only one
    // fault is reported.
    batch[t.bad].TraceID = t.trace;
    batch[t.bad].SpanID = t.span;
    const wire::Error e = WireError(Append(c, batch));
    EXPECT_EQ(e.Code, "invalid");
    EXPECT_EQ(e.Message, t.message);
    // "call" carries the index of the bad record within the batch, here 2 and then 0.
    EXPECT_EQ(e.What, (wire::NameMap{{"call", std::to_string(t.bad)}, {"stream", "app"}, {"name", batch[t.bad].Name}}));
  }
  // Both batches were refused, so a read of everything must find nothing.
  auto page = Stream(c, method::kRecordsRead, wire::RecordsQuery{});
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_TRUE(page->items.empty()) << "a refused batch stored records";
}

TEST_F(RecordsMethods, RecordsComeBackAsTheyWereAppended) {
  Start();
  client::Conn c = Dial();
  wire::Record full = Rec("full", 1);
  full.Level = 4;
  full.Body = "the body";
  full.TraceID = std::string(16, '\x07');
  full.SpanID = std::string(8, '\x09');
  full.Context = {{"user", "\"ann\""}};
  full.Attrs = {{"n", "3"}, {"ok", "true"}};
  wire::Record bare = Rec("bare", 2, "other");
  bare.Body = "";  // present though empty
  bare.TraceID = "";
  // full fills every optional field, and bare has an empty body and an empty trace id on another
  // stream, to show what survives the round trip.
  ASSERT_FALSE(Append(c, {full, bare}));
  auto page = Stream(c, method::kRecordsRead, wire::RecordsQuery{});
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // An empty trace id is stored as no id, while the empty Body stays present; the expected record
  // is changed to match.
  bare.TraceID.reset();  // no id comes back as none
  EXPECT_EQ(Decoded<wire::Record>(page->items), (std::vector<wire::Record>{full, bare}));
  wire::RecordsPage trailer;
  ASSERT_FALSE(trailer.Decode(page->trailer));
  EXPECT_FALSE(trailer.More);
}

// Reads with a limit of 10 and feeds each trailer's From and To into the next query. 25 records
// give pages of 10, 10 and 5, in the order they were appended.
TEST_F(RecordsMethods, ReadsContinueFromTheTrailerUntilTheLastPage) {
  Start();
  client::Conn c = Dial();
  std::vector<wire::Record> batch;
  for (int i = 0; i < 25; i++) batch.push_back(Rec("r" + std::to_string(i), i));
  ASSERT_FALSE(Append(c, batch));

  wire::RecordsQuery q{.Limit = 10};
  std::vector<std::string> names;
  int pages = 0;
  for (;;) {
    auto page = Stream(c, method::kRecordsRead, q);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    pages++;
    EXPECT_LE(page->items.size(), 10u);
    for (std::string& n : Names(page->items)) names.push_back(n);
    wire::RecordsPage trailer;
    ASSERT_FALSE(trailer.Decode(page->trailer));
    if (!trailer.More) break;
    // This guard ends the test if the trailer keeps asking for more pages.
    ASSERT_LT(pages, 10) << "the pages do not end";
    q.From = trailer.From;
    q.To = trailer.To;
  }
  EXPECT_EQ(names, Numbered("r", 25));
  EXPECT_EQ(pages, 3);

  // Nothing matches: the RESPONSE and the trailer alone.
  auto none = Stream(c, method::kRecordsRead, wire::RecordsQuery{.Streams = {"nothing"}});
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->items.empty());
  wire::RecordsPage trailer;
  ASSERT_FALSE(trailer.Decode(none->trailer));
  EXPECT_FALSE(trailer.More);
}

// Queries that break a bound are refused with "invalid". The first case asks for 1<<40 records,
// and the expected message reports a limit of 2147483647.
TEST_F(RecordsMethods, BadQueriesAreRefusedBeforeAnythingIsSent) {
  Start();
  client::Conn c = Dial();
  struct Case {
    wire::RecordsQuery q;
    std::string message;
  };
  for (const Case& t : {
           Case{{.Limit = std::uint64_t{1} << 40}, "invalid request: a limit of 2147483647 records, not 1 to 10000"},
           Case{{.TraceID = "abc"}, "invalid request: a trace id of 3 bytes, not 16"},
       }) {
    const wire::Error e = WireError(Stream(c, method::kRecordsRead, t.q));
    EXPECT_EQ(e.Code, "invalid");
    EXPECT_EQ(e.Message, t.message);
  }
}

TEST_F(RecordsMethods, ARecordPastTheAgreedBodyEndsThePageWithAnError) {
  Start();
  client::Conn wide = Dial();
  // This connection agrees to bodies of at most 1024 bytes. The 4000-byte record is appended
  // through `wide`, which has the default limit.
  client::Conn c = Dial({.MaxBody = 1024});
  wire::Record small = Rec("small", 1), big = Rec("big", 2);
  big.Body = std::string(4000, 'x');
  ASSERT_FALSE(Append(wide, {small, big}));
  auto st = c.Open(Context(), method::kRecordsRead, wire::RecordsQuery{}, true);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Response(Context()).has_value());
  // The first item is the small record. The next one would exceed the agreed body, so it comes
  // back as a wire Error in place of data.
  auto first = st->Next(Context());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(Names({first->body}), std::vector<std::string>{"small"});
  auto failed = st->Next(Context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(As<wire::Error>(failed.error()), nullptr) << failed.error().Text();
  // The connection goes on.
  EXPECT_TRUE(Stream(c, method::kRecordsRead, wire::RecordsQuery{.Limit = 1}).has_value());
}

TEST_F(RecordsMethods, APageHoldsItsWeightUntilItIsSent) {
  // A 1 GiB budget leaves room for the whole page of 2000 records to be reserved at once.
  ReopenWithMemory(1 << 30);
  Start();
  client::Conn c = Dial();
  std::vector<wire::Record> batch;
  std::int64_t weight = 0;
  for (int i = 0; i < 2000; i++) {
    batch.push_back(Rec("r" + std::to_string(i), i));
    batch.back().Body = "b";
    batch.back().Attrs = {{"k", "1"}};
    // The expected weight of each record, summed over the batch. For "r0" it is 3+2+1+64+18 = 88,
    // and for "r1999" it is 3+5+1+64+18 = 91.
    weight += 3 + static_cast<std::int64_t>(batch.back().Name.size()) + 1 + 64 + (1 + 1 + 16);
  }
  ASSERT_FALSE(Append(c, batch));
  // A small window stops the answer part way, holding its weight.
  client::Conn slow = Dial({.Window = 4096});
  auto st = slow.Open(Context(), method::kRecordsRead, wire::RecordsQuery{.Limit = 2000}, true);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Response(Context()).has_value());
  EXPECT_TRUE(MemoryInUseBecomes(weight));
  EXPECT_FALSE(Drain(*st));
  // Once the stream is drained the page's weight is released, and the budget returns to zero.
  EXPECT_TRUE(MemoryInUseBecomes(0));
}

TEST_F(RecordsMethods, ALonePageIsSentByTheReaderWhichReadsOnWhileItWaitsForCredit) {
  Start();
  client::Conn c = Dial();
  std::vector<wire::Record> batch;
  for (int i = 0; i < 2000; i++) batch.push_back(Rec("r" + std::to_string(i), i));
  ASSERT_FALSE(Append(c, batch));
  // The page is far larger than this connection's window: its reader, which
  // sends it, must read the client's grants itself.
  client::Conn slow = Dial({.Client = "slow", .Window = 4096});
  auto st = slow.Open(Context(), method::kRecordsRead, wire::RecordsQuery{.Limit = 2000}, true);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Response(Context()).has_value());
  // Meanwhile another call of the connection is read and answered.
  EXPECT_TRUE(Call<wire::RecordsDamages>(slow, method::kRecordsDamaged, wire::Empty{}).has_value());
  std::size_t items = 0;
  for (;;) {
    auto piece = st->Next(Context());
    ASSERT_TRUE(piece.has_value()) << piece.error().Text();
    if (piece->last) break;
    items++;
  }
  EXPECT_EQ(items, 2000u);
  // The page on the reader (counted once it is over), the damage list on a
  // worker.
  for (const auto& session : server_->state().Sessions()) {
    if (session->client() != "slow") continue;
    // The page is counted as answered by the reader only after it is over, so the test polls for
    // up to about 10 seconds.
    for (int tries = 0; tries < 10000 && session->AnsweredByReader() == 0; tries++)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(session->AnsweredByReader(), 1);
    // The damage list is the only call that started a worker.
    EXPECT_EQ(session->WorkersStarted(), 1);
  }

  // A page cancelled while it waits for credit lets the reader go.
  {
    // Leaving this scope drops the stream while it waits for credit. The read that follows shows
    // the connection is still served.
    auto cancelled = slow.Open(Context(), method::kRecordsRead, wire::RecordsQuery{.Limit = 2000}, true);
    ASSERT_TRUE(cancelled.has_value());
    ASSERT_TRUE(cancelled->Response(Context()).has_value());
  }
  auto after = Stream(slow, method::kRecordsRead, wire::RecordsQuery{.Limit = 3});
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(after->items.size(), 3u);
}

// The costliest pages to answer, asked over and over by two clients each:
// a search that matches long bodies at every place but the last, a long
// list of names over waiting and over sealed records, one attribute or
// context field asked 100,000 times, one key asked with 100,000 values, and
// the 16,384 distinct attribute or context keys of a segment of 16 blocks. Meanwhile
// another client's read of one record of another stream is served
// promptly, every time.
TEST_F(RecordsMethods, CostlyPagesKeepNoOtherReadWaiting) {
  OpenEngine();
  Start();
  client::Conn c = Dial();
  // The records' own name "event" comes last among 100,001 names, so a match is found only after
  // every other name has been tried.
  std::vector<std::string> names = Numbered("n", 100000);
  names.push_back("event");  // the records' own name, last
  auto named = [&](const std::string& stream, int from) {
    std::vector<wire::Record> batch;
    for (int i = 0; i < 2000; i++) {
      batch.push_back(Rec("event", from + i, stream));
      batch.back().Attrs = {{"u", "1"}};
      batch.back().Context = {{"c", "1"}};
    }
    return batch;
  };
  // The "sealed" stream is appended before Maintain, and the "waiting" stream after it, so one is
  // sealed and the other is not.
  ASSERT_FALSE(Append(c, named("sealed", 0)));
  // 16,384 records of one attribute and one context field each, every key
  // its own: one segment of 16,384 distinct keys of each kind, in 16 blocks.
  std::vector<wire::RecordField> keyed;
  for (const std::string& k : Numbered("k", 16384)) keyed.push_back({k, "1"});
  // Four appends of 4096 records, keys k0 to k16383, each record with its own attribute key and
  // context key.
  for (int i = 0; i < 16384; i += 4096) {
    std::vector<wire::Record> batch;
    for (int k = i; k < i + 4096; k++) {
      batch.push_back(Rec("keyed", 6000 + k, "keys"));
      batch.back().Attrs = {keyed[k]};
      batch.back().Context = {keyed[k]};
    }
    ASSERT_FALSE(Append(c, batch));
  }
  auto valued = [](const std::string& key) {  // 100,000 values of one key, none held
    std::vector<wire::RecordField> fields;
    // Values 2 to 100001 never include the "1" every record holds, so these queries match nothing.
    for (int i = 2; i < 100002; i++) fields.push_back({key, std::to_string(i)});
    return fields;
  };
  std::this_thread::sleep_for(5ms);  // past the seal age
  ASSERT_FALSE(engine_->Maintain(Context()));
  ASSERT_FALSE(Append(c, named("waiting", 2000)));
  // 24 requests of four 250,000-byte records, 96 in all. The search of 1023 'a's followed by 'b'
  // matches each body at every place but never to the end.
  for (int i = 0; i < 96; i += 4) {  // four a request
    std::vector<wire::Record> batch;
    for (int k = i; k < i + 4; k++) {
      batch.push_back(Rec("long", 4000 + k, "long"));
      batch.back().Body = std::string(250000, 'a');
    }
    ASSERT_FALSE(Append(c, batch));
  }
  // The one record of "other", which the prompt reader below asks for each time.
  ASSERT_FALSE(Append(c, {Rec("other", 5000, "other")}));

  struct Case {
    std::string what;
    wire::RecordsQuery q;
    std::size_t records;
  };
  for (const Case& t : {
           Case{"a search matching long bodies up to its last byte",
                {.Streams = {"long"}, .Search = std::string(1023, 'a') + "b"}, 0},
           Case{"100,001 names over waiting records", {.Streams = {"waiting"}, .Names = names, .Limit = 10}, 10},
           Case{"100,001 names over sealed records", {.Streams = {"sealed"}, .Names = names, .Limit = 10}, 10},
           Case{"one attribute 100,000 times over sealed records",
                {.Streams = {"sealed"}, .Attrs = std::vector<wire::RecordField>(100000, {"u", "1"}), .Limit = 10}, 10},
           Case{"one context field 100,000 times over sealed records",
                {.Streams = {"sealed"}, .Context = std::vector<wire::RecordField>(100000, {"c", "1"}), .Limit = 10},
                10},
           Case{"one attribute key with 100,000 values over sealed records",
                {.Streams = {"sealed"}, .Attrs = valued("u")}, 0},
           Case{"one context key with 100,000 values over sealed records",
                {.Streams = {"sealed"}, .Context = valued("c")}, 0},
           Case{"16,384 attribute keys of one segment", {.Streams = {"keys"}, .Attrs = keyed}, 0},
           Case{"16,384 context keys of one segment", {.Streams = {"keys"}, .Context = keyed}, 0},
       }) {
    SCOPED_TRACE(t.what);
    std::atomic<bool> done{false};
    std::atomic<int> pages{0}, failed{0};
    std::vector<std::jthread> costly;
    for (int i = 0; i < 2; i++)
      costly.emplace_back([&] {
        client::Conn own = Dial();
        while (!done) {
          auto page = Stream(own, method::kRecordsRead, t.q);
          if (page.has_value() && page->items.size() == t.records) {
            pages++;
            continue;
          }
          ADD_FAILURE() << t.what << ": " << (page ? std::to_string(page->items.size()) : page.error().Text());
          failed++;
        }
      });
    client::Conn reader = Dial();
    // At least 20 reads, and on until the costly clients have asked four
    // pages, so that the reads overlap them.
    for (int i = 0; i < 20 || pages + failed < 4; i++) {
      const auto started = SteadyClock::now();
      auto page = Stream(reader, method::kRecordsRead, wire::RecordsQuery{.Streams = {"other"}, .Limit = 1});
      const auto took = SteadyClock::now() - started;
      ASSERT_TRUE(page.has_value()) << page.error().Text();
      EXPECT_EQ(Names(page->items), std::vector<std::string>{"other"});
      EXPECT_LT(took, 1s) << "read " << i << " waited behind the costly pages";
      std::this_thread::sleep_for(50ms);
    }
    done = true;
    // Clearing the jthreads joins them, and each ends once it sees done.
    costly.clear();
    EXPECT_GT(pages, 0);
  }
}

TEST_F(RecordsMethods, FollowsContinueFromTheTrailersCursor) {
  OpenEngine();
  Start();
  client::Conn c = Dial();
  std::vector<wire::Record> batch;
  for (int i = 0; i < 25; i++) batch.push_back(Rec("f" + std::to_string(i), i));
  ASSERT_FALSE(Append(c, batch));
  std::this_thread::sleep_for(5ms);  // past the seal age
  ASSERT_FALSE(engine_->Maintain(Context()));

  // A follow sealed 25 records and resumes from each trailer's Segment and Row. It ends on an
  // empty answer.
  wire::RecordsCursor cursor{.Limit = 10};
  std::vector<std::string> names;
  for (int calls = 0;; calls++) {
    ASSERT_LT(calls, 10) << "the follow does not end";
    auto got = Stream(c, method::kRecordsFollow, cursor);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    wire::RecordsCursor next;
    ASSERT_FALSE(next.Decode(got->trailer));
    // The trailer's cursor carries no Limit and no Expired count; only its position is used.
    EXPECT_EQ(next.Limit, 0u);
    EXPECT_EQ(next.Expired, 0u);
    if (got->items.empty()) break;
    EXPECT_LE(got->items.size(), 10u);
    for (std::string& n : Names(got->items)) names.push_back(n);
    cursor.Segment = next.Segment;
    cursor.Row = next.Row;
  }
  EXPECT_EQ(names, Numbered("f", 25));

  // A negative segment is refused as invalid.
  const wire::Error e = WireError(Stream(c, method::kRecordsFollow, wire::RecordsCursor{.Segment = -1}));
  EXPECT_EQ(e.Code, "invalid");
}

// Records of 250,000 bytes that compress to almost nothing, 40 MB in all,
// under a budget of 32 MiB: a follow of 2,000 and a page of 2,000 each take
// what fits in their reservations, so each answer holds only a part of the
// budget, and the trailers lead through every record.
TEST_F(RecordsMethods, LargeRecordsAreFollowedAndReadWithinASmallBudget) {
  // A 32 MiB budget is smaller than the 160 records of 250,000 bytes each, 40,000,000 bytes in
  // all.
  ReopenWithMemory(32 << 20);
  OpenEngine();
  Start();
  client::Conn c = Dial();
  constexpr int kRecords = 160;
  const std::string body(250000, 'a');
  for (int i = 0; i < kRecords; i += 4) {  // four a request, within the agreed body
    std::vector<wire::Record> batch;
    for (int k = i; k < i + 4; k++) {
      batch.push_back(Rec("r" + std::to_string(k), k, "big"));
      batch.back().Body = body;
    }
    ASSERT_FALSE(Append(c, batch));
  }
  std::this_thread::sleep_for(5ms);  // past the seal age
  ASSERT_FALSE(engine_->Maintain(Context()));

  // Each answer in turn, until the trailer says the records are all read.
  auto all = [&](wire::Method m, auto req, auto next) {
    std::vector<std::string> names;
    for (int calls = 0; calls < kRecords; calls++) {
      auto got = Stream(c, m, req);
      if (!got) {
        ADD_FAILURE() << "call " << calls << ": " << got.error().Text();
        break;
      }
      // No single answer holds all 160 records, so each call was cut short by its reservation.
      EXPECT_LT(got->items.size(), static_cast<std::size_t>(kRecords));
      for (std::string& n : Names(got->items)) names.push_back(n);
      // next updates req in place for the following call and decides whether to go on.
      if (!next(got->trailer, got->items.empty(), req)) break;
    }
    return names;
  };
  const std::vector<std::string> followed =
      all(method::kRecordsFollow, wire::RecordsCursor{.Limit = 2000},
          [](const std::string& trailer, bool none, wire::RecordsCursor& req) {
            wire::RecordsCursor next;
            EXPECT_FALSE(next.Decode(trailer));
            req.Segment = next.Segment;
            req.Row = next.Row;
            // A follow is over when an answer is empty; a read is over when its trailer's More is
            // false.
            return !none;
          });
  EXPECT_EQ(followed, Numbered("r", kRecords));
  const std::vector<std::string> read =
      all(method::kRecordsRead, wire::RecordsQuery{.Streams = {"big"}, .Limit = 2000},
          [](const std::string& trailer, bool, wire::RecordsQuery& req) {
            wire::RecordsPage page;
            EXPECT_FALSE(page.Decode(trailer));
            req.From = page.From;
            req.To = page.To;
            return page.More;
          });
  EXPECT_EQ(read, Numbered("r", kRecords));
  // Both loops have finished, so every reservation must have been released.
  EXPECT_TRUE(MemoryInUseBecomes(0));
}

TEST_F(RecordsMethods, LinesUploadedInPiecesBecomeRecords) {
  OpenEngine();
  Start();
  client::Conn c = Dial();
  auto st = c.Open(Context(), method::kRecordsLines, wire::RecordsStream{.Stream = "worker"}, false);
  ASSERT_TRUE(st.has_value());
  // The pieces break lines mid-word. Text is joined across pieces, and the last line becomes a
  // record even though it has no newline.
  for (std::string_view piece : {"first li", "ne\nsecond line\nthe last", " line without an end"})
    ASSERT_FALSE(st->Send(Context(), piece, false));
  // An empty send with the end flag closes the upload before the answer is read.
  ASSERT_FALSE(st->Send(Context(), "", true));
  auto answer = st->Response(Context());
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  ASSERT_FALSE(engine_->Flush(Context()));
  auto page = Stream(c, method::kRecordsRead, wire::RecordsQuery{.Streams = {"worker"}});
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  std::vector<std::string> bodies;
  // "(none)" marks a record with no body, so the comparison would show it.
  for (const wire::Record& r : Decoded<wire::Record>(page->items)) bodies.push_back(r.Body.value_or("(none)"));
  EXPECT_EQ(bodies, (std::vector<std::string>{"first line", "second line", "the last line without an end"}));
}

TEST_F(RecordsMethods, LinesNeedAStreamAndAnUpload) {
  Start();
  client::Conn c = Dial();
  {
    // A lines call with no stream is refused as invalid.
    auto st = c.Open(Context(), method::kRecordsLines, wire::RecordsStream{}, false);
    ASSERT_TRUE(st.has_value());
    const wire::Error e = WireError(st->Response(Context()));
    EXPECT_EQ(e.Code, "invalid");
    EXPECT_EQ(e.Message, "invalid request: records: lines of no stream");
  }
  // The engine was not opened in this test, and the refusal must not open it and create
  // records.db.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("store/records.db"))) << "the engine opened for no stream";
  // A plain call with a stream but no upload is refused as well.
  auto r = c.Call(Context(), method::kRecordsLines, wire::RecordsStream{.Stream = "worker"});
  EXPECT_EQ(WireError(r).Code, "invalid");
}

TEST_F(RecordsMethods, DamageIsListedAndDroppedByAdminsOnly) {
  OpenEngine();
  // The data token is set before Start, so the remote connection made through DialData is
  // accepted.
  ServeDataToken();
  Start();
  client::Conn admin = Dial();
  auto fresh = Call<wire::RecordsDamages>(admin, method::kRecordsDamaged, wire::Empty{});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_TRUE(fresh->Damages.empty());

  ASSERT_FALSE(Append(admin, {Rec("a", 1), Rec("b", 2)}));
  // Flips the last byte of each head's body: 0x00 becomes 0x01, and any other byte becomes 0x00.
  testutil::ExecIn(dir_.Join("store/records.db"),
                             "update heads set body = cast(substr(body, 1, length(body) - 1) || case when "
                             "substr(body, -1) = x'00' then x'01' else x'00' end as blob)");
  const wire::Error read = WireError(Stream(admin, method::kRecordsRead, wire::RecordsQuery{}));
  // The read fails with "corrupt" and names the stream and the head row. Because the head is
  // damaged, no segment is named.
  EXPECT_EQ(read.Code, "corrupt");
  EXPECT_EQ(read.What.at("stream"), "app");
  EXPECT_EQ(read.What.at("head row"), "1");
  EXPECT_FALSE(read.What.contains("segment"));
  auto listed = Call<wire::RecordsDamages>(admin, method::kRecordsDamaged, wire::Empty{});
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->Damages.size(), 1u);
  const wire::RecordsDamage d = listed->Damages[0];
  EXPECT_EQ(d.Stream, "app");
  EXPECT_EQ(d.HeadRow, 1);
  EXPECT_EQ(d.Segment, 0);
  // The damage entry's From matches the "from" field of the read's error, so the listed entry can
  // be passed to a drop as it stands.
  EXPECT_EQ(std::to_string(d.From), read.What.at("from"));

  client::Conn data = DialData();
  // The data connection is refused with "permission", and the damaged head is still there.
  const wire::Error refused = WireError(data.Call(Context(), method::kRecordsDrop, d));
  EXPECT_EQ(refused.Code, "permission");
  EXPECT_EQ(refused.Message, "only an admin connection can do this: records: a drop is a repair");
  EXPECT_EQ(testutil::CountIn(dir_.Join("store/records.db"), "select count(*) from heads"), 1);

  // The admin's drop removes the head. After it the damage list and the read are both empty.
  auto dropped = admin.Call(Context(), method::kRecordsDrop, d);
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();
  EXPECT_EQ(testutil::CountIn(dir_.Join("store/records.db"), "select count(*) from heads"), 0);
  auto after = Call<wire::RecordsDamages>(admin, method::kRecordsDamaged, wire::Empty{});
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->Damages.empty());
  auto page = Stream(admin, method::kRecordsRead, wire::RecordsQuery{});
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_TRUE(page->items.empty());
}

}  // namespace
}  // namespace quernhold::server::testing
