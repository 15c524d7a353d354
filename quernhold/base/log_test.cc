/*
 * Exercises the logging library from level names, value kinds and lazy resolution through Logger
 * derivation to the capture and text handlers. A Logger call first asks its handler's Enabled, and
 * only then builds a record: attributes from With come first, open groups qualify later keys with
 * dots, lazy values are resolved, and the record goes to Handle. Tests observe records through
 * CaptureLogHandler, a StringWriter, a pipe or PeekHandler. Counted wraps a value so a test can
 * prove, by an atomic count, whether it was ever computed.
 */
#include "quernhold/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "quernhold/base/context.h"
#include "quernhold/base/format.h"
#include "quernhold/base/io.h"

namespace quernhold {
namespace {

using namespace std::chrono_literals;

// A value of its own type, as applications log maps or structs.
class Point final : public LogAny {
 public:
  Point(int x, int y) : x_(x), y_(y) {}
  // Point(1, 2) gives "{1 2}"; because of the space, the text handler quotes it, as WritesEachKind
  // expects.
  void AppendText(std::string& out) const override { out += Sprintf("{%d %d}", x_, y_); }
  // Returns the default Error, which counts as no failure, as the EXPECT_FALSE checks on Handle
  // results elsewhere show.
  Error AppendJSON(std::string& out) const override {
    out += Sprintf(R"({"x":%d,"y":%d})", x_, y_);
    return {};
  }

