/*
 * Tests for the line layer: LevelOf finds a level in one line of text, ExactFields and
 * LogfmtFields read a line into fields, and line writers cut written bytes into records and join
 * continuation lines into them. FakeSink stands in for the store: each writer registers with it,
 * every record it receives becomes its JSON line without time and stream, and Idle plays the
 * periodic flush by calling HandOverIdle on each writer still alive. The LinesOnStore tests run
 * the same writers, plus log calls through a Handler, against a real store, checking what Flush
 * and Close hand over and what is counted as dropped.
 */
#include "quernhold/records/lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "quernhold/records/console.h"
#include "quernhold/records/engine_test_util.h"
#include "quernhold/records/handler.h"
#include "quernhold/records/line_level.h"
#include "quernhold/records/sink.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;

// The cases fix the scale: trace -8, debug -4, info 0, warn 4, error 8, fatal 12, and std::nullopt
// when no level is found. Only the first line is searched. Colour escapes are skipped. An unknown
// level= value falls through to the word search, and lowercase words are seen only in forms such
// as "[warn]" or level=.
TEST(LineLevel, OfText) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> level;
  };
  // With 100 x's, " ERROR" puts the word at offset 101, where it is not found; the 90-x case puts
  // it at offset 91, where it is.
  const std::string pad(100, 'x');
  const std::vector<Case> cases = {
      {"I0102 15:04:05.000000 1 server.cc:10] started", 0},
      {"W0102 15:04:05.000000 1 server.cc:10] started", 4},
      {"E0102 x", 8},
      {"F1 x", 12},
      {"Info", std::nullopt},
      {"1234:M 13 Dec 2026 21:07:03.042 * Ready to accept connections", 0},
      {"1234:S 13 Dec 2026 21:07:03 # Warning", 4},
      {"1:C 13 Dec 2026 21:07:03.042 - connected", -4},
      {"1:X 13 Dec 2026 21:07:03.042 . x", -4},
      {"1234:M 13 Dec 2026 21:07:03.042 ! odd mark", std::nullopt},
      {"12a4:M 13 Dec 2026 21:07:03.042 * x", std::nullopt},
      {"1234:M 13 Foo 2026 21:07:03.042 * x", std::nullopt},
      {"level=info msg=x", 0},
      {"ts=1 level=\"WARN\" msg=x", 4},
      {"ts=1 lvl=error", 8},
      {"xlevel=error ERROR", 8},
      {"level=verbose but ERROR follows", 8},
      {"level=verbose", std::nullopt},
      {"[warn] disk low", 4},
      {"[Warn] disk low", 4},
      {"warn: disk low", std::nullopt},
      {"error: x", std::nullopt},
      {"ERROR: x", 8},
      {"a WARN b", 4},
      {"LOG: started", 0},
      {"LOG started", std::nullopt},
      {"\x1b[32minfo\x1b[0m ok", 0},
      {"\x1b[31m   error\x1b[0m ok", 8},
      {"\x1b[31merror \x1b[0m ok", std::nullopt},
      {"time=2026 \x1b[1;33mWARN\x1b[0m x", 4},
      {"boom FATAL crit", 12},
      {"TRACE x", -8},
      {"Debug DBG", -4},
      {"Errors ERRORS", std::nullopt},
      {pad + " ERROR", std::nullopt},
      {std::string(90, 'x') + " ERROR", 8},
      {"ok\nERROR on the second line", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelOf(c.text, nullptr), c.level) << c.text;
}

// The fields a text reads into, as k=v pairs (v the JSON text); "-" when it
// reads into none.
std::string FieldsOf(bool (*read)(std::string_view, FieldBuilder&), std::string_view t) {
  // The builder keeps keys and values in the order they were read; FieldsOf joins them with single
  // spaces.
  FieldBuilder b;
  // A false return means the text is not in that form, whatever the builder may hold.
  if (!read(t, b)) return "-";
  std::string out;
  for (std::size_t i = 0; i < b.size(); i++) {
    if (!out.empty()) out += ' ';
    out += std::string(b.Key(i)) + "=" + std::string(b.Value(i));
  }
  return out;
}

