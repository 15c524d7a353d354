/*
 * Checks the records log handler from log call to output. Each test builds a handler whose console
 * writes into a StringWriter and whose store is a FakeStore that keeps JSON lines, makes log
 * calls, and compares what was printed and queued with expected JSON or pretty text. HandlerTest
 * clears LOG_LEVEL, LOG_FORMAT and LOG_TIME around every test. Printed and Untimed blank out the
 * time, because log calls carry the system clock; Line builds the expected JSON form. The Redactor
 * is tested here too.
 */
#include "quernhold/records/handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/io.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/json/json.h"
#include "quernhold/records/handler_internal.h"
#include "quernhold/records/redact.h"
#include "quernhold/records/records.h"

namespace quernhold::records {
namespace {

using internal::testutil::EnvVar;

// The fake store's clock: a call that has no time of its own is stamped with this value, which
// TimesAndTraces checks to the millisecond.
const Time kNow = Time::Date(2026, 12, 13, 21, 7, 3, 42'000'000);

// A store that keeps the JSON line of every record queued.
class FakeStore final : public RecordSink {
 public:
  Time Now() const override { return kNow; }
  // Enqueue is const and may be called from several threads at once
  // (ConcurrentCallsPrintWholeLines), so the lines are mutable and guarded by mu_.
  void Enqueue(const Record& r) const override {
    std::string line;
    AppendJSONLine(line, r);
    // Drops the newline that ends the JSON line, so stored lines compare directly with Line().
    line.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so callers can read it while other threads keep
  // enqueuing.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

// A JSON line with its time written as T: log calls are stamped with the
// system's time.
std::string Untimed(std::string line) {
  // Replaces the 24 characters after the 9-character {"time":" prefix, which is the fixed width of
  // the millisecond UTC stamps seen in TimesAndTraces. Lines that do not start with that prefix,
  // such as pretty lines, are returned unchanged.
  if (line.rfind(R"({"time":")", 0) == 0) line.replace(9, 24, "T");
  return line;
}

std::vector<std::string> Untimed(std::vector<std::string> lines) {
  for (std::string& l : lines) l = Untimed(l);
  return lines;
}

// The environment variables a handler reads, cleared for each test.
class HandlerTest : public ::testing::Test {
 protected:
  EnvVar level_{"LOG_LEVEL", std::nullopt};
  EnvVar format_{"LOG_FORMAT", std::nullopt};
  EnvVar time_{"LOG_TIME", std::nullopt};
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();

  // To(out_) is put first, so the test's own options are applied after it. Passing with_store
  // false gives nullptr, which builds a console-only handler.
  LogHandlerPtr Build(std::vector<HandlerOption> options, bool with_store = true) {
    options.insert(options.begin(), HandlerOption::To(out_));
    return NewHandler(with_store ? store_ : nullptr, "api", options);
  }
  // The console's lines so far, emptied.
  std::vector<std::string> Printed() {
    // Splits the buffer on newlines. A last piece without a newline is still taken whole: when
    // find returns npos, substr takes the rest and remove_prefix empties the view.
    std::vector<std::string> lines;
    std::string_view s = out_->out;
    while (!s.empty()) {
      const std::size_t nl = s.find('\n');
      lines.push_back(Untimed(std::string(s.substr(0, nl))));
      s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    }
    // Emptying the buffer lets later calls in the same test see only their own lines.
    out_->out.clear();
    return lines;
  }
};

// The JSON line of a record as the handler writes it.
std::string Line(std::string_view level, std::string_view msg, std::string_view rest = "") {
  // rest is pasted just before the closing brace, so it must begin with a comma, as in ",\"k\":1".
  std::string s = R"({"time":"T","level":")" + std::string(level) +
                  R"(","stream":"api","msg":")" + std::string(msg) + "\"";
  s += rest;
  return s + "}";
}

TEST_F(HandlerTest, LevelFromTheEnvironment) {
  {
    // Surrounding blanks and case are ignored, and "warning" is accepted as warn.
    const EnvVar l("LOG_LEVEL", "  WARNING ");
    LogHandlerPtr h = Build({});
    EXPECT_FALSE(h->Enabled(LogLevel::Info));
    EXPECT_TRUE(h->Enabled(LogLevel::Warn));
    EXPECT_TRUE(Printed().empty());
  }
  // Empty and all-blank values count as unset: the Error option keeps its level and no warning is
  // printed.
  for (const char* blank : {"", "   "}) {
    const EnvVar l("LOG_LEVEL", blank);
    LogHandlerPtr h = Build({HandlerOption::Level(LogLevel::Error)});
    EXPECT_FALSE(h->Enabled(LogLevel::Warn)) << "an option stays";
    EXPECT_TRUE(Printed().empty()) << "no warning";
  }
  {
    // An unknown value leaves the option in force. The warning's value is trimmed but keeps its
    // case. Ignored values are said once per process, so a value used here should not be reused in
    // other tests of the same binary.
    const EnvVar l("LOG_LEVEL", " Verbose ");
    LogHandlerPtr h = Build({HandlerOption::Level(LogLevel::Error)});
    EXPECT_FALSE(h->Enabled(LogLevel::Warn)) << "the option stays";
    EXPECT_EQ(Printed(), std::vector<std::string>{
                             R"({"time":"T","level":"WARN","stream":"quernhold",)"
                             R"("msg":"LOG_LEVEL is ignored","value":"Verbose","expected":"debug, info, warn or error"})"});
  }
  // A level source is read on every call.
  auto lowest = std::make_shared<LogLevelVar>(LogLevel::Info);
  LogHandlerPtr h = Build({HandlerOption::Level(lowest)});
  EXPECT_FALSE(h->Enabled(LogLevel::Debug));
  // Changing the shared LogLevelVar after the build changes Enabled, because the level is read on
  // each call and not copied.
  lowest->Set(LogLevel::Debug);
  EXPECT_TRUE(h->Enabled(LogLevel::Debug));
}

TEST_F(HandlerTest, FormatAndTimeFromTheEnvironment) {
  {
    // An environment format cannot turn a console back on after the Console::Off option.
    const EnvVar f("LOG_FORMAT", "pretty");
    Logger(Build({Console::Off})).Info("x");
    EXPECT_TRUE(Printed().empty()) << "an option's off stays off";
  }
  {
    // The environment beats the Pretty option and is matched without regard to case; the first
    // character shows the line is JSON.
    const EnvVar f("LOG_FORMAT", "JSON");
    Logger(Build({Console::Pretty, ConsoleTime::Off})).Info("x");
    EXPECT_EQ(Printed().at(0).front(), '{');
  }
  {
    // Both variables override: the JSON option becomes pretty, and with no time the line is level,
    // stream and message separated by two spaces.
    const EnvVar f("LOG_FORMAT", "pretty"), t("LOG_TIME", "off");
    Logger(Build({Console::JSON})).Info("x");
    EXPECT_EQ(Printed(), std::vector<std::string>{"INFO  api  x"});
  }
  {
    const EnvVar f("LOG_FORMAT", "off"), t("LOG_TIME", "sometimes-off");
    // No console and no store means nothing is enabled, not even Error. The unknown LOG_TIME value
    // has nowhere to be printed.
    LogHandlerPtr h = Build({}, false);
    EXPECT_FALSE(h->Enabled(LogLevel::Error)) << "no console, no store";
    Logger(h).Error("x");
    EXPECT_TRUE(Printed().empty()) << "no warning without a console";
  }
  {
    const EnvVar f("LOG_FORMAT", "yaml");
    Build({});
    // The warning is the first console line.
    EXPECT_NE(Printed().at(0).find(R"("msg":"LOG_FORMAT is ignored","value":"yaml","expected":"pretty, json or off")"),
              std::string::npos);
  }
}

TEST_F(HandlerTest, EachIgnoredValueIsSaidOnce) {
  {
    const EnvVar t("LOG_TIME", "sundial");
    // A second build with the same ignored value prints nothing more.
    Build({});
    Build({});
    EXPECT_EQ(Printed().size(), 1u);
  }
  // A different value of the same variable is still said, even though a warning for LOG_TIME was
  // already printed above.
  const EnvVar t("LOG_TIME", "hourglass");
  Build({});
  const std::vector<std::string> lines = Printed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"LOG_TIME is ignored","value":"hourglass","expected":"clock, full or off")"),
            std::string::npos);
}

TEST_F(HandlerTest, TheEnginesOwnLinesStayOutOfItsStore) {
  struct Case {
    const char* what;
    bool level_set;
    LogLevel level;
    bool own;
    bool printed, queued;
  };
  // Each case logs once. It sets or clears LOG_LEVEL and uses a fresh store, so the counts cannot
  // leak between cases. Only "engine" = "records" marks the engine's own lines; "kv" counts as the
  // application's.
  for (const Case& c : std::vector<Case>{
           {"debug of the application", false, LogLevel::Debug, false, true, true},
           {"debug of the engine", false, LogLevel::Debug, true, false, false},
           {"info of the engine", false, LogLevel::Info, true, true, false},
           {"debug of the engine with a level", true, LogLevel::Debug, true, true, false},
       }) {
    const EnvVar l("LOG_LEVEL", c.level_set ? std::optional<std::string>("debug") : std::nullopt);
    auto store = std::make_shared<FakeStore>();
    LogHandlerPtr h = NewHandler(store, "api", std::vector<HandlerOption>{HandlerOption::To(out_)});
    if (c.own) {
      Logger(h).Log(c.level, "m", LogAttr("engine", "records"));
    } else {
      Logger(h).Log(c.level, "m", LogAttr("engine", "kv"));
    }
    EXPECT_EQ(Printed().size(), c.printed ? 1u : 0u) << c.what;
    EXPECT_EQ(store->Lines().size(), c.queued ? 1u : 0u) << c.what;
  }

  // A handler made own by WithAttrs.
  Logger own = Logger(Build({})).With(LogAttr("engine", "records"));
  EXPECT_FALSE(own.Enabled(LogLevel::Debug));
  EXPECT_TRUE(own.Enabled(LogLevel::Info));
  own.Warn("w");
  own.Debug("d");
  EXPECT_EQ(Printed().size(), 1u);
  EXPECT_TRUE(Untimed(store_->Lines()).empty());
  {
    const EnvVar l("LOG_LEVEL", "debug");
    EXPECT_TRUE(Logger(Build({})).With(LogAttr("engine", "records")).Enabled(LogLevel::Debug));
  }
  // Without a console an own handler handles nothing.
  EXPECT_FALSE(Logger(Build({Console::Off})).With(LogAttr("engine", "records")).Enabled(LogLevel::Error));
  EXPECT_TRUE(Logger(Build({Console::Off})).Enabled(LogLevel::Debug));
}

// A map that writes itself as a JSON object.
class MapValue final : public LogAny {
 public:
  explicit MapValue(std::map<std::string, int> m) : m_(std::move(m)) {}
  // The text form, which a pretty console would use.
  void AppendText(std::string& out) const override { out += "map"; }
  Error AppendJSON(std::string& out) const override {
    json::AppendMap(out, &m_, [](std::string& o, int v) { json::AppendInt(o, v); });
    return {};
  }

