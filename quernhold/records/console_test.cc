/*
 * Tests the console printer of records: the JSON line form, the pretty form with its time, zone,
 * stream and colour settings, the visible writing of terminal controls found in record text, and
 * how a printer picks its form and colour from its output and the environment. Records come from
 * Rec, a set of defaults that Get turns into a Record at the fixed instant kAt. Each test compares
 * the whole text from AppendJSONLine or AppendPretty with an expected line. Printer tests set
 * FORCE_COLOR, NO_COLOR and TERM through EnvVar objects before a printer is chosen.
 */
#include "quernhold/records/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quernhold/base/io.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/records/echo.h"

namespace quernhold::records {
namespace {

using internal::testutil::EnvVar;

// The 42.5 ms fraction checks that milliseconds are cut, not rounded: 42'500'000 / 1'000'000 gives
// 42, so both forms show .042.
const Time kAt = Time::Date(2026, 12, 13, 21, 7, 3, 42'500'000);

// The defaults give an INFO record (level 0) of stream api named "log", so neither form writes an
// event name. There is no body, and the ids are all zero, so neither id is written.
struct Rec {
  std::optional<std::int64_t> level = 0;
  std::string stream = "api";
  std::string name = "log";
  std::optional<std::string> body;
  std::vector<Field> context;
  std::vector<Field> attrs;
  std::array<std::uint8_t, 16> trace{};
  std::array<std::uint8_t, 8> span{};

  // The body is set only when present, so a missing body stays absent and "" stays an empty body;
  // the two are printed differently.
  Record Get() const {
    Record r;
    r.At = kAt;
    r.Stream = stream;
    r.Name = name;
    r.Level = level;
    if (body) r.Body = *body;
    r.Context = context;
    r.Attrs = attrs;
    r.TraceID = trace;
    r.SpanID = span;
    return r;
  }
};

std::string JSONLine(const Rec& r) {
  std::string out;
  AppendJSONLine(out, r.Get());
  return out;
}

// UTC keeps the expected times apart from the machine's TZ; the Look defaults leave colour off,
// the clock time on and the stream shown.
Look Plain() {
  Look l;
  l.zone = Zone::UTC();
  return l;
}

std::string Pretty(const Rec& r, Look look = Plain()) {
  std::string out;
  AppendPretty(out, r.Get(), look);
  return out;
}

// Zeros inside the trace and a last byte of 0xff show that JSON writes every byte as hex, while
// the pretty form shows only the first four bytes, 01020304.
constexpr std::array<std::uint8_t, 16> kTrace{0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb, 0xcc, 0xdd,
                                              0, 0,    0,    0,    0,    0,    0,    0xff};
constexpr std::array<std::uint8_t, 8> kSpan{0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1};

TEST(ConsoleJSON, Lines) {
  struct Case {
    const char* what;
    Rec rec;
    std::string want;
  };
  // Level 12 reads ERROR+4 (base 8, difference 4). Level -8 reads DEBUG-4: the unsigned difference
  // wraps, and because the level is below base -4, 0 - diff gives 4. Field values go in as raw
  // JSON text, so "8080" stays a number, and a repeated key such as msg is kept.
  const std::vector<Case> cases = {
      {"info with an attribute",
       {.body = "started", .attrs = {{"port", "8080"}}},
       R"({"time":"2026-12-13T21:07:03.042Z","level":"INFO","stream":"api","msg":"started","port":8080})"},
      {"no level, an event without a body",
       {.level = std::nullopt, .name = "deploy"},
       R"({"time":"2026-12-13T21:07:03.042Z","stream":"api","event":"deploy"})"},
      {"an empty body is written",
       {.level = 12, .body = ""},
       R"({"time":"2026-12-13T21:07:03.042Z","level":"ERROR+4","stream":"api","msg":""})"},
      {"context first, repeated and reserved keys kept, then the ids",
       {.level = -8,
        .body = "a\tb<\x7f>",
        .context = {{"app", "\"x\""}},
        .attrs = {{"msg", "1"}, {"msg", "{\"a\":[1,2]}"}},
        .trace = kTrace,
        .span = kSpan},
       R"({"time":"2026-12-13T21:07:03.042Z","level":"DEBUG-4","stream":"api","msg":"a\tb<)"
       "\x7f"
       R"(>","app":"x","msg":1,"msg":{"a":[1,2]},"trace_id":"01020304aabbccdd00000000000000ff","span_id":"deadbeef00000001"})"},
      {"a span without a trace",
       {.level = 2, .span = kSpan},
       R"({"time":"2026-12-13T21:07:03.042Z","level":"INFO+2","stream":"api","span_id":"deadbeef00000001"})"},
  };
  // Each want gains "\n" because every JSON object ends its line.
  for (const Case& c : cases) EXPECT_EQ(JSONLine(c.rec), c.want + "\n") << c.what;
}