// Only a compact object is accepted: "level": "warn" with a space is rejected, yet inner values
// are kept verbatim, spaces included. Duplicate keys stay. Escaped keys are unescaped, and the raw
// "<" key is refused. Empty objects, trailing text, two objects and arrays all give "-".
TEST(LineLevel, ExactJSON) {
  struct Case {
    std::string text, fields;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"level":"warn","msg":"disk low"})", R"(level="warn" msg="disk low")"},
           {R"({"level": "warn"})", "-"},
           {R"({"a":[1, 2],"a":{"b" : 1}})", R"(a=[1, 2] a={"b" : 1})"},
           {R"({"\u003c":1})", "<=1"},
           {R"({"<":1})", "-"},
           {R"({})", "-"},
           {R"({"a":1} )", "-"},
           {R"({"a":1}{"b":2})", "-"},
           {R"({"a":})", "-"},
           {R"([1])", "-"},
       })
    EXPECT_EQ(FieldsOf(ExactFields, c.text), c.fields) << c.text;
  // 129 keys: one past what the reader takes, so the whole line is refused rather than cut.
  std::string many = "{";
  for (int i = 0; i < 129; i++) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  EXPECT_EQ(FieldsOf(ExactFields, many + "}"), "-");
}

// One pair alone, doubled or trailing spaces, and quotes that are not needed all reject the line.
// Values that are valid JSON numbers, true or null stay bare; others such as 007 or an empty value
// become JSON strings.
TEST(LineLevel, Logfmt) {
  struct Case {
    std::string text, fields;
  };
  for (const Case& c : std::vector<Case>{
           {R"(level=info msg="hello world")", R"(level="info" msg="hello world")"},
           {"msg=hello", "-"},
           {"a=1  b=2", "-"},
           {"a=1 b=2 ", "-"},
           {"a=007 b=-1.5 c= d=true e=null f=1e3", R"(a="007" b=-1.5 c="" d=true e=null f=1e3)"},
           {R"(a=1 b="x y")", R"(a=1 b="x y")"},
           {R"(a=1 b="xy")", "-"},
           {R"(a=1 b="x\"y")", R"(a=1 b="x\"y")"},
           {R"(a=1 b="x\u0020y")", R"(a=1 b="x\u0020y")"},
           {R"(a=1 b="x\u0079")", "-"},
           {R"(a=1 b="unclosed)", "-"},
           {"a=1 =2", "-"},
           {"a=1 b=x\"y", "-"},
           {"a=1 b=tab\there", "-"},
       })
    EXPECT_EQ(FieldsOf(LogfmtFields, c.text), c.fields) << c.text;
  std::string pairs;
  // 128 pairs are accepted and a 129th rejects the line, so the pair limit is exactly 128.
  for (int i = 0; i < 128; i++) pairs += (i ? " k" : "k") + std::to_string(i) + "=1";
  EXPECT_NE(FieldsOf(LogfmtFields, pairs), "-");
  EXPECT_EQ(FieldsOf(LogfmtFields, pairs + " k=1"), "-");
}

