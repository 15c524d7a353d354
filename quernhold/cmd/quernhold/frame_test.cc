// The frame of the command as a user meets it: help, usage texts, exit
// codes, error lines and colours.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/cmd/quernhold/cli_test_util.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace quernhold::cmd::testing;

constexpr std::string_view kStatusUsageStart = "usage:\n  quernhold status [dir] [--json]";
constexpr std::string_view kServeUsageStart = "usage:\n  quernhold serve <dir>  ";

// Each test gets its own temporary directory, and its path is given to every run.
class FrameTest : public ::testing::Test {
 protected:
  quernhold::internal::testutil::TempDir tmp_;
};

TEST_F(FrameTest, OverviewAndVersion) {
  // No words, -h, and --help followed by a command all print the overview; a leading --help does
  // not narrow it to that command.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"--help", "status"}}) {
    Ran r = Quernhold(tmp_.path(), args);
    EXPECT_EQ(r.code, 0);
    // The release reads (devel) here, and a middle dot separates it from the summary.
    EXPECT_THAT(r.out, StartsWith("quernhold (devel) \u00b7 kv, jobs, blobs, SQL, logs and metrics in one directory\n"));
    // Names are padded to 7 columns and hints to 11, each followed by one space. "serve" plus two
    // pads and "<dir>" plus six give the three and seven spaces expected here.
    EXPECT_THAT(r.out, HasSubstr("\nRun\n  serve   <dir>       share the store with other processes, until Ctrl+C\n"));
    // "<dir> <zip>" fills all 11 columns, so only the separating space follows it.
    EXPECT_THAT(r.out, HasSubstr("  backup  <dir> <zip> every engine of the store"));
    EXPECT_THAT(r.out, HasSubstr("\nquernhold help <command> \u00b7 --json for scripts\n"));
    // With output captured and no colour setting, the overview carries no escape codes.
    EXPECT_EQ(r.out.find("\33["), std::string::npos) << "no colours into a file";
    EXPECT_EQ(r.err, "");
  }
  // Words after version are ignored. The regex asks for the release, a toolchain name with its
  // version, and an os/arch pair.
  Ran v = Quernhold(tmp_.path(), {"version", "ignored"});
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(quernhold \(devel\) \([a-z+]+ [0-9][^ ]* [a-z0-9]+/[a-z0-9]+\)\n)")))
      << v.out;
}

// The README names every command the overview lists, and says what migrate
// needs of an application's project.
TEST_F(FrameTest, TheReadmeNamesEveryCommand) {
  Ran overview = Quernhold(tmp_.path(), {});
  ASSERT_EQ(overview.code, 0);
  const std::string readme = ReadFile(QH_README);
  const std::size_t section = readme.find("## The quernhold command");
  ASSERT_NE(section, std::string::npos);
  // The section runs up to the next "## " heading. When there is none, find gives npos and substr
  // takes the rest of the file.
  const std::string commands = readme.substr(section, readme.find("\n## ", section + 1) - section);
  std::istringstream lines(overview.out);
  int listed = 0;
  for (std::string line; std::getline(lines, line);) {
    // Only command rows start with two spaces; the group titles and the first and last lines do
    // not.
    if (!line.starts_with("  ")) continue;
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    ++listed;
    EXPECT_THAT(commands, HasSubstr("`" + name)) << name;
  }
  // Nine rows in all: two under Look, five under Run and two under Develop.
  EXPECT_EQ(listed, 9);
  for (std::string_view need : {"CMakeLists.txt", "quernhold::sqldbtest::CheckSchema", "TEST_P", "add_subdirectory",
                                "gtest_discover_tests", "CMAKE_PREFIX_PATH"})
    EXPECT_THAT(commands, HasSubstr(need));
}

// Each case: the arguments, the exit code, and what standard output and
// error must hold (the error line itself included).
struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;  // a prefix of standard output
  std::string err;  // standard error, whole
};