 private:
  std::map<std::string, int> m_;
};

// A value without a JSON form.
class Opaque final : public LogAny {
 public:
  void AppendText(std::string& out) const override { out += "opaque <thing>"; }
  // Writes broken output and then fails. The expected line shows the handler drops that output and
  // stores the text form as a string.
  Error AppendJSON(std::string& out) const override {
    out += "{broken";
    return Error::New("no JSON");
  }
};

TEST_F(HandlerTest, AttributesBecomeFields) {
  Logger log(Build({}));
  // The empty-named group adds its members without a prefix. The empty key and the empty group
  // leave no field.
  log.Info("m", LogGroup("req", LogAttr("method", "GET"), LogAttr("size", 12)),
           LogGroup("", LogAttr("flat", true)), LogAttr("", LogValue()), LogGroup("empty"),
           LogAttr("d", std::chrono::milliseconds(1500)), LogAttr("err", Error::New("disk <full>")),
           LogAttr("map", std::make_shared<MapValue>(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"<", 0}})),
           LogAttr("opaque", std::make_shared<Opaque>()), LogAttr("f", 0.5), LogAttr("nan", std::nan("")),
           LogAttr("u", std::uint64_t{18446744073709551615u}), LogAttr("none", LogValue()),
           LogAttr("t", Time::Date(2026, 12, 13, 21, 7, 3, 500'000'000)),
           LogAttr("lazy", LogLazy([] { return LogValue(std::chrono::seconds(2)); })),
           LogAttr("s", "a\"b\n<"));
  // Durations are stored as nanoseconds (1500ms gives 1500000000). NaN becomes a string. The
  // largest uint64 is kept exactly. The time's trailing zeros are cut to .5Z. The lazy value is
  // evaluated (2s gives 2000000000). Plain strings escape only the quote and the newline.
  const std::string want = Line("INFO", "m",
                                R"(,"req.method":"GET","req.size":12,"flat":true,"d":1500000000,)"
                                R"("err":"disk <full>","map":{"\u003c":0,"a":1,"b":2},"opaque":"opaque <thing>",)"
                                R"("f":0.5,"nan":"NaN","u":18446744073709551615,"none":null,)"
                                R"("t":"2026-12-13T21:07:03.5Z","lazy":2000000000,"s":"a\"b\n<")");
  EXPECT_EQ(Untimed(store_->Lines()), std::vector<std::string>{want});
  EXPECT_EQ(Printed(), std::vector<std::string>{want}) << "a JSON console prints the stored form";

