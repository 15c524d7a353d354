// quernhold logs through the directory's sidecar: the last n, the filters,
// following with -f until Ctrl+C, and the two console forms.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/base/format.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/cmd/quernhold/cli_test_util.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/store.h"

namespace quernhold::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace quernhold::cmd::testing;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Join("store");
    ASSERT_NO_FATAL_FAILURE(MakeClosedStore(dir_));
    // Any command through the server starts the sidecar; an empty store
    // prints nothing.
    Ran empty = Quernhold(tmp_.path(), {"logs", dir_});
    if (empty.err.find("unimplemented: method 0x0502") != std::string::npos)
      GTEST_SKIP() << "this build's server has no records methods";
    ASSERT_EQ(empty.code, 0) << empty.err;
    ASSERT_EQ(empty.out, "");
  }
  void TearDown() override { (void)Quernhold(tmp_.path(), {"stop", dir_}); }

  void Append(const std::vector<server::wire::Record>& records) {
    server::wire::Hello hello;
    hello.Client = "cli-test";
    auto conn = client::Found(Context::Background(), dir_, hello);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    server::wire::RecordsBatch batch;
    batch.Records = records;
    auto answer = conn->Call(Context::Background(), 0x0501, batch);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    (void)conn->Close();
  }
  static server::wire::Record Rec(std::int64_t at, std::string stream, std::string name, std::int64_t level,
                                  std::string body) {
    server::wire::Record r;
    r.At = at;
    r.Stream = std::move(stream);
    r.Name = std::move(name);
    r.Level = level;
    r.Body = std::move(body);
    return r;
  }

  internal::testutil::TempDir tmp_;
  std::string dir_;
};

TEST_F(LogsTest, TheLastNOldestFirstAndTheFilters) {
  const std::int64_t now = SystemNow().UnixNano();
  std::vector<server::wire::Record> batch;
  for (int i = 0; i < 150; ++i)
    batch.push_back(Rec(now - (150 - i) * 1'000'000, "api", Sprintf("event %03d", i), i % 2 ? 4 : 0, "routine"));
  batch.push_back(Rec(now, "other", "lookup", 8, "a needle in the haystack"));
  Append(batch);

  Ran last = Quernhold(tmp_.path(), {"logs", dir_, "--stream", "api"});
  ASSERT_EQ(last.code, 0) << last.err;
  auto lines = Lines(last.out);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_THAT(lines.front(), StartsWith("{\"time\":"));
  EXPECT_THAT(lines.front(), HasSubstr("\"event\":\"event 050\""));
  EXPECT_THAT(lines.back(), HasSubstr("\"event\":\"event 149\""));

  Ran warn = Quernhold(tmp_.path(), {"logs", "-n", "2", "--level", "WARN", dir_, "--stream=api"});
  ASSERT_EQ(warn.code, 0) << warn.err;
  lines = Lines(warn.out);
  ASSERT_EQ(lines.size(), 2u) << warn.out;
  EXPECT_THAT(lines[0], HasSubstr("\"event\":\"event 147\""));
  EXPECT_THAT(lines[1], HasSubstr("\"event\":\"event 149\""));

  Ran errors = Quernhold(tmp_.path(), {"logs", "--level", "warn+1", dir_});
  EXPECT_EQ(Lines(errors.out).size(), 1u) << errors.out;
  Ran grep = Quernhold(tmp_.path(), {"logs", "--grep", "needle", "--since", "1h", dir_});
  lines = Lines(grep.out);
  ASSERT_EQ(lines.size(), 1u) << grep.out;
  EXPECT_THAT(lines[0], HasSubstr("\"stream\":\"other\""));
  Ran none = Quernhold(tmp_.path(), {"logs", "--stream", "nobody", dir_});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");

  // Pretty where asked for, or on a terminal; JSON when --json says so.
  Ran forced = Quernhold(tmp_.path(), {"logs", "-n", "1", dir_}, {{"FORCE_COLOR", "1"}});
  EXPECT_THAT(forced.out, HasSubstr("lookup"));
  EXPECT_THAT(forced.out, ::testing::Not(StartsWith("{")));
  EXPECT_THAT(forced.out, HasSubstr("\33["));
  Ran json = Quernhold(tmp_.path(), {"logs", "-n", "1", "--json", dir_}, {{"FORCE_COLOR", "1"}});
  EXPECT_THAT(json.out, StartsWith("{\"time\":"));
  Ran terminal = RunOnTerminal(tmp_.path(), {"logs", "-n", "1", dir_});
  EXPECT_THAT(terminal.out, HasSubstr("lookup"));
  EXPECT_THAT(terminal.out, HasSubstr("\33["));
  Ran terminal_json = RunOnTerminal(tmp_.path(), {"logs", "-n", "1", "--json", dir_});
  EXPECT_THAT(terminal_json.out, StartsWith("{\"time\":"));
}

