/*
 * Checks IsTerminal and Colors against four descriptors made fresh for each test: /dev/null as a
 * character device, both ends of a pipe, and an unlinked temporary file, each closed by Fd when
 * the fixture is destroyed. EnvVar is used to set a variable, or unset it for nullopt, for the
 * length of its scope, so each case runs under exactly the environment it names.
 */
#include "quernhold/internal/term/term.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::term {
namespace {

using testutil::EnvVar;

// A descriptor closed at the end of the test.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class TermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    null_.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_.fd, 0);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pipe_read_.fd = p[0];
    pipe_.fd = p[1];
    char name[] = "/tmp/termtestXXXXXX";
    // mkstemp fills in the XXXXXX; unlinking right after leaves an open descriptor on a file with
    // no name.
    file_.fd = ::mkstemp(name);
    ASSERT_GE(file_.fd, 0);
    ::unlink(name);
  }
  Fd null_, pipe_read_, pipe_, file_;
};

TEST_F(TermTest, IsTerminalByCharacterDevice) {
  EXPECT_TRUE(IsTerminal(null_.fd));
  EXPECT_FALSE(IsTerminal(pipe_.fd));
  EXPECT_FALSE(IsTerminal(pipe_read_.fd));
  EXPECT_FALSE(IsTerminal(file_.fd));
  EXPECT_FALSE(IsTerminal(-1));
  // A descriptor that is not open.
  const int closed = ::dup(file_.fd);
  ASSERT_GE(closed, 0);
  ::close(closed);
  EXPECT_FALSE(IsTerminal(closed));
}

TEST_F(TermTest, ColorsFollowTheEnvironment) {
  using V = std::optional<std::string>;
  const V unset;
  struct Case {
    V no_color, term, force;
    // /dev/null follows the device test, while a pipe end or a file gives the same answer as -1.
    bool device, other;  // the answer for /dev/null, and for a pipe or a file
  } cases[] = {
      {unset, unset, unset, true, false},
      {V(""), unset, unset, true, false},        // NO_COLOR empty does not count
      {V("1"), unset, unset, false, false},
      {V("0"), unset, V("1"), false, false},     // NO_COLOR wins over FORCE_COLOR
      {V("1"), unset, V("1"), false, false},
      {unset, V("dumb"), unset, false, false},
      {unset, V("dumb"), V("1"), false, false},  // TERM=dumb wins over FORCE_COLOR
      {unset, V("DUMB"), unset, true, false},    // compared case-sensitively
      {unset, V("DUMB"), V("1"), true, true},
      {unset, V("xterm"), unset, true, false},
      {unset, V(""), V("1"), true, true},
      {unset, unset, V("1"), true, true},
      {unset, unset, V("0"), true, false},       // "0" falls through to the device test
      {unset, unset, V(""), true, false},        // empty falls through as well
      {unset, unset, V("00"), true, true},
      {unset, unset, V("false"), true, true},
      {unset, unset, V("no"), true, true},
      {V(""), V("xterm-256color"), V("1"), true, true},
  };
  for (const auto& c : cases) {
    EnvVar no_color("NO_COLOR", c.no_color), term("TERM", c.term), force("FORCE_COLOR", c.force);
    const std::string what = "NO_COLOR=" + c.no_color.value_or("<unset>") + " TERM=" + c.term.value_or("<unset>") +
                             " FORCE_COLOR=" + c.force.value_or("<unset>");
    EXPECT_EQ(Colors(null_.fd), c.device) << what;
    EXPECT_EQ(Colors(pipe_.fd), c.other) << what;
    EXPECT_EQ(Colors(file_.fd), c.other) << what;
    // -1 has no readable status, so it is not a terminal, yet FORCE_COLOR still colours it,
    // because the environment rules come first.
    EXPECT_EQ(Colors(-1), c.other) << what;
  }
}

// All three variables are unset first, so only FORCE_COLOR, set and then restored in the inner
// scope, changes the answer for the pipe.
TEST_F(TermTest, EnvironmentIsReadOnEveryCall) {
  EnvVar no_color("NO_COLOR", std::nullopt), term("TERM", std::nullopt), force("FORCE_COLOR", std::nullopt);
  EXPECT_FALSE(Colors(pipe_.fd));
  {
    EnvVar forced("FORCE_COLOR", "1");
    EXPECT_TRUE(Colors(pipe_.fd));
  }
  EXPECT_FALSE(Colors(pipe_.fd));
}

}  // namespace
}  // namespace quernhold::internal::term