// A sink that keeps the JSON line of every record and counts dropped lines.
class FakeSink final : public RecordSink {
 public:
  // A fixed time, so the time prefix erased in Enqueue always matches.
  Time Now() const override { return Time::Date(2026, 12, 13, 21, 7, 3, 42'000'000); }
  void Enqueue(const Record& r) const override {
    std::string line;
    AppendJSONLine(line, r);
    // AppendJSONLine ends with the closing brace and then the line feed, so two pop_backs leave
    // the fields open at the end.
    line.pop_back();  // the line feed
    line.pop_back();  // the closing brace
    line.erase(0, std::string_view(R"({"time":"2026-12-13T21:07:03.042Z",)").size());
    const std::string_view stream = R"("stream":"s")";
    const std::size_t at = line.find(stream);
    // The comma after the stream field is removed too, unless the stream field ends the line.
    line.erase(at, stream.size() + (at + stream.size() < line.size() ? 1 : 0));
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  void CountDiscardedLine() const override { discarded_++; }
  // Writers are held weakly, so Idle skips any already destroyed. Returning false tells a new
  // writer the store is closing, and its writes then fail.
  bool Register(std::shared_ptr<detail::HandOver> w) const override {
    writers_.push_back(w);
    return !stopped_;
  }
  // What a periodic flush does to every writer.
  void Idle() const {
    for (const auto& w : writers_)
      if (auto h = w.lock()) h->HandOverIdle();
  }
  mutable std::vector<std::weak_ptr<detail::HandOver>> writers_;
  bool stopped_ = false;
  // The records so far, emptied: their JSON lines without time and stream.
  std::vector<std::string> Take() const {
    // Enqueue can run on a writer's thread, so taking the lines swaps them out under the same
    // lock.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  mutable int discarded_ = 0;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

using Texts = std::vector<std::string>;

// Each case writes its pieces, closes, and compares the records. A write after Close must fail
// with ErrStoreClosed, and a second Close must still succeed. Lines join a record when they are
// indented, look like stack or traceback lines, or continue a JSON document whose braces are not
// yet balanced.
TEST(LineWriters, CutAndJoin) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    Texts records;  // after Close
  };
  const std::vector<Case> cases = {
      {"a line in pieces", {"ab", "cd", "ef", "\n"}, {R"("msg":"abcdef")"}},
      {"two lines in one write", {"a\nb\n"}, {R"("msg":"a")", R"("msg":"b")"}},
      {"a stack trace",
       {"ERROR boom\njava.lang.RuntimeException: x\n\tat Foo.bar\nCaused by: y\nnext\n"},
       {R"("level":"ERROR","msg":"ERROR boom\njava.lang.RuntimeException: x\n\tat Foo.bar\nCaused by: y")",
        R"("msg":"next")"}},
      {"a traceback",
       {"Traceback (most recent call last):\n  File \"a.py\"\nValueError: bad value\napp.run()\n"},
       {R"("msg":"Traceback (most recent call last):\n  File \"a.py\"\nValueError: bad value")",
        R"x("msg":"app.run()")x"}},
      {"a JSON document over lines",
       {"{\n  \"level\": \"error\",\n  \"s\": \"}{\\\"\"\n}\n[\n1]\nafter\n"},
       {R"("msg":"{\n  \"level\": \"error\",\n  \"s\": \"}{\\\"\"\n}")", R"("msg":"[\n1]")", R"("msg":"after")"}},
      {"a document closed on its first line is not followed", {"{\"a\":1}\n  indented\n{}\n"},
       {R"("msg":"{\"a\":1}\n  indented")", R"("msg":"{}")"}},
      {"compact JSON", {R"({"level":"warn","msg":"disk low"})" "\n"},
       {R"("level":"WARN","event":"json","level":"warn","msg":"disk low")"}},
      {"JSON levels",
       {"{\"severity\":50}\n{\"lvl\":\"WARNING\"}\n{\"level\":\"verbose\"}\n{\"level\": \"warn\"}\n"},
       {R"("level":"ERROR","event":"json","severity":50)", R"("level":"WARN","event":"json","lvl":"WARNING")",
        R"("event":"json","level":"verbose")", R"("msg":"{\"level\": \"warn\"}")"}},
      {"logfmt", {"level=info msg=\"hello world\"\nmsg=hello\n"},
       {R"("level":"INFO","event":"logfmt","level":"info","msg":"hello world")", R"("msg":"msg=hello")"}},
      {"carriage returns stay; empty lines are lines", {"a\r\n\n\r\n"}, {R"("msg":"a\r")", R"("msg":"")", R"("msg":"\r")"}},
      {"an unfinished last line is handed over by Close", {"ValueError: x\n", "KeyError: y"},
       {R"("msg":"ValueError: x\nKeyError: y")"}},
      {"... or becomes a record of its own", {"one\n", "two"}, {R"("msg":"one")", R"("msg":"two")"}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<FakeSink>();
    auto w = LinesOn(sink, "s");
    // An Error converts to true only when it holds a failure.
    for (const std::string& p : c.writes) ASSERT_FALSE(w->Write(p));
    ASSERT_FALSE(w->Close());
    EXPECT_EQ(sink->Take(), c.records) << c.what;
    const Error err = w->Write("late\n");
    EXPECT_TRUE(Is(err, ErrStoreClosed));
    EXPECT_EQ(err.Text(), "records: lines: store is closed");
    ASSERT_FALSE(w->Close());
  }
}

TEST(LineWriters, RecordsAreBounded) {
  auto sink = std::make_shared<FakeSink>();
  auto w = LinesOn(sink, "s");
  std::string lines = "E\n";
  // One "E" line and 1000 indented lines make 1001 lines. The 1001st line starts a second record,
  // so a record takes at most 1000 lines.
  for (int i = 0; i < 1000; i++) lines += "\tx\n";
  ASSERT_FALSE(w->Write(lines));
  ASSERT_FALSE(w->Close());
  Texts got = sink->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"("msg":"\tx")") << "the 1001st line starts a record";

  // room: 262144 - 35 - the stream's length.
  const std::size_t room = 262144 - 35 - 1;
  for (std::size_t size : {room, room + 1}) {
    auto s2 = std::make_shared<FakeSink>();
    auto w2 = LinesOn(s2, "s");
    ASSERT_FALSE(w2->Write("before\n"));
    const std::string big(size, 'b');
    // The big line reaches the writer in two writes, so the size bound covers a line assembled
    // from pieces.
    ASSERT_FALSE(w2->Write(big.substr(0, 1000)));
    ASSERT_FALSE(w2->Write(big.substr(1000)));
    ASSERT_FALSE(w2->Write("\n\tafter\n"));
    ASSERT_FALSE(w2->Close());
    got = s2->Take();
    // At room the big line fills its record, so "\tafter" starts a new one. One byte more and the
    // big line is discarded and counted. "\tafter" still does not join "before", which the big
    // line had already ended.
    if (size == room) {
      ASSERT_EQ(got.size(), 3u) << "the line fits; the next does not join a full record";
      EXPECT_EQ(s2->discarded_, 0);
    } else {
      EXPECT_EQ(got, (Texts{R"("msg":"before")", R"("msg":"\tafter")"}));
      EXPECT_EQ(s2->discarded_, 1);
    }
  }
}

// A flush hands over a finished record only if it has waited through one earlier flush with no new
// line added. "\tb" joins "a" and clears its mark, so two more flushes are needed. The unfinished
// "c" waits for Close.
TEST(LineWriters, IdleRecordsWaitOneFlush) {
  auto sink = std::make_shared<FakeSink>();
  auto w = LinesOn(sink, "s");
  ASSERT_FALSE(w->Write("first\n"));
  sink->Idle();
  EXPECT_TRUE(sink->Take().empty()) << "the first flush marks it";
  sink->Idle();
  EXPECT_EQ(sink->Take(), Texts{R"("msg":"first")"});
  ASSERT_FALSE(w->Write("a\n"));
  sink->Idle();
  ASSERT_FALSE(w->Write("\tb\nc"));
  sink->Idle();
  EXPECT_TRUE(sink->Take().empty()) << "a new line clears the mark";
  sink->Idle();
  EXPECT_EQ(sink->Take(), Texts{R"("msg":"a\n\tb")"}) << "the unfinished line waits";
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(sink->Take(), Texts{R"("msg":"c")"});

  // A writer made while the store closes is closed from the start.
  auto closing = std::make_shared<FakeSink>();
  // With stopped_ set, Register returns false, so the writer is closed before its first write.
  closing->stopped_ = true;
  EXPECT_TRUE(Is(LinesOn(closing, "s")->Write("x\n"), ErrStoreClosed));
}

// The line writers and the handler on a real store.
class LinesOnStore : public testing::RecordsFixture {};

TEST_F(LinesOnStore, FlushesHandOverIdleRecordsAndCloseEverything) {
  // The fixture's clock is set to the system's time so the log calls and the records agree on
  // time.
  clock_.Set(SystemNow());  // log calls carry the system's time
  auto w = Lines(*engine_, "worker");
  ASSERT_FALSE(w->Write("ERROR boom\n\tat x\n"));
  ASSERT_FALSE(engine_->Flush(ctx_));
  // The same wait-one-flush rule as with FakeSink, now read through the engine's Appended count.
  EXPECT_EQ(engine_->Stats().Appended, 0u) << "the first flush only marks it waited";
  ASSERT_FALSE(w->Write("\tat y\n"));
  ASSERT_FALSE(engine_->Flush(ctx_));
  EXPECT_EQ(engine_->Stats().Appended, 0u) << "a new line clears the mark";
  ASSERT_FALSE(engine_->Flush(ctx_));
  EXPECT_EQ(engine_->Stats().Appended, 1u);

  ASSERT_FALSE(w->Write("pending\nunfinished"));
  auto other = Lines(*engine_, "other");
  ASSERT_FALSE(other->Write("x"));
  Logger log(Handler(*engine_, "app", {Console::Off}));
  log.Debug("queued", LogAttr("n", 1));
  Logger(Handler(*engine_, "app", {Console::Off})).With(LogAttr("engine", "records")).Info("own");
  ASSERT_FALSE(engine_->Close(ctx_));
  // Close hands over everything still held: one record already appended, plus pending, unfinished,
  // x and one of the two log calls, making five. The three streams are worker, other and app.
  EXPECT_EQ(engine_->Stats().Appended, 5u) << "pending, unfinished, x and the log call";
  EXPECT_EQ(Count("select count(*) from streams"), 3);

  EXPECT_TRUE(Is(w->Write("late\n"), ErrStoreClosed));
  auto after = Lines(*engine_, "late");
  EXPECT_EQ(after->Write("x\n").Text(), "records: lines: store is closed");
  // A log call after Close is counted as DroppedWrite, where a writer's Write returns
  // ErrStoreClosed.
  log.Info("dropped");
  EXPECT_EQ(engine_->Stats().DroppedWrite, 1u);
}

TEST_F(LinesOnStore, DiscardedLinesAndBadStreamsAreCounted) {
  auto w = Lines(*engine_, "s");
  // A line of 262144 bytes exceeds the record bound, so it is discarded and only "ok" is appended.
  ASSERT_FALSE(w->Write(std::string(262144, 'x') + "\nok\n"));
  auto bad = Lines(*engine_, "");
  ASSERT_FALSE(bad->Write("no stream\n"));
  ASSERT_FALSE(bad->Close());
  ASSERT_FALSE(w->Close());
  ASSERT_FALSE(engine_->Flush(ctx_));
  const Stats s = engine_->Stats();
  EXPECT_EQ(s.Appended, 1u);
  // The oversized line and the empty stream name's record are both counted as invalid, and they
  // are the only drops.
  EXPECT_EQ(s.DroppedInvalid, 2u);
  EXPECT_EQ(s.Dropped, 2u);
}

}  // namespace
}  // namespace quernhold::records

namespace quernhold::records {
namespace {

TEST_F(LinesOnStore, ConcurrentWritersLogCallsAndFlushes) {
  // A small buffer, so the concurrent writers hand over often while the flusher thread keeps
  // flushing.
  Reopen({.Buffer = 8192});
  clock_.Set(SystemNow());
  auto shared = Lines(*engine_, "shared");
  Logger log(Handler(*engine_, "app", {Console::Off}));
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) ASSERT_FALSE(engine_->Flush(ctx_));
  });
  std::vector<std::thread> threads;
  // Four threads each write 200 rounds of three records: one to the shared writer, one split over
  // two writes to their own writer, and one log call. That makes 3 × 800 = 2400.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      // Each own writer goes out of scope at the end of its thread without Close, yet its records
      // are still expected in the total.
      auto own = Lines(*engine_, "own" + std::to_string(t));
      for (int i = 0; i < 200; i++) {
        ASSERT_FALSE(shared->Write("line " + std::to_string(i) + "\n"));
        ASSERT_FALSE(own->Write("part of "));
        ASSERT_FALSE(own->Write("line " + std::to_string(i) + "\n"));
        log.Info("call", LogAttr("t", t), LogAttr("i", i));
      }
    });
  for (std::thread& t : threads) t.join();
  done = true;
  flusher.join();
  // The shared writer is closed, and one last flush must leave nothing dropped.
  ASSERT_FALSE(shared->Close());
  ASSERT_FALSE(engine_->Flush(ctx_));
  const Stats s = engine_->Stats();
  EXPECT_EQ(s.Dropped, 0u);
  EXPECT_EQ(s.Appended, 3u * 800u);
}

}  // namespace
}  // namespace quernhold::records
