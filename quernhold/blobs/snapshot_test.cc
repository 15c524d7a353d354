// The snapshot: the index copy, one link per named content file, a missing
// file marked damaged, removals held off while it runs.
#include <sys/stat.h>

#include <thread>

#include "quernhold/blobs/blobs_test_util.h"

namespace quernhold::blobs::testing {
namespace {

using SnapshotTest = BlobsFixture;

// With nothing stored, the snapshot holds only the index copy.
TEST_F(SnapshotTest, IndexAndNamedFiles) {
  const std::string snap = dir_.Join("snap");
  auto empty = blobs_->Snapshot(ctx_, snap);
  ASSERT_TRUE(empty) << empty.error().Text();
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0], (SnapshotFile{"blobs/blobs.db", "blobs", 1, false}));

  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "small", std::string(10, 's')));
  // big takes content id 2. The id comments show that the inline small took id 1.
  ASSERT_TRUE(Put(b, "big", std::string(20 * 1024, 'b')));  // id 2
  ASSERT_TRUE(Put(b, "gone", std::string(20 * 1024, 'g')));  // id 3, replaced below: names 0
  ASSERT_TRUE(Put(b, "gone", "now inline"));
  const std::string snap2 = dir_.Join("snap2");
  auto files = blobs_->Snapshot(ctx_, snap2);
  ASSERT_TRUE(files) << files.error().Text();
  // Only the index and content 2 are listed. small is inline, and content 3 has no names once
  // "gone" is replaced by an inline value.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1], (SnapshotFile{"blobs/objects/0/2", "blobs", 1, true}));
  EXPECT_EQ(ReadFile(snap2 + "/blobs/objects/0/2"), std::string(20 * 1024, 'b'));
  struct stat st {};
  ASSERT_EQ(::stat((snap2 + "/blobs/objects/0/2").c_str(), &st), 0);
  // A link count of 2 means the store's file and the snapshot's entry share one inode.
  EXPECT_EQ(st.st_nlink, 2u);  // linked, not copied
}

TEST_F(SnapshotTest, AMissingFileIsMarkedDamagedAndSkipped) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "big", std::string(20 * 1024, 'b')));
  ASSERT_TRUE(Put(b, "other", std::string(20 * 1024, 'o')));
  // Content 1's file is removed. The snapshot still succeeds, marks content 1 damaged and lists
  // only content 2.
  ASSERT_EQ(::unlink((BlobsDir() + "/objects/0/1").c_str()), 0);
  auto files = blobs_->Snapshot(ctx_, dir_.Join("snap"));
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1].Name, "blobs/objects/0/2");
  EXPECT_EQ(Count("select damaged from contents where id = 1"), 1);
  EXPECT_EQ(Count("select damaged from contents where id = 2"), 0);
}

// While the collection lock is held, the replacing Put still commits and content 1's names drop to
// 0. Its file is still there after the unlock.
TEST_F(SnapshotTest, RemovalsWaitWhileTheCollectionLockIsHeld) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "k", std::string(20 * 1024, 'b')));
  S().collection.lock();
  ASSERT_TRUE(Put(b, "k", "replaced"));
  S().collection.unlock();
  EXPECT_TRUE(Exists("objects/0/1"));
  EXPECT_EQ(Count("select names from contents where id = 1"), 0);
}

// uploads/77 is a leftover with no live upload, so the sweep removes it. Upload 1 is live, its
// spill file stays, and its held id keeps the settled mark at 0 until Abort.
TEST_F(SnapshotTest, MaintenanceSettlesAndSweeps) {
  WriteFile(BlobsDir() + "/uploads/77", "left over");
  Bucket b = Open_("b");
  auto up = b.Create(ctx_, "live");
  ASSERT_TRUE(up->Write(std::string(20000, 'l')));  // its spill file stays
  ASSERT_FALSE(blobs_->Maintain(ctx_));
  EXPECT_FALSE(Exists("uploads/77"));
  EXPECT_TRUE(Exists("uploads/1"));
  EXPECT_EQ(Count("select value from meta where name = 'settled'"), 0);  // id 1 is held
  up->Abort();
  ASSERT_FALSE(blobs_->Maintain(ctx_));
  EXPECT_EQ(Count("select value from meta where name = 'settled'"), 1);
}

}  // namespace
}  // namespace quernhold::blobs::testing

namespace quernhold::blobs::testing {
namespace {

// Eight threads make six puts each over k0 to k2, mixing 100-byte inline values and 20000-byte
// files. Another thread alternates Maintain with Snapshot.
TEST_F(SnapshotTest, ConcurrentUploadsMaintenanceAndSnapshots) {
  Bucket b = Open_("b");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        auto o = Put(b, "k" + std::to_string(i % 3), std::string(i % 2 ? 20000 : 100, static_cast<char>('a' + t)));
        EXPECT_TRUE(o) << o.error().Text();
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(blobs_->Maintain(ctx_));
      auto files = blobs_->Snapshot(ctx_, dir_.Join("snap" + std::to_string(i)));
      EXPECT_TRUE(files) << files.error().Text();
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(blobs_->Maintain(ctx_));
  EXPECT_EQ(Count("select count(*) from objects"), 3);
  // Every content's names count must equal the objects that point at it, after all the overwrites
  // and maintenance.
  EXPECT_EQ(Count("select count(*) from contents where names <> "
                  "(select count(*) from objects where content = contents.id)"),
            0);
}

}  // namespace
}  // namespace quernhold::blobs::testing