// Following prints what arrives once, a record sent late included, and
// two equal records both; Ctrl+C ends it with success.
TEST_F(LogsTest, FollowUntilInterrupted) {
  const std::int64_t now = SystemNow().UnixNano();
  Append({Rec(now - 5'000'000'000, "api", "before", 0, "first")});
  Proc follow(tmp_.path(), {"logs", "-f", dir_});
  ASSERT_TRUE(follow.WaitOut("\"event\":\"before\"")) << follow.Err();
  const auto twin = Rec(now - 1'000'000'000, "api", "twin", 0, "same");
  Append({twin, twin, Rec(now - 3'000'000'000, "api", "late", 4, "sent late")});
  ASSERT_TRUE(follow.WaitOut("\"event\":\"late\"")) << follow.Out() << follow.Err();
  // A few more polls read the same window again and print nothing new.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string out = follow.Out();
  const auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("\"event\":\"before\""), 1u) << out;
  EXPECT_EQ(count("\"event\":\"twin\""), 2u) << out;
  EXPECT_EQ(count("\"event\":\"late\""), 1u) << out;
  ASSERT_TRUE(follow.WaitSignalsTaken());
  follow.Signal(SIGINT);
  EXPECT_EQ(follow.Wait(), 0);
  EXPECT_EQ(follow.Err(), "");
}

// Stored texts reach the terminal as text: a record's control characters,
// its colour codes included, are shown as visible escapes, and colours come
// only from the printer, only where colours are on.
TEST_F(LogsTest, StoredTextIsShownNeverObeyed) {
  const std::int64_t now = SystemNow().UnixNano();
  // C1 controls (a title between U+009D and U+009C, CSI as U+009B) and DEL,
  // in the body and in a field's JSON text, and one as a byte alone.
  auto c1 = Rec(now - 500'000, "api", "c1", 4, "\u009d0;owned\u009c \u009b2J \x7f");
  c1.Attrs = {{"note", "\"\u009b31m\x7f\x9b\""}};
  Append({Rec(now - 2'000'000, "api", "log", 0, "visible\x1b[8m"),
          Rec(now - 1'000'000, "api", "after", 4, "\x1b[31mred\x1b[0m, a title\x1b]0;owned\a and a bell\a"), c1});
  struct Case {
    std::string name;
    bool terminal;
    Env env;
    bool pretty, colours;
    bool json = false;  // --json
  } cases[] = {
      {"terminal", true, {}, true, true},
      {"terminal, NO_COLOR", true, {{"NO_COLOR", "1"}}, true, false},
      {"terminal, TERM=dumb", true, {{"TERM", "dumb"}}, true, false},
      {"terminal, --json", true, {}, false, false, true},
      {"file, FORCE_COLOR", false, {{"FORCE_COLOR", "1"}}, true, true},
      {"file, FORCE_COLOR and NO_COLOR", false, {{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}}, true, false},
      {"file", false, {}, false, false},
      {"file, NO_COLOR", false, {{"NO_COLOR", "1"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"logs", dir_};
    if (c.json) args.push_back("--json");
    Ran r = c.terminal ? RunOnTerminal(tmp_.path(), args, c.env) : Quernhold(tmp_.path(), args, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    // Nothing of the records' own reaches the terminal.
    for (std::string_view raw : {"\x1b[8m", "\x1b[31mred", "\x1b[0m,", "\x1b]", "\a", "\u009b", "\u009d", "\x7f", "\x9b"})
      EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
    if (c.pretty) {
      EXPECT_THAT(r.out, HasSubstr("visible\\x1b[8m"));
      EXPECT_THAT(r.out, HasSubstr("\\x1b[31mred\\x1b[0m, a title\\x1b]0;owned\\x07 and a bell\\x07"));
    } else {
      EXPECT_THAT(r.out, HasSubstr("\"msg\":\"visible\\u001b[8m\""));
      // Escaped in JSON, the same values.
      EXPECT_THAT(r.out, HasSubstr("\"msg\":\"\\u009d0;owned\\u009c \\u009b2J \\u007f\",\"note\":\"\\u009b31m\\u007f\\ufffd\""));
    }
    // The printer's own colours, where they are on.
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.colours) << r.out;
  }
}

// A server that stops while logs -f follows it ends the command with words
// that say so.
TEST_F(LogsTest, FollowSaysWhenTheServerStops) {
  Append({Rec(SystemNow().UnixNano(), "api", "before", 0, "first")});
  Proc follow(tmp_.path(), {"logs", "-f", dir_});
  ASSERT_TRUE(follow.WaitOut("\"event\":\"before\"")) << follow.Err();
  Ran stop = Quernhold(tmp_.path(), {"stop", dir_});
  ASSERT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(follow.Wait(), 1);
  EXPECT_EQ(follow.Err(), "quernhold: the server of " + dir_ + " stopped while logs -f followed it\n");
}

TEST(LogsLevels, NamesOffsetsAndNumbers) {
  const std::pair<std::string, std::int64_t> ok[] = {
      {"warn", 4}, {"WARN+1", 5}, {"-3", -3}, {"INFO-2", -2}, {"debug", -4}, {"Error", 8}, {"12", 12},
  };
  for (const auto& [text, level] : ok) {
    auto got = LevelOf(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, level) << text;
  }
  for (std::string bad : {"loud", "warn+", "warn1", "", "info+x"}) {
    auto got = LevelOf(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(), Sprintf("logs --level %q: debug, info, warn or error", bad));
  }
}

}  // namespace
}  // namespace quernhold::cmd
