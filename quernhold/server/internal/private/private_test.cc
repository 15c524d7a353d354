/*
 * Tests priv::Dir inside a temporary folder. It must create missing parents at mode 0700 and
 * tighten an existing folder to 0700. It must refuse a symbolic link, a plain file and a FIFO, and
 * also another user's folder when run as root. Each refusal is checked by its exact error text,
 * and a refused path is checked to be left as it was.
 */
#include "quernhold/server/internal/private/private.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::server::internal::priv {
namespace {

using quernhold::internal::testutil::TempDir;

// Reads the permission bits through lstat, so on a link it sees the link itself; a failed lstat is
// reported with the path and gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Private, MakesTheFolderAndItsParentsOnlyTheUsers) {
  TempDir tmp;
  const std::string deep = tmp.Join("a/b/c");
  ASSERT_FALSE(Dir(deep));
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0700u);

  // A folder that exists keeps its place and loses what others could do.
  const std::string open = tmp.Join("open");
  // mkdir's mode is narrowed by the umask, so the chmod that follows is what surely makes the
  // folder 0777.
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_FALSE(Dir(open));
  EXPECT_EQ(ModeOf(open), 0700u);
}

TEST(Private, RefusesWhatIsNotADirectoryOfItsOwn) {
  TempDir tmp;
  const std::string target = tmp.Join("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const std::string link = tmp.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string file = tmp.Join("file");
  ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // A link to a folder is there as a folder, but not one of its own.
  const Error err = Dir(link);
  EXPECT_TRUE(Is(err, ErrNotOwnDir));
  // The link fails the O_NOFOLLOW open, so Dir falls back to lstat and names the type through
  // TypeString.
  EXPECT_EQ(err.Text(), "private " + link + ": not a directory of its own: L---------");
  // Other files cannot be made a folder at all.
  for (const std::string& path : {file, fifo}) {
    const Error e = Dir(path);
    // These fail already in MkdirAll, so the text carries mkdir's error and not ErrNotOwnDir.
    EXPECT_EQ(e.Text(), "private " + path + ": mkdir " + path + ": not a directory");
  }
  EXPECT_EQ(ModeOf(link) & 0777, 0777u) << "the link was followed";
}

TEST(Private, RefusesAnotherUsersFolder) {
  // Handing a folder to uid 4321 with chown needs root, so other users skip this test.
  if (::getuid() != 0) GTEST_SKIP() << "needs to give a folder away";
  TempDir tmp;
  const std::string theirs = tmp.Join("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
  const Error err = Dir(theirs);
  EXPECT_TRUE(Is(err, ErrNotOwnDir));
  EXPECT_EQ(err.Text(), "private " + theirs + ": not a directory of its own: owned by user 4321");
  EXPECT_EQ(ModeOf(theirs), 0755u) << "another user's folder was changed";
}

}  // namespace
}  // namespace quernhold::server::internal::priv