  // Groups opened on the handler prefix later attributes, context included.
  Logger grouped = Logger(Build({Console::JSON})).WithGroup("a").With(LogAttr("c", 1)).WithGroup("b");
  grouped.Info("g", LogAttr("x", 1), LogGroup("y", LogAttr("z", 2)));
  EXPECT_EQ(Printed(), std::vector<std::string>{Line("INFO", "g", R"(,"a.c":1,"a.b.x":1,"a.b.y.z":2)")});
}

TEST_F(HandlerTest, PrettyConsoleShowsDurationsAsText) {
  Logger log = Logger(Build({Console::Pretty, ConsoleTime::Off, HandlerOption::Redact({"secret"})}))
                   .With(LogAttr("wait", std::chrono::milliseconds(250)));
  // Both the context duration and the call duration are printed as text. The redacted duration
  // prints [redacted] and is stored as the string "[redacted]" in place of nanoseconds.
  log.Warn("slow", LogAttr("took", std::chrono::milliseconds(1500)), LogAttr("secret", std::chrono::seconds(1)),
           LogAttr("n", 3));
  EXPECT_EQ(Printed(), std::vector<std::string>{"WARN  api  slow  wait=250ms took=1.5s secret=[redacted] n=3"});
  EXPECT_EQ(Untimed(store_->Lines()),
            std::vector<std::string>{Line("WARN", "slow", R"(,"wait":250000000,"took":1500000000,"secret":"[redacted]","n":3)")});
}