 private:
  int x_, y_;
};

// Counts how often a lazy value is computed.
LogValue Counted(std::atomic<int>& n, LogValue v) {
  // n is captured by reference, so the counter must outlive the lazy value; v is captured by copy
  // and returned on each computation, adding one to n each time.
  return LogLazy([&n, v] {
    n++;
    return v;
  });
}

// The named levels sit at -4, 0, 4 and 8; any other level is written as the nearest named level at
// or below it plus the difference, so 6 gives WARN+2, and anything below DEBUG is written with a
// minus sign, so -20 gives DEBUG-16.
TEST(LogLevel, Names) {
  const struct {
    int level;
    const char* want;
  } cases[] = {
      {-4, "DEBUG"}, {-5, "DEBUG-1"}, {-2, "DEBUG+2"}, {0, "INFO"},   {3, "INFO+3"},
      {4, "WARN"},   {6, "WARN+2"},   {8, "ERROR"},    {12, "ERROR+4"}, {-20, "DEBUG-16"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogLevelString(static_cast<LogLevel>(c.level)), c.want) << c.level;
}

// The fraction 250'000'000 ns is shown as .25 with trailing zeros dropped, and 1500ms as 1.5s;
// Text of a lazy value shows what it computes, while kind() still reports Lazy.
TEST(LogValue, KindsAndText) {
  const Time t = Time::Date(2026, 3, 1, 12, 0, 0, 250'000'000);
  const struct {
    LogValue v;
    LogKind kind;
    std::string text;
  } cases[] = {
      {LogValue(), LogKind::None, "<nil>"},
      {true, LogKind::Bool, "true"},
      {-7, LogKind::Int64, "-7"},
      {std::int64_t{-9223372036854775807 - 1}, LogKind::Int64, "-9223372036854775808"},
      {std::size_t{12}, LogKind::Uint64, "12"},
      {std::numeric_limits<std::uint64_t>::max(), LogKind::Uint64, "18446744073709551615"},
      {1.5, LogKind::Float64, "1.5"},
      {1e6, LogKind::Float64, "1e+06"},
      {"text", LogKind::String, "text"},
      {std::string("owned"), LogKind::String, "owned"},
      {std::string_view("view"), LogKind::String, "view"},
      {1500ms, LogKind::Duration, "1.5s"},
      {20us, LogKind::Duration, "20µs"},
      {0ns, LogKind::Duration, "0s"},
      {t, LogKind::Time, "2026-03-01 12:00:00.25 +0000 UTC"},
      {Error::New("disk full"), LogKind::Error, "disk full"},
      {Error(), LogKind::None, "<nil>"},
      {std::make_shared<Point>(1, 2), LogKind::Any, "{1 2}"},
      {LogValue::Group({LogAttr("a", 1), LogAttr("b", "x y")}), LogKind::Group, "[a=1 b=x y]"},
      {LogLazy([] { return 42; }), LogKind::Lazy, "42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.text;
    EXPECT_EQ(c.v.Text(), c.text);
  }
}

TEST(LogValue, ResolveComputesAndContainsFaults) {
  // A chain of lazy values ends in the value it computes.
  LogValue chain = LogLazy([] { return LogLazy([] { return std::string("deep"); }); });
  // Two nested lazy values collapse in one Resolve call, ending at the string.
  LogValue r = chain.Resolve();
  ASSERT_EQ(r.kind(), LogKind::String);
  EXPECT_EQ(r.AsString(), "deep");

  // A value that never stops computing itself becomes an error.
  struct Forever final : LogValuer {
    // Each computation returns another Forever, so Resolve must give up after some bounded number
    // of steps instead of looping.
    LogValue Compute() const override { return LogValue::Lazy(std::make_shared<Forever>()); }
  };
  r = LogValue::Lazy(std::make_shared<Forever>()).Resolve();
  ASSERT_EQ(r.kind(), LogKind::Error);
  EXPECT_EQ(r.AsError().Text(), "LogValue called too many times");

  // A value whose computation throws becomes an error; nothing escapes.
  r = LogLazy([]() -> LogValue { throw std::runtime_error("no table"); }).Resolve();
  // The thrown exception is caught inside Resolve and its what() text is kept in the error
  // message.
  ASSERT_EQ(r.kind(), LogKind::Error);
  EXPECT_EQ(r.AsError().Text(), "LogValue panicked: no table");

  // Other kinds stay as they are.
  EXPECT_EQ(LogValue(3).Resolve().AsInt64(), 3);
}

TEST(LogLogger, DefaultDiscardsWithoutBuildingRecords) {
  // A default-constructed Logger has no handler, and Enabled is false for every level, even one as
  // high as 100.
  Logger log;
  EXPECT_FALSE(log.HasHandler());
  for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error, LogLevel{100}})
    EXPECT_FALSE(log.Enabled(l));

  std::atomic<int> computed{0};
  log.Error("x", LogAttr("v", Counted(computed, 1)));
  // Deriving from a logger without a handler gives another logger without one.
  Logger derived = log.With(LogAttr("engine", "kv")).WithGroup("g");
  EXPECT_FALSE(derived.HasHandler());
  derived.Error("x", LogAttr("v", Counted(computed, 1)));
  EXPECT_EQ(computed.load(), 0);

  // The discarding handler behaves the same, and so does what derives from it.
  Logger discard(std::make_shared<DiscardLogHandler>());
  EXPECT_TRUE(discard.HasHandler());
  // With and WithGroup on a discarding handler keep discarding, so level Error is still disabled.
  Logger d2 = discard.With(LogAttr("a", 1)).WithGroup("g");
  EXPECT_FALSE(d2.Enabled(LogLevel::Error));
  d2.Error("x", LogAttr("v", Counted(computed, 1)));
  EXPECT_EQ(computed.load(), 0);
}

TEST(LogLogger, EnabledFiltersBeforeAnythingIsComputed) {
  // The threshold is Info (0): Debug (-4) and level -1 are dropped, while level 1 passes.
  auto cap = std::make_shared<CaptureLogHandler>(LogLevel::Info);
  Logger log(cap);
  std::atomic<int> computed{0};

  // Debug is dropped before its lazy value is touched; only the Info call computes, so the count
  // ends at 1.
  log.Debug("debug", LogAttr("v", Counted(computed, 1)));
  log.Info("info", LogAttr("v", Counted(computed, 1)));
  log.Warn("warn");
  log.Error("error");
  log.Log(LogLevel{-1}, "below info");
  log.Log(LogLevel{1}, "above info");
  EXPECT_EQ(computed.load(), 1);  // only the handled record's value

  std::vector<std::string> got;
  for (const CapturedLog& r : cap->Records()) got.push_back(r.message);
  // Records are kept in the order they were handled.
  EXPECT_EQ(got, (std::vector<std::string>{"info", "warn", "error", "above info"}));

  // The level is shared with derived handlers and may change while they live.
  Logger derived = log.With(LogAttr("engine", "kv"));
  EXPECT_FALSE(derived.Enabled(LogLevel::Debug));
  // The level is changed on the original handler, yet the derived logger sees it at once, so the
  // level is shared rather than copied.
  cap->SetLevel(LogLevel::Debug);
  EXPECT_TRUE(derived.Enabled(LogLevel::Debug));
  derived.Debug("now debug");
  EXPECT_EQ(cap->Count("now debug"), 1u);
}

TEST(LogLogger, WithAndGroupsQualifyLaterAttributes) {
  auto cap = std::make_shared<CaptureLogHandler>();
  Logger root(cap);

  const struct {
    const char* name;
    std::function<void(const Logger&)> log;
    std::vector<std::pair<std::string, std::string>> want;  // key, text, in order
  } cases[] = {
      {"plain",
       [](const Logger& l) { l.Info("m", LogAttr("a", 1), LogAttr("b", "two")); },
       {{"a", "1"}, {"b", "two"}}},
      {"with before the call's attributes",
       [](const Logger& l) { l.With(LogAttr("engine", "kv")).Info("m", LogAttr("a", 1)); },
       {{"engine", "kv"}, {"a", "1"}}},
      {"groups nest and qualify only what follows",
       [](const Logger& l) {
         // Groups apply only to what follows them: a comes before g, b is under g, and c is under
         // both, giving a, g.b and g.h.c.
         l.With(LogAttr("a", 1)).WithGroup("g").With(LogAttr("b", 2)).WithGroup("h").Info("m", LogAttr("c", 3));
       },
       {{"a", "1"}, {"g.b", "2"}, {"g.h.c", "3"}}},
      {"an empty group name is ignored",
       [](const Logger& l) { l.WithGroup("").Info("m", LogAttr("a", 1)); },
       {{"a", "1"}}},
      {"a group attribute",
       [](const Logger& l) {
         l.Info("m", LogGroup("req", LogAttr("method", "GET"), LogAttr("size", 12)));
       },
       {{"req.method", "GET"}, {"req.size", "12"}}},
      {"a group attribute under an open group",
       [](const Logger& l) { l.WithGroup("g").Info("m", LogGroup("req", LogAttr("size", 12))); },
       {{"g.req.size", "12"}}},
      {"a group with an empty key is inlined",
       [](const Logger& l) { l.WithGroup("g").Info("m", LogGroup("", LogAttr("a", 1), LogAttr("b", 2))); },
       {{"g.a", "1"}, {"g.b", "2"}}},
      {"empty groups are dropped",
       [](const Logger& l) {
         // A group with no attributes, and a group holding only an empty group, add no keys.
         l.Info("m", LogGroup("none"), LogGroup("outer", LogGroup("inner")), LogAttr("a", 1));
       },
       {{"a", "1"}}},
      {"an empty key without a value adds nothing; with a value it stays",
       [](const Logger& l) { l.Info("m", LogAttr("", LogValue()), LogAttr("", 5), LogAttr("none", Error())); },
       {{"", "5"}, {"none", "<nil>"}}},
      {"lazy values are resolved, also into groups",
       [](const Logger& l) {
         // The With value resolves to 7; the lazy value that computes a group expands like a
         // group, giving g.k.
         l.With(LogAttr("w", LogLazy([] { return 7; })))
             .Info("m", LogAttr("g", LogLazy([] { return LogValue::Group({LogAttr("k", "v")}); })));
       },
       {{"w", "7"}, {"g.k", "v"}}},
  };
  for (const auto& c : cases) {
    // Records are cleared before each case, so exactly one record belongs to it.
    cap->Clear();
    c.log(root);
    const auto recs = cap->Records();
    ASSERT_EQ(recs.size(), 1u) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const LogAttr& a : recs[0].attrs) {
      // Lazy values are resolved before they reach the handler, so none arrives with kind Lazy.
      EXPECT_NE(a.value.kind(), LogKind::Lazy) << c.name;
      got.emplace_back(a.key, a.value.Text());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LogLogger, DerivingLeavesTheOriginalUnchanged) {
  auto cap = std::make_shared<CaptureLogHandler>();
  Logger root(cap);
  Logger kv = root.With(LogAttr("engine", "kv"));
  Logger grouped = kv.WithGroup("g");
  root.Info("root");
  kv.Info("kv");
  grouped.Info("grouped", LogAttr("a", 1));

  // The root logger stays bare after deriving kv, and kv gains only its own attribute.
  EXPECT_TRUE(cap->Find("root")->attrs.empty());
  EXPECT_EQ(cap->Find("kv")->attrs.size(), 1u);
  const auto g = cap->Find("grouped");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Text("engine"), "kv");
  EXPECT_EQ(g->Text("g.a"), "1");
  // Under the group, a is stored only as g.a, never under the plain key.
  EXPECT_EQ(g->Text("a"), std::nullopt);
}

TEST(LogLogger, HandlersIgnoreAnEmptyGroupName) {
  // Loggers skip an empty name themselves; handlers must too, when called
  // directly (as wrapping handlers do).
  auto cap = std::make_shared<CaptureLogHandler>();
  auto out = std::make_shared<StringWriter>();
  const LogAttr attrs[] = {LogAttr("a", 1)};
  LogRecord r;
  r.message = "m";
  r.attrs = attrs;
  // Handle returns an empty Error on success.
  ASSERT_FALSE(cap->WithGroup("")->Handle(r));
  EXPECT_EQ(cap->Records().at(0).Text("a"), "1");
  ASSERT_FALSE(TextLogHandler(out).WithGroup("")->Handle(r));
  // The record's time is zero, so no time= field is written, and the default level of a LogRecord
  // prints as INFO.
  EXPECT_EQ(out->out, "level=INFO msg=m a=1\n");
}

TEST(LogCapture, KeepsRecordsForTests) {
  auto cap = std::make_shared<CaptureLogHandler>();
  Logger log = Logger(cap).With(LogAttr("engine", "jobs"));
  // Taken before logging, so the record's time cannot be earlier than this.
  const Time before = SystemNow();
  log.Warn("background work failed", LogAttr("work", "jobs maintenance"), LogAttr("error", Error::New("boom")),
           LogAttr("failures", 3));
  log.Info("background work recovered", LogAttr("work", "jobs maintenance"), LogAttr("failures", 3));
  log.Warn("background work failed", LogAttr("work", "other"), LogAttr("error", Error::New("again")),
           LogAttr("failures", 1));

  EXPECT_EQ(cap->Count("background work failed"), 2u);
  EXPECT_EQ(cap->Count("nothing"), 0u);
  EXPECT_FALSE(cap->Find("nothing"));
  const auto first = cap->Find("background work failed");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->level, LogLevel::Warn);
  EXPECT_FALSE(first->time.Before(before));
  EXPECT_EQ(first->Text("engine"), "jobs");
  EXPECT_EQ(first->Text("error"), "boom");
  // Find returns a pointer to the value, or nullptr when the key is absent.
  ASSERT_NE(first->Find("failures"), nullptr);
  EXPECT_EQ(first->Find("failures")->AsInt64(), 3);
  EXPECT_EQ(first->Find("error")->AsError().Text(), "boom");
  const auto all = cap->FindAll("background work failed");
  ASSERT_EQ(all.size(), 2u);
  // FindAll returns every match in logging order, so the second failure, with work=other, is last.
  EXPECT_EQ(all[1].Text("work"), "other");