TEST(ConsolePretty, Lines) {
  struct Case {
    const char* what;
    Rec rec;
    std::string want;
  };
  // The level name is padded to five columns plus one blank: WARN (4) gets two blanks, ERROR and
  // ERROR+4 get one. The stack value holds a line feed once unquoted, so it goes below, with its
  // \r and trailing line feeds dropped. "a b" and "" are not bare, so they keep their quotes.
  const std::vector<Case> cases = {
      {"a warning with a value shown below",
       {.level = 4, .body = "slow", .attrs = {{"ms", "950"}, {"stack", "\"at a()\\r\\nat b()\\n\\n\""}}},
       "21:07:03.042 WARN  api  slow  ms=950\n    stack: at a()\n    at b()\n"},
      {"no level", {.level = std::nullopt, .name = "deploy", .body = "done"}, "21:07:03.042 EVENT api  deploy  done\n"},
      {"an event without a body", {.level = std::nullopt, .name = "deploy"}, "21:07:03.042 EVENT api  deploy\n"},
      {"an empty body ends the line at the stream", {.body = ""}, "21:07:03.042 INFO  api\n"},
      {"values and keys",
       {.body = "m",
        .attrs = {{"a", "\"a b\""},
                  {"b", "\"ab\""},
                  {"c", "\"\""},
                  {"a key", "1"},
                  {"k=v", "true"},
                  {"o", "{\"x\":1}"},
                  {"u", "\"caf\xc3\xa9\""}}},
       "21:07:03.042 INFO  api  m  a=\"a b\" b=ab c=\"\" \"a key\"=1 \"k=v\"=true o={\"x\":1} u=caf\xc3\xa9\n"},
      {"the first 8 digits of the trace", {.level = 8, .body = "x", .trace = kTrace, .span = kSpan},
       "21:07:03.042 ERROR api  x  trace=01020304\n"},
      {"levels past the names", {.level = 12, .body = "x"}, "21:07:03.042 ERROR+4 api  x\n"},
      {"below DEBUG", {.level = -8, .body = "x"}, "21:07:03.042 DEBUG-4 api  x\n"},
      {"context before attributes", {.body = "x", .context = {{"c", "1"}}, .attrs = {{"a", "2"}}},
       "21:07:03.042 INFO  api  x  c=1 a=2\n"},
      {"a body of several lines continues indented, as a field's lines do",
       {.body = "first\r\nsecond\n\x1b[2Jthird\n\n", .attrs = {{"ms", "950"}}},
       "21:07:03.042 INFO  api  first\n    second\n    \\x1b[2Jthird  ms=950\n"},
      {"an event's name and body of several lines", {.level = std::nullopt, .name = "de\nploy", .body = "do\nne"},
       "21:07:03.042 EVENT api  de\n    ploy  do\n    ne\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Pretty(c.rec), c.want) << c.what;
}

TEST(ConsolePretty, TimeAndStreamSettings) {
  const Rec r{.body = "x"};
  Look off = Plain();
  off.time = ConsoleTime::Off;
  EXPECT_EQ(Pretty(r, off), "INFO  api  x\n");
  off.hide_stream = true;
  EXPECT_EQ(Pretty(r, off), "INFO  x\n");
  EXPECT_EQ(Pretty(Rec{.body = ""}, off), "INFO\n");

  Look full = Plain();
  full.time = ConsoleTime::Full;
  EXPECT_EQ(Pretty(r, full), "2026-12-13 21:07:03.042 +00:00 INFO  api  x\n");
  full.zone = Zone::Fixed(3600);
  EXPECT_EQ(Pretty(r, full), "2026-12-13 22:07:03.042 +01:00 INFO  api  x\n");
  // -(9 * 3600 + 30 * 60) is -34200 s: 21:07 becomes 11:37, and the offset prints as 34200 / 3600
  // = 09 hours and 34200 / 60 % 60 = 30 minutes.
  full.zone = Zone::Fixed(-(9 * 3600 + 30 * 60));
  EXPECT_EQ(Pretty(r, full), "2026-12-13 11:37:03.042 -09:30 INFO  api  x\n");
  Look clock = Plain();
  clock.zone = Zone::Fixed(3600);
  EXPECT_EQ(Pretty(r, clock), "22:07:03.042 INFO  api  x\n");

  // In December the zone database gives Berlin +01:00, the same line as Fixed(3600); the assertion
  // stops with the error text when the zone cannot be loaded.
  Result<Zone> berlin = Zone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Text();
  full.zone = *berlin;
  EXPECT_EQ(Pretty(r, full), "2026-12-13 22:07:03.042 +01:00 INFO  api  x\n");
  EXPECT_FALSE(Zone::Load("No/Such_Zone"));
}

TEST(ConsolePretty, Colours) {
  Look look = Plain();
  look.color = true;
  const std::string dim = "\x1b[2m", reset = "\x1b[0m";
  // Keys and their '=' are dimmed while values are not; the trace follows the fields, and each
  // line shown below gets its own dim and reset.
  EXPECT_EQ(Pretty({.level = 12, .body = "boom", .attrs = {{"k", "1"}, {"s", "\"a\\nb\""}}, .trace = kTrace}, look),
            dim + "21:07:03.042" + reset + " \x1b[31mERROR+4" + reset + " \x1b[36mapi" + reset + "  boom  " + dim +
                "k=" + reset + "1 " + dim + "trace=" + reset + "01020304\n    " + dim + "s: a" + reset + "\n    " +
                dim + "b" + reset + "\n");
  struct Case {
    std::optional<std::int64_t> level;
    std::string colour;
  };
  // A missing level is magenta, levels below 0 blue, 0 to 3 green, 4 to 7 yellow and 8 up red; -1
  // reads DEBUG+3 because it sits 3 above base -4.
  for (const Case& c : std::vector<Case>{{std::nullopt, "\x1b[35mEVENT"},
                                         {-8, "\x1b[34mDEBUG-4"},
                                         {-1, "\x1b[34mDEBUG+3"},
                                         {0, "\x1b[32mINFO"},
                                         {3, "\x1b[32mINFO+3"},
                                         {4, "\x1b[33mWARN"},
                                         {7, "\x1b[33mWARN+3"},
                                         {8, "\x1b[31mERROR"}}) {
    // With the time shown, the level colour follows a single blank, and the name closes with a
    // reset before any padding.
    const std::string line = Pretty({.level = c.level, .name = "e", .body = ""}, look);
    EXPECT_NE(line.find(" " + c.colour + reset), std::string::npos) << line;
  }
}

// Every ESC of the text starts a colour sequence.
bool OnlyColour(std::string_view s) {
  // After each ESC there must be '[', then only digits, ';' or ':', then 'm'; an ESC at the end or
  // any other sequence gives false.
  for (std::size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
    std::size_t j = i + 1;
    if (j >= s.size() || s[j] != '[') return false;
    for (j++; j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':'); j++) {
    }
    if (j >= s.size() || s[j] != 'm') return false;
  }
  return true;
}

TEST(ConsolePretty, TerminalControlIsShownNotSent) {
  // Cursor movement, a window title ended by BEL and a clipboard request ended by ESC backslash.
  const std::string cursor = "\x1b[2J\x1b[1;1H";
  const std::string title = "\x1b]0;owned\x07";
  const std::string clipboard = "\x1b]52;c;ZWNobyBoaQ==\x1b\\";
  struct Case {
    std::string in, shown;
  };
  const std::vector<Case> cases = {
      {cursor + "x", "\\x1b[2J\\x1b[1;1Hx"},
      {title, "\\x1b]0;owned\\x07"},
      {clipboard, "\\x1b]52;c;ZWNobyBoaQ==\\x1b\\"},
      {"\x1b[31mred\x1b[0m \x1b[1;32mok\x1b[m", "\\x1b[31mred\\x1b[0m \\x1b[1;32mok\\x1b[m"},
      {"hide\x1b[8m", "hide\\x1b[8m"},
      {"a\rb\x08\x7f\x01", "a\\x0db\\x08\\x7f\\x01"},
      {"csi \xc2\x9b" "2J and \x9b" "2J", "csi \\u009b2J and \\x9b2J"},
      {"tab\tkept, caf\xc3\xa9 \xe2\x80\xa8 \xff", "tab\tkept, caf\xc3\xa9 \xe2\x80\xa8 \xff"},
      {"\x1b[", "\\x1b["},
  };
  for (const Case& c : cases) {
    Look plain = Plain();
    plain.time = ConsoleTime::Off;
    plain.hide_stream = true;
    // With no time and no stream, the line is the padded INFO followed by the shown body.
    EXPECT_EQ(Pretty({.body = c.in}, plain), "INFO  " + c.shown + "\n") << c.shown;
  }

  // Names, streams, keys and lines shown below are shown the same way; the
  // JSON form escapes what it must.
  const std::string key1 = "k" + title, key2 = "k2" + cursor;
  const Rec r{.level = 4,
              .stream = "s" + title,
              .name = "ev" + cursor,
              .body = "b" + clipboard,
              .attrs = {{key1, "1"},
                        {"\xc2\x9b", "2"},
                        {"trace", "\"line one\\u001b]52;c;Zm9v\\u0007\\nline two\\u001b[2J\""},
                        {key2, "\"x\\ny\""}}};
  for (bool color : {false, true}) {
    Look look = Plain();
    look.color = color;
    const std::string out = Pretty(r, look);
    EXPECT_TRUE(OnlyColour(out)) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    // The unquoted value holds real ESC and BEL bytes, which the pretty form writes as \x1b and
    // \x07.
    EXPECT_NE(out.find("line one\\x1b]52;c;Zm9v\\x07"), std::string::npos) << out;
    EXPECT_NE(out.find("k2\\x1b[2J\\x1b[1;1H: x"), std::string::npos) << out;
    EXPECT_NE(out.find("\"k\\u001b]0;owned\\u0007\"="), std::string::npos) << out;
    EXPECT_NE(out.find("\\u009b="), std::string::npos) << out;
  }
  const std::string json = JSONLine(r);
  EXPECT_EQ(json.find('\x1b'), std::string::npos) << json;
}

TEST(ConsoleJSON, Strings) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"a\tb\xff\xe2\x80\xa8", "\"a\\tb\xef\xbf\xbd\\u2028\""},
           {"<b>&", "\"<b>&\""},
           {"\"\\\x01\b\f\n\r\x7f", "\"\\\"\\\\\\u0001\\b\\f\\n\\r\x7f\""},
       }) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ConsoleJSON, Floats) {
  struct Case {
    double in;
    std::string want;
  };
  // 1234567 has decimal exponent 6 and 0.00001 has -5, both outside -4 to 5, so they take the
  // exponent form; -0.0 keeps its sign.
  for (const Case& c : std::vector<Case>{{1e21, "1e+21"},
                                         {123456, "123456"},
                                         {1234567, "1.234567e+06"},
                                         {0.00001, "1e-05"},
                                         {0.0001, "0.0001"},
                                         {0.5, "0.5"},
                                         {100000, "100000"},
                                         {-0.0, "-0"},
                                         {std::nan(""), "\"NaN\""},
                                         {std::numeric_limits<double>::infinity(), "\"+Inf\""},
                                         {-std::numeric_limits<double>::infinity(), "\"-Inf\""}}) {
    std::string out;
    AppendJSONFloat(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The form and colour a printer chooses.
struct Chosen {
  bool pretty, color;
  friend bool operator==(const Chosen&, const Chosen&) = default;
};

// Builds the echo that NewConsole gives and reports its form and its colour.
Chosen Choose(ConsoleOut out, Console c) {
  const auto e = NewConsole(std::move(out), c);
  return {e->pretty(), e->look().color};
}

TEST(ConsolePrinter, FormOnAMemoryWriter) {
  const EnvVar force("FORCE_COLOR", "1");
  auto buf = std::make_shared<StringWriter>();
  // A memory writer has no descriptor (fd() is -1), so Auto stays JSON even with FORCE_COLOR=1,
  // and colour stays off even for Pretty.
  EXPECT_EQ(Choose(buf, Console::Auto), (Chosen{false, false}));
  EXPECT_EQ(Choose(buf, Console::JSON), (Chosen{false, false}));
  EXPECT_EQ(Choose(buf, Console::Pretty), (Chosen{true, false}));

  Printer p = NewPrinter(buf, Console::Auto);
  p.Print(Rec{.body = "x"}.Get());
  EXPECT_EQ(buf->out, R"({"time":"2026-12-13T21:07:03.042Z","level":"INFO","stream":"api","msg":"x"})"
                      "\n");
  // A default Printer has no echo, so Print returns at once.
  Printer().Print(Rec{}.Get());  // prints nothing, fails nothing
}

TEST(ConsolePrinter, FormOnAFile) {
  const internal::testutil::TempDir dir;
  const int fd = ::open(dir.Join("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const EnvVar term("TERM", "xterm");
  struct Case {
    std::optional<std::string> force, no_color, term;
    Chosen want;
  };
  // The expected results show the file as no terminal, so Auto turns on only through FORCE_COLOR,
  // with "0" counting as unset; colour then stays off under NO_COLOR or TERM=dumb.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, "xterm", {false, false}},
                                         {"0", std::nullopt, "xterm", {false, false}},
                                         {"1", std::nullopt, "xterm", {true, true}},
                                         {"1", "1", "xterm", {true, false}},
                                         {"1", std::nullopt, "dumb", {true, false}}}) {
    const EnvVar f("FORCE_COLOR", c.force), n("NO_COLOR", c.no_color), t("TERM", c.term);
    EXPECT_EQ(Choose(fd, Console::Auto), c.want) << c.force.value_or("-") << c.no_color.value_or("-");
  }
  {
    const EnvVar f("FORCE_COLOR", std::nullopt), n("NO_COLOR", std::nullopt);
    // Pretty on the file, with neither variable set, still gets no colour.
    EXPECT_EQ(Choose(fd, Console::Pretty), (Chosen{true, false}));
    EXPECT_EQ(Choose(fd, Console::JSON), (Chosen{false, false}));
  }
  Printer p = NewPrinter(fd, Console::JSON);
  // The JSON line goes through the descriptor and is read back from the file.
  p.Print(Rec{.body = "to the file"}.Get());
  ::close(fd);
  const int in = ::open(dir.Join("out").c_str(), O_RDONLY | O_CLOEXEC);
  char buf[256];
  const ssize_t n = ::read(in, buf, sizeof buf);
  ::close(in);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string_view(buf, static_cast<std::size_t>(n)).find("\"msg\":\"to the file\""), std::string::npos);
}

TEST(ConsolePrinter, AZoneSwitchesColourOffOnATerminal) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // a character device counts as a terminal
  ASSERT_GE(null, 0);
  const EnvVar n("NO_COLOR", std::nullopt), t("TERM", "xterm"), f("FORCE_COLOR", std::nullopt);
  EchoSettings s;
  s.to = ConsoleOut(null);
  auto coloured = NewEcho(s);
  EXPECT_TRUE(coloured->pretty());
  EXPECT_TRUE(coloured->look().color);
  // Setting a zone turns colour off even on a terminal, while the form stays pretty and the time
  // and stream settings carry over.
  s.zone = Zone::Fixed(3600);
  s.time = ConsoleTime::Full;
  s.hide_stream = true;
  auto zoned = NewEcho(s);
  EXPECT_TRUE(zoned->pretty());
  EXPECT_FALSE(zoned->look().color);
  EXPECT_EQ(zoned->look().time, ConsoleTime::Full);
  EXPECT_TRUE(zoned->look().hide_stream);
  s.console = Console::Off;
  // Console::Off builds no echo at all.
  EXPECT_EQ(NewEcho(s), nullptr);
  ::close(null);
}

}  // namespace
}  // namespace quernhold::records