TEST_F(HandlerTest, Redaction) {
  struct Case {
    const char* what;
    LogAttr attr;
    std::string stored;  // "key":value
  };
  // The redact list is {"address","Work.Email"}. A key matches a listed key in any case, either
  // whole or as its last dotted part. A dotted listed key matches only the whole key, so "email"
  // alone is kept. Values are never searched.
  const std::vector<Case> cases = {
      {"the key", LogAttr("address", "x"), R"("address":"[redacted]")"},
      {"any case", LogAttr("Address", 1), R"("Address":"[redacted]")"},
      {"the last part of a dotted key", LogGroup("home", LogAttr("ADDRESS", "x")), R"("home.ADDRESS":"[redacted]")"},
      {"a key that only ends in it", LogAttr("ipaddress", "x"), R"("ipaddress":"x")"},
      {"inside an object",
       LogAttr("user", std::make_shared<MapValue>(std::map<std::string, int>{{"address", 1}, {"name", 2}})),
       R"("user":{"address":"[redacted]","name":2})"},
      {"a plain string mentioning it", LogAttr("note", "my address"), R"("note":"my address")"},
      {"a dotted key hides only itself", LogAttr("work.email", "w"), R"("work.email":"[redacted]")"},
      {"... not the bare key", LogAttr("email", "e"), R"("email":"e")"},
  };
  // With the console off, the checks read only the store. Each Info call queues one line, checked
  // case by case.
  Logger log(Build({Console::Off, HandlerOption::Redact({"address", "Work.Email"})}));
  std::string want = Line("INFO", "r", "");
  want.pop_back();
  for (const Case& c : cases) {
    log.Info("r", c.attr);
    want += "," + c.stored;
  }
  const std::vector<std::string> lines = Untimed(store_->Lines());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(lines[i], Line("INFO", "r", "," + cases[i].stored)) << cases[i].what;

  // Context given through WithAttrs is redacted once, when the handler is built.
  Logger(Build({Console::Off, HandlerOption::Redact({"token"})})).With(LogAttr("Token", "t")).Info("c");
  EXPECT_EQ(Untimed(store_->Lines()).back(), Line("INFO", "c", R"(,"Token":"[redacted]")"));
}