  cap->Clear();
  EXPECT_TRUE(cap->Records().empty());
}

// Records what the logger hands over, to check the record itself.
class PeekHandler final : public LogHandler {
 public:
  bool Enabled(LogLevel) const override { return true; }
  // Keeps only what the test compares: the context pointer, the time and the number of attributes.
  Error Handle(const LogRecord& r) const override {
    context = r.context;
    time = r.time;
    attrs = r.attrs.size();
    // The handler always fails, so each call below also runs against a handler that returns an
    // error.
    return Error::New("handler failure is not the caller's");
  }
  // Returns nullptr because these tests never derive from this handler.
  LogHandlerPtr WithAttrs(std::span<const LogAttr>) const override { return nullptr; }
  LogHandlerPtr WithGroup(std::string_view) const override { return nullptr; }

  // These fields are mutable because Handle is const; context holds only the address passed in,
  // valid during the call.
  mutable const Context* context = nullptr;
  mutable Time time;
  mutable std::size_t attrs = 0;
};

TEST(LogLogger, PassesTheCallsContextAndTime) {
  auto peek = std::make_shared<PeekHandler>();
  Logger log(peek);
  Context ctx = Context::Background();
  log.Log(ctx, LogLevel::Info, "with context", LogAttr("a", 1), LogAttr("b", 2));
  // Equal addresses show the record carries a pointer to the caller's context, not a copy of it.
  EXPECT_EQ(peek->context, &ctx);
  EXPECT_EQ(peek->attrs, 2u);
  EXPECT_FALSE(peek->time.IsZero());

  log.Info("without");
  // A call with no context passes a null context pointer.
  EXPECT_EQ(peek->context, nullptr);
  EXPECT_EQ(peek->attrs, 0u);

  const LogAttr list[] = {LogAttr("a", 1)};
  // LogAttrs takes the attributes as a span rather than as separate arguments.
  log.LogAttrs(&ctx, LogLevel::Warn, "list", list);
  EXPECT_EQ(peek->context, &ctx);
  EXPECT_EQ(peek->attrs, 1u);
}

// One line as TextLogHandler writes it, for a record with the zero time.
std::string TextLine(std::span<const LogAttr> attrs, LogLevel level = LogLevel::Info,
                     std::string_view msg = "m") {
  auto out = std::make_shared<StringWriter>();
  // The threshold is Debug so that any level a test passes is written; the record's time stays
  // zero, so the line has no time= field.
  TextLogHandler h(out, {.level = LogLevel::Debug});
  LogRecord r;
  r.level = level;
  r.message = msg;
  r.attrs = attrs;
  EXPECT_FALSE(h.Handle(r));
  return out->out;
}

// A text is quoted when it is empty or contains a space, a quote, '=', control characters, a
// no-break space or invalid UTF-8; a backslash alone and multibyte letters are left bare.
TEST(LogText, QuotesTextsThatNeedIt) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a=b", R"("a=b")"},
      {"line\nnext", R"("line\nnext")"},
      {"tab\there", R"("tab\there")"},
      {R"(back\slash)", R"(back\slash)"},
      {"héllo/ü:1,2", "héllo/ü:1,2"},
      {"no\u00a0break", R"("no\u00a0break")"},
      {"bad\xff", R"("bad\xff")"},
      {"del\x7f", "del\x7f"},  // DEL alone is left as it is, as JSON leaves it
      {"del\x7f x", R"("del\x7f x")"},
  };
  for (const auto& c : cases) {
    const LogAttr attrs[] = {LogAttr("k", c.in)};
    EXPECT_EQ(TextLine(attrs), "level=INFO msg=m k=" + c.want + "\n") << c.in;
    // Keys and the message follow the same rule.
    const LogAttr keyed[] = {LogAttr(c.in, 1)};
    // The message and the key follow the same rule, so each case is checked in all three places.
    EXPECT_EQ(TextLine(keyed, LogLevel::Info, c.in), "level=INFO msg=" + c.want + " " + c.want + "=1\n") << c.in;
  }
}