class CaseTest : public FrameTest {
 protected:
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string joined;
      for (const auto& a : c.args) joined += a + " ";
      // The joined words label any failing case.
      SCOPED_TRACE(joined);
      Ran r = Quernhold(tmp_.path(), c.args);
      EXPECT_EQ(r.code, c.code);
      EXPECT_THAT(r.out, StartsWith(c.out));
      EXPECT_EQ(r.err, c.err);
    }
  }
  // status_usage ends in the line break that FlagSet::Usage adds. serve_usage does not, so each
  // case appends one where serve's own message puts it.
  const std::string status_usage = std::string(UsageOf("status")) + "\n";
  const std::string serve_usage = std::string(UsageOf("serve"));
};

TEST_F(CaseTest, CommandsAndHelpTopics) {
  // "-help" and "Status" are looked up exactly as command names, and both fail. "status -help"
  // prints the usage on stderr with exit 0, while "help status" prints it on stdout. restore
  // shares backup's text. help has no usage entry of its own, so "help help" fails.
  RunCases({
      {{"-help"}, 1, "", "quernhold: no command \"-help\": quernhold lists them\n"},
      {{"Status"}, 1, "", "quernhold: no command \"Status\": quernhold lists them\n"},
      {{"status", "-help"}, 0, "", status_usage},
      {{"status", "--h"}, 0, "", status_usage},
      {{"help", "status"}, 0, status_usage, ""},
      {{"help", "restore"}, 0, std::string(UsageOf("backup")) + "\n", ""},
      {{"help", "status", "logs"}, 1, "", "quernhold: no command \"status logs\": quernhold help lists them\n"},
      {{"help", "help"}, 1, "", "quernhold: no command \"help\": quernhold help lists them\n"},
  });
}

TEST_F(CaseTest, DirectoriesAndBadFlags) {
  // "--" makes "-x" a word, so stop sees two directories. A flag set's failure shows its message
  // twice: once from FlagSet::Fail before the usage, and once on the final quernhold: line.
  // UsageOf gives no line break, so the logs case adds one after it.
  RunCases({
      {{"status", "a", "b"}, 1, "", "quernhold: status takes one directory, not a b\n"},
      {{"status", "--dir", "a", "b"}, 1, "", "quernhold: status takes a directory or --dir, not both\n"},
      {{"stop", "--", "-x", "y"}, 1, "", "quernhold: stop takes one directory, not -x y\n"},
      {{"status", "--bogus"}, 1, "",
       "flag provided but not defined: -bogus\n" + status_usage +
           "quernhold: flag provided but not defined: -bogus\n"},
      {{"status", "--json=maybe"}, 1, "",
       "invalid boolean value \"maybe\" for -json: parse error\n" + status_usage +
           "quernhold: invalid boolean value \"maybe\" for -json: parse error\n"},
      {{"status", "--dir"}, 1, "",
       "flag needs an argument: -dir\n" + status_usage + "quernhold: flag needs an argument: -dir\n"},
      {{"backup", "d"}, 1, "", "quernhold: " + std::string(UsageOf("backup")) + "\n"},
      {{"backup", "d", "x.zip", "extra"}, 1, "", "quernhold: " + std::string(UsageOf("backup")) + "\n"},
      {{"restore", "x.zip"}, 1, "", "quernhold: " + std::string(UsageOf("backup")) + "\n"},
      {{"logs", "-n", "0"}, 1, "", "quernhold: logs -n is 1 to 10000 records\n"},
      {{"logs", "-n=10001"}, 1, "", "quernhold: logs -n is 1 to 10000 records\n"},
      {{"logs", "--level", "loud"}, 1, "", "quernhold: logs --level \"loud\": debug, info, warn or error\n"},
      {{"logs", "--since", "soon"}, 1, "",
       "invalid value \"soon\" for flag -since: time: invalid duration \"soon\"\n" + std::string(UsageOf("logs")) +
           "\nquernhold: invalid value \"soon\" for flag -since: time: invalid duration \"soon\"\n"},
  });
}

