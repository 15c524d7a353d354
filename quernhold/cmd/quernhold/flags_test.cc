// The flag rules every command shares, and the durations they read.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "quernhold/cmd/quernhold/flags.h"

namespace quernhold::cmd {
namespace {

// Holds what the three test flags wrote, what Parse returned and the words it left; the defaults
// are what an unset flag shows.
struct Parsed {
  std::string name;
  bool on = false;
  std::int64_t n = 0;
  Error err;
  std::vector<std::string> rest;
};

// Builds a fresh FlagSet for each call, with its messages and usage sent to /dev/null so that
// failing cases print nothing.
Parsed ParseWords(std::vector<std::string> words) {
  Parsed p;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FlagSet fs("test", "usage", null_fd);
  fs.String("name", &p.name);
  fs.Bool("on", &p.on);
  fs.Int64("n", &p.n);
  p.err = fs.Parse(words);
  p.rest = fs.Args();
  ::close(null_fd);
  return p;
}

TEST(Flags, GoRules) {
  // -name takes "x" as its next word, --on sets the switch and --n takes -7 after '='. "dir" then
  // ends the flags, so the later --name is never read and name stays "x".
  Parsed a = ParseWords({"-name", "x", "--on", "--n=-7", "dir", "--name", "y"});
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.name, "x");
  EXPECT_TRUE(a.on);
  EXPECT_EQ(a.n, -7);
  EXPECT_EQ(a.rest, (std::vector<std::string>{"dir", "--name", "y"})) << "parsing stops at the first word";

  Parsed b = ParseWords({"--on", "false"});
  EXPECT_TRUE(b.on) << "a switch takes no next word";
  EXPECT_EQ(b.rest, std::vector<std::string>{"false"});
  EXPECT_FALSE(ParseWords({"--on=false"}).on);
  // The "--" is dropped, and what follows it is a word even when it looks like a flag.
  EXPECT_EQ(ParseWords({"--", "-on"}).rest, std::vector<std::string>{"-on"});
  EXPECT_EQ(ParseWords({"-", "x"}).rest, (std::vector<std::string>{"-", "x"}));

  EXPECT_TRUE(Is(ParseWords({"-help"}).err, ErrHelp));
  EXPECT_TRUE(Is(ParseWords({"--h"}).err, ErrHelp));
  // Stripping "--" leaves "-x", which cannot start a name.
  EXPECT_EQ(ParseWords({"---x"}).err.Text(), "bad flag syntax: ---x");
  EXPECT_EQ(ParseWords({"-=x"}).err.Text(), "bad flag syntax: -=x");
  EXPECT_EQ(ParseWords({"--n", "12x"}).err.Text(), "invalid value \"12x\" for flag -n: parse error");
  EXPECT_EQ(ParseWords({"--n", "99999999999999999999"}).err.Text(),
            "invalid value \"99999999999999999999\" for flag -n: value out of range");
}

// "1.5h" and "1h30m" must both give ninety minutes, one through the fraction path and one through
// the sum of segments.
TEST(Flags, Durations) {
  using namespace std::chrono;
  const std::pair<std::string, Duration> ok[] = {
      {"0", Duration(0)},         {"30s", seconds(30)},  {"1m30s", seconds(90)},      {"250ms", milliseconds(250)},
      {"1.5h", minutes(90)},      {"-2s", seconds(-2)},  {"+5us", microseconds(5)},  {"1h30m", minutes(90)},
      {".5s", milliseconds(500)}, {"3ns", nanoseconds(3)},
  };
  for (const auto& [text, d] : ok) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, d) << text;
  }
  // "s" fails as an invalid duration rather than a missing unit, because a segment must start with
  // a digit or '.'.
  const std::pair<std::string, std::string> bad[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"s", "time: invalid duration \"s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& [text, message] : bad) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), message);
  }
}

}  // namespace
}  // namespace quernhold::cmd