TEST(LogText, WritesEachKind) {
  // Time is written in UTC with milliseconds, cut rather than rounded: 250'999'999 ns becomes
  // .250, and a zero fraction still prints .000.
  const Time t = Time::Date(2026, 3, 1, 12, 0, 5, 250'999'999);
  const struct {
    LogValue v;
    std::string want;
  } cases[] = {
      {true, "true"},
      {-3, "-3"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.25, "0.25"},
      {1e21, "1e+21"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {20us, "20µs"},
      {0ns, "0s"},
      {t, "2026-03-01T12:00:05.250Z"},  // milliseconds, cut, not rounded
      {Time::Date(2026, 3, 1, 12, 0, 5, 0), "2026-03-01T12:00:05.000Z"},
      {Error::New("disk full"), R"("disk full")"},
      {Error::New("x"), "x"},
      {LogValue(), "<nil>"},
      {std::make_shared<Point>(1, 2), R"("{1 2}")"},
      {LogLazy([] { return std::string("computed later"); }), R"("computed later")"},
  };
  for (const auto& c : cases) {
    const LogAttr attrs[] = {LogAttr("v", c.v)};
    EXPECT_EQ(TextLine(attrs), "level=INFO msg=m v=" + c.want + "\n") << c.want;
  }
}

TEST(LogText, WholeLinesThroughTheLogger) {
  auto out = std::make_shared<StringWriter>();
  Logger log(std::make_shared<TextLogHandler>(out));
  Logger kv = log.With(LogAttr("engine", "kv"));
  kv.Warn("background work failed", LogAttr("work", "kv expiry"), LogAttr("error", Error::New("boom")),
          LogAttr("failures", 3));
  kv.WithGroup("req").With(LogAttr("id", 9)).Info("done", LogGroup("size", LogAttr("in", 1), LogAttr("out", 2)),
                                                  LogGroup("empty"), LogAttr("d", 2500us));
  // The default threshold drops Debug, so only three lines are expected.
  kv.Debug("below the default level");
  // Level 10 is two above ERROR (8), so it prints as ERROR+2.
  kv.Log(LogLevel{10}, "odd level");

  // Every line starts with its time; compare what follows it.
  std::vector<std::string> lines;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    ASSERT_TRUE(line.starts_with("time=")) << line;
    const auto sp = line.find(' ');
    // The time field has a fixed width and ends in Z, so the first space always falls at the same
    // offset.
    EXPECT_EQ(sp, std::string_view("time=2026-03-01T12:00:05.250Z").size()) << line;
    EXPECT_EQ(line[sp - 1], 'Z');
    lines.emplace_back(line.substr(sp + 1));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(level=WARN msg="background work failed" engine=kv work="kv expiry" error=boom failures=3)",
                       R"(level=INFO msg=done engine=kv req.id=9 req.size.in=1 req.size.out=2 req.d=2.5ms)",
                       R"(level=ERROR+2 msg="odd level" engine=kv)",
                   }));
}

