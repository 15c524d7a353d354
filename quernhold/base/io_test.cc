#include "quernhold/base/io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quernhold {
namespace {

// Parts of many sizes (empty ones too), more than one gathered send takes,
// and large enough that the socket's buffer cuts sends short part way
// through a part: the reader sees exactly their concatenation.
TEST(SendPartsFd, SendsEveryPartInOrderThroughShortSends) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::vector<std::string> owned;
  std::string want;
  for (int i = 0; i < 300; i++) {
    const std::size_t n = i % 7 == 0 ? 0 : i % 5 == 0 ? 40'000 + i : 12 + i % 13;
    owned.emplace_back(n, static_cast<char>('a' + i % 26));
    want += owned.back();
  }
  const std::vector<std::string_view> parts(owned.begin(), owned.end());
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(SendPartsFd(fds[0], parts), 0);
  ::close(fds[0]);
  reader.join();
  ::close(fds[1]);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(SendPartsFd, ReportsTheFailedSendsErrno) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  const std::string_view parts[] = {"head", "body"};
  EXPECT_EQ(SendPartsFd(fds[0], parts), EPIPE);  // and no SIGPIPE ends the test
  EXPECT_EQ(SendPartsFd(fds[0], {}), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace quernhold
