/*
 * Holds and releases real LOCK files in temporary directories, checking exclusion within one
 * process, release by Close, destruction and move, the file's mode, and the error for a missing
 * directory.
 */
#include "quernhold/internal/dirlock/dirlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::dirlock {
namespace {

TEST(Hold, SecondHoldInSameProcessFailsUntilClosed) {
  testutil::TempDir dir;
  auto first = Hold(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->held());

  auto second = Hold(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrHeld));
  // The close succeeded, so the joined error reads as the sentinel's text alone.
  EXPECT_EQ(second.error().Text(), "the directory is held");

  EXPECT_TRUE(first->Close().ok());
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(first->Close().ok()) << "a second Close does nothing";

  auto third = Hold(dir.path());
  ASSERT_TRUE(third.has_value()) << third.error().Text();
}

TEST(Hold, LockFileIsCreated0600AndStays) {
  testutil::TempDir dir;
  {
    auto lock = Hold(dir.path());
    ASSERT_TRUE(lock.has_value());
  }  // destroyed: released
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("LOCK").c_str(), &st), 0);
  // Hold creates LOCK with mode 0600 and writes nothing to it, so it stays empty after the lock is
  // released.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  auto again = Hold(dir.path());
  EXPECT_TRUE(again.has_value()) << "destroying the lock released it";
}

TEST(Hold, MovedLockStaysHeld) {
  testutil::TempDir dir;
  auto lock = Hold(dir.path());
  ASSERT_TRUE(lock.has_value());
  Lock moved = std::move(*lock);
  EXPECT_TRUE(moved.held());
  // The moved-to Lock owns the open file, so a new Hold still fails.
  EXPECT_FALSE(Hold(dir.path()).has_value());
  moved = Lock();
  EXPECT_TRUE(Hold(dir.path()).has_value());
}

TEST(Hold, MissingDirectoryIsTheSystemsError) {
  testutil::TempDir dir;
  // Opening missing/LOCK fails with ENOENT before any flock, so the system's error comes back, not
  // ErrHeld.
  auto lock = Hold(dir.Join("missing"));
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(Is(lock.error(), ErrHeld));
  EXPECT_NE(lock.error().Text().find("no such file or directory"), std::string::npos)
      << lock.error().Text();
}

}  // namespace
}  // namespace quernhold::internal::dirlock