TEST(Redactor, RewritesObjectsAndArrays) {
  const std::vector<std::string> keys = {"address"};
  // Redactor::New returns nullptr for an empty key list (checked below), so r is non-null only
  // because keys is not empty.
  auto r = Redactor::New(keys);
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // JSON yields compact rewritten text or nullopt. The cases show nullopt for malformed input and
  // for texts with nothing to hide, and a compact rewrite for the last one. A matched value is
  // replaced whole, even when it is a nested object.
  for (const Case& c : std::vector<Case>{
           {R"({"address":"x","name":"n"})", R"({"address":"[redacted]","name":"n"})"},
           {R"([{"address": 1}])", R"([{"address":"[redacted]"}])"},
           {R"([ {"a": [ {"home.Address": {"deep": [1]}} ], "b": "\u003c"} ] )",
            R"([{"a":[{"home.Address":"[redacted]"}],"b":"\u003c"}])"},
           {R"( {"address":1})", std::nullopt},
           {R"({"nothing":"to hide"})", std::nullopt},
           {R"("my address")", std::nullopt},
           {R"({"address":)", std::nullopt},
           {R"({"address":1,})", std::nullopt},
           {R"({"address":1} [])", std::nullopt},
           {R"({1:"address"})", std::nullopt},
           {R"([1,,"address"])", std::nullopt},
           {R"({"my address":1, "x": [ ]})", R"({"my address":1,"x":[]})"},
       }) {
    EXPECT_EQ(r->JSON(c.in), c.out) << c.in;
  }
  EXPECT_EQ(Redactor::New({}), nullptr);
  // Rewrite reports why it failed, while JSON only gives nullopt.
  EXPECT_EQ(r->Rewrite(R"({1:2})").error().Text(), "an object's key is 1");
}

TEST_F(HandlerTest, TimesAndTraces) {
  LogHandlerPtr h = Build({Console::Off});
  const LogAttr attrs[] = {LogAttr("k", 1)};
  LogRecord call;
  call.message = "zero";
  call.attrs = attrs;
  // A call with the zero time is stamped by the store's clock (kNow). Handle returns an Error, so
  // ASSERT_FALSE means success.
  ASSERT_FALSE(h->Handle(call));  // the zero time: the store's clock
  const Time later = kNow.Add(std::chrono::hours(1));
  call.time = later;
  call.message = "timed";
  // The trace and span bytes appear in order as lowercase hex: 01…10 and 0a0b0c0d00000000.
  const TraceID trace{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const SpanID span{0xa, 0xb, 0xc, 0xd, 0, 0, 0, 0};
  const Context ctx = WithTrace(Context::Background(), trace, span);
  call.context = &ctx;
  ASSERT_FALSE(h->Handle(call));
  // A context without a trace adds no trace_id or span_id.
  const Context plain;
  call.context = &plain;
  ASSERT_FALSE(h->Handle(call));
  const std::vector<std::string> lines = store_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"time":"2026-12-13T21:07:03.042Z","level":"INFO","stream":"api","msg":"zero","k":1})");
  EXPECT_EQ(lines[1], R"({"time":"2026-12-13T22:07:03.042Z","level":"INFO","stream":"api","msg":"timed","k":1,)"
                      R"("trace_id":"0102030405060708090a0b0c0d0e0f10","span_id":"0a0b0c0d00000000"})");
  EXPECT_EQ(lines[2].find("trace_id"), std::string::npos);

  // Without a store the system's clock stamps a call without a time.
  LogHandlerPtr console = Handler("c", {HandlerOption::To(out_), Console::JSON});
  call.time = Time();
  call.context = nullptr;
  const Time before = SystemNow();
  ASSERT_FALSE(console->Handle(call));
  Result<json::Value> v = json::Parse(out_->out);
  ASSERT_TRUE(v);
  Result<Time> at = ParseRFC3339(json::Field(*v, "time")->text());
  ASSERT_TRUE(at);
  EXPECT_GE(*at, before.Truncate(std::chrono::milliseconds(1)));
}

// Four threads log 200 lines each, 800 lines in all. Every line must start with the whole prefix,
// which shows that lines from different calls never interleave on the shared writer.
TEST_F(HandlerTest, ConcurrentCallsPrintWholeLines) {
  Logger log = Logger(Build({Console::Pretty, ConsoleTime::Off})).With(LogAttr("ctx", "c"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; i++)
        log.Info("line", LogAttr("t", t), LogAttr("i", i), LogAttr("d", std::chrono::seconds(i)));
    });
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> lines = Printed();
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& l : lines) EXPECT_EQ(l.rfind("INFO  api  line  ctx=c t=", 0), 0u) << l;
  EXPECT_EQ(Untimed(store_->Lines()).size(), 800u);
}

}  // namespace
}  // namespace quernhold::records