TEST(LogText, LevelsAndFileDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The level variable is shared with the handler; Set later changes its threshold without
  // rebuilding the logger.
  auto lowest = std::make_shared<LogLevelVar>(LogLevel::Warn);
  Logger log(std::make_shared<TextLogHandler>(fds[1], TextLogOptions{.level_var = lowest}));
  EXPECT_FALSE(log.Enabled(LogLevel::Info));
  log.Info("hidden");
  log.Error("shown", LogAttr("n", 1));
  lowest->Set(LogLevel::Debug);
  EXPECT_TRUE(log.Enabled(LogLevel::Debug));
  // All writes come before any read on this one thread, so they must fit in the pipe without
  // blocking.
  log.Debug("now shown");
  ::close(fds[1]);

  std::string got;
  char buf[512];
  // read returns 0 at end of file once the write end is closed, or -1 on error; either ends the
  // loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got.find("hidden"), std::string::npos);
  EXPECT_NE(got.find(" level=ERROR msg=shown n=1\n"), std::string::npos) << got;
  EXPECT_NE(got.find(" level=DEBUG msg=\"now shown\"\n"), std::string::npos) << got;

  // A failed write is the handler's answer (the logger ignores it).
  TextLogHandler closed(-1);
  LogRecord r;
  r.message = "x";
  // Writing to descriptor -1 fails, and Handle reports it as a non-empty Error.
  EXPECT_TRUE(closed.Handle(r));
}

TEST(LogText, ConcurrentLinesStayWhole) {
  auto out = std::make_shared<StringWriter>();
  auto cap = std::make_shared<CaptureLogHandler>();
  Logger text(std::make_shared<TextLogHandler>(out));
  Logger captured(cap);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each thread derives its own logger, while all of them write to the same StringWriter.
      Logger mine = text.With(LogAttr("thread", t));
      for (int i = 0; i < kEach; i++) {
        mine.Info("tick", LogAttr("i", i), LogAttr("pad", std::string(100, 'x')));
        // The capture handler is shared across threads, and every record must arrive, giving 8 ×
        // 200 = 1600.
        captured.WithGroup("g").Info("tick", LogAttr("i", i));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(cap->Count("tick"), std::size_t{kThreads * kEach});
  std::size_t lines = 0;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // Each line must start with time= and end with the 100-character pad, so lines written by
    // different threads were never interleaved.
    EXPECT_TRUE(line.starts_with("time=") && line.ends_with(std::string(100, 'x'))) << line;
    lines++;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace quernhold