TEST_F(CaseTest, ServeFlagChecks) {
  // "--idle -1s" parses as a duration and is refused afterwards. "--idle 5" instead fails inside
  // ParseDuration, whose missing-unit message becomes part of the flag error.
  RunCases({
      {{"serve"}, 1, "", "quernhold: " + serve_usage + "\n"},
      {{"serve", "."}, 1, "", "quernhold: " + serve_usage + "\n"},
      {{"serve", "--dir", "d", "--stdio", "--local"}, 1, "",
       "quernhold: serve --stdio alone, or --local, --listen or both\n" + serve_usage + "\n"},
      {{"serve", "--dir", "d", "--listen", "tcp:127.0.0.1:0"}, 1, "",
       "quernhold: serve --listen needs --tokens: a remote connection without a token is refused\n"},
      {{"serve", "--dir", "d", "--listen", "tls:127.0.0.1:7000", "--tokens", "t", "--tls-cert", "c", "--tls-key", "k"},
       1, "", "quernhold: serve --listen tls:// takes --tls-cert and --tls-key, and nothing else does\n"},
      {{"serve", "--dir", "d", "--listen", "tls://127.0.0.1:7000", "--tokens", "t", "--tls-cert", "c"}, 1, "",
       "quernhold: serve --listen tls:// takes --tls-cert and --tls-key, and nothing else does\n"},
      {{"serve", "d", "--idle", "-1s"}, 1, "", "quernhold: serve --idle is a duration, 0 for never\n"},
      {{"serve", "d", "--idle", "5"}, 1, "",
       "invalid value \"5\" for flag -idle: time: missing unit in duration \"5\"\n" + serve_usage +
           "\nquernhold: invalid value \"5\" for flag -idle: time: missing unit in duration \"5\"\n"},
      {{"serve", "--dir", "d", "--local", "--clock", "2026-10-03T09:00:00Z"}, 1, "",
       "quernhold: serve --clock is a private server's, with --stdio: a shared store runs on the system's time\n"},
      {{"serve", "--dir", "d", "--stdio", "--clock", "tomorrow"}, 1, "",
       "quernhold: serve --clock is a time such as 2026-10-03T09:00:00Z: parsing time \"tomorrow\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"tomorrow\" as \"2006\"\n"},
  });
}

// With output captured, colour comes only from a FORCE_COLOR that is neither empty nor "0", and
// NO_COLOR or TERM=dumb overrides it.
TEST_F(FrameTest, ColoursFollowTheEnvironment) {
  const std::string bold = "\33[1mquernhold\33[0m";
  struct Look {
    Env env;
    bool coloured;
  };
  const std::vector<Look> looks = {
      {{}, false},
      {{{"FORCE_COLOR", "1"}}, true},
      {{{"FORCE_COLOR", "0"}}, false},
      {{{"FORCE_COLOR", ""}}, false},
      {{{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}}, false},
      {{{"FORCE_COLOR", "1"}, {"TERM", "dumb"}}, false},
  };
  for (const Look& l : looks) {
    Ran r = Quernhold(tmp_.path(), {}, l.env);
    EXPECT_EQ(r.out.find(bold) != std::string::npos, l.coloured) << r.out;
  }
}

// On a terminal the overview and the reports are coloured, unless NO_COLOR
// or TERM=dumb say otherwise.
TEST_F(FrameTest, TerminalShowsColours) {
  Ran help = RunOnTerminal(tmp_.path(), {});
  EXPECT_EQ(help.code, 0);
  // Bold (1), dim (2) and cyan (36) are the SGR codes that Paint wraps between "\33[" and "m",
  // each closed by a reset.
  EXPECT_THAT(help.out, HasSubstr("\33[1mquernhold\33[0m \33[2m(devel)\33[0m"));
  // Padding happens before Paint, so the spaces of "status " and "[dir]      " sit inside the
  // colour codes.
  EXPECT_THAT(help.out, HasSubstr("\33[36mstatus \33[0m \33[2m[dir]      \33[0m"));
  Ran plain = RunOnTerminal(tmp_.path(), {}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.out.find("\33["), std::string::npos);
  Ran dumb = RunOnTerminal(tmp_.path(), {}, {{"TERM", "dumb"}});
  EXPECT_EQ(dumb.out.find("\33["), std::string::npos);
}

}  // namespace
}  // namespace quernhold::cmd
