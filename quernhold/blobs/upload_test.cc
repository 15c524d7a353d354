// Uploads: inline and file contents, the stream's bounds, preconditions,
// the end of an upload in every case.
#include <latch>
#include <thread>
#include <vector>

#include "quernhold/blobs/blobs_test_util.h"
#include "quernhold/internal/digest/digest.h"

namespace quernhold::blobs::testing {
namespace {

using UploadTest = BlobsFixture;
using internal::digest::Hex;
using internal::digest::Sum;

// Even a zero-byte put makes a content row, stored inline with size 0. Its expected ETag is the
// first 32 hex digits of the digest of the empty string, in quotes.
TEST_F(UploadTest, EmptyUploadIsInline) {
  Bucket b = Open_("b");
  auto o = Put(b, "k", "");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Size, 0);
  EXPECT_EQ(o->ETag, "\"" + Hex(Sum("")).substr(0, 32) + "\"");
  EXPECT_EQ(Count("select count(*) from contents join bodies using (id) where inline = 1 and size = 0"), 1);
}

// The inline bound is inclusive: 16384 bytes stay inline and 16385 spill. So bodies holds one row,
// and the spilled bytes are read back from the file the test expects for the second put.
TEST_F(UploadTest, InlineUpToSixteenKiB) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "in", std::string(16384, 'a')));
  ASSERT_TRUE(Put(b, "out", std::string(16385, 'a')));
  EXPECT_EQ(Count("select inline from contents where size = 16384"), 1);
  EXPECT_EQ(Count("select inline from contents where size = 16385"), 0);
  EXPECT_EQ(Count("select count(*) from bodies"), 1);
  EXPECT_EQ(ReadFile(BlobsDir() + "/objects/0/2"), std::string(16385, 'a'));
  // A declared Size above 16 KiB spills with the first byte.
  auto up = b.Create(ctx_, "declared", {Size(16385)});
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->Write("x"));
  EXPECT_TRUE(Exists("uploads/3"));
  // Aborting an upload that has already spilled must take its file away as well.
  up->Abort();
  EXPECT_FALSE(Exists("uploads/3"));
}

// Publishers whose files all moved before their commits queued share one
// fsync of their subfolder, run inside the group's writes.
TEST_F(UploadTest, PublishersShareTheSubfolderFsync) {
  // Each of the eight bodies is 20000 bytes, past the inline bound, so every put publishes a file
  // of its own.
  constexpr int kPublishers = 8;
  Bucket b = Open_("b");
  ASSERT_TRUE(S().MakeDir(0));
  std::latch moved(kPublishers);
  // Each publisher stops at step 3 until all eight have arrived, so no single publisher runs on
  // ahead alone.
  S().publish_step = [&](int step) {
    if (step == 3) moved.arrive_and_wait();
  };
  // Read after MakeDir, so a folder sync caused by making the subfolder does not count in the
  // difference checked below.
  const auto before = S().folder_syncs.load();
  std::vector<std::thread> publishers;
  for (int i = 0; i < kPublishers; ++i)
    publishers.emplace_back([&, i] {
      auto o = Put(b, "k" + std::to_string(i), std::string(20000, static_cast<char>('a' + i)));
      EXPECT_TRUE(o) << o.error().Text();
    });
  for (auto& t : publishers) t.join();
  // The hook is cleared before any further put, because another arrival at the spent latch would
  // be undefined.
  S().publish_step = nullptr;
  // All eight publishes together cost exactly one folder sync.
  EXPECT_EQ(S().folder_syncs.load() - before, 1u);
  for (int i = 0; i < kPublishers; ++i)
    EXPECT_EQ(ReadFile(BlobsDir() + "/objects/0/" + std::to_string(i + 1)).size(), 20000u);
}

TEST_F(UploadTest, StreamBounds) {
  Bucket b = Open_("b", {MaxSize(1000)});
  {
    // A declared Size of 100 is a hard bound. The 101st byte fails as an invalid request carrying
    // a KeyError, and that ends the upload, so the commit reports the same error.
    auto up = b.Create(ctx_, "k", {Size(100)});
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->Write(std::string(100, 'a')));
    auto n = up->Write("b");
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrInvalidRequest));
    EXPECT_TRUE(As<KeyError>(n.error()));
    EXPECT_TRUE(Is(up->Commit(ctx_).error(), ErrInvalidRequest));  // the same end
  }
  {
    // With two Size options the error names 500, so the later one counts: 50 bytes streamed
    // against a Size of 500 fails at commit.
    auto up = b.Create(ctx_, "k", {Size(50 + 0), Size(500)});
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->Write(std::string(50, 'a')));
    auto c = up->Commit(ctx_);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Text().find("a stream of 50 bytes, shorter than its Size of 500"), std::string::npos);
  }
  // A declared Size past MaxSize fails at Create as a resource limit, before any byte is sent.
  auto created = b.Create(ctx_, "k", {Size(1001)});
  ASSERT_FALSE(created);
  EXPECT_TRUE(Is(created.error(), ErrResourceLimit));
  EXPECT_NE(created.error().Text().find("bytes of an object, the bucket's MaxSize"), std::string::npos);
  // Without a declared Size, MaxSize is checked while streaming: 1000 bytes fit exactly and the
  // 1001st fails.
  auto up = b.Create(ctx_, "k");
  ASSERT_TRUE(up->Write(std::string(1000, 'a')));
  EXPECT_TRUE(Is(up->Write("a").error(), ErrResourceLimit));
  EXPECT_EQ(Count("select count(*) from objects"), 0);
}

// After Abort, both Commit and Write report ErrUploadEnded. After a successful Commit, Abort does
// nothing and a second Commit is also ended.
TEST_F(UploadTest, EndedUploads) {
  Bucket b = Open_("b");
  auto up = b.Create(ctx_, "k");
  ASSERT_TRUE(up->Write(std::string(20000, 'z')));
  up->Abort();
  EXPECT_TRUE(Is(up->Commit(ctx_).error(), ErrUploadEnded));
  EXPECT_TRUE(Is(up->Write("x").error(), ErrUploadEnded));
  auto up2 = b.Create(ctx_, "k");
  ASSERT_TRUE(up2->Write("hello"));
  ASSERT_TRUE(up2->Commit(ctx_));
  up2->Abort();  // nothing
  EXPECT_TRUE(Is(up2->Commit(ctx_).error(), ErrUploadEnded));
  // Only up2 committed, so exactly one object exists.
  EXPECT_EQ(Count("select count(*) from objects"), 1);
  { // destroyed while live: aborted, its spill file gone
    auto up3 = b.Create(ctx_, "k3");
    ASSERT_TRUE(up3->Write(std::string(20000, 'z')));
  }
  // Destroying up3 must give its slot back and leave no file under uploads, just as an explicit
  // Abort would.
  EXPECT_EQ(S().upload_slots.Available(), detail::kUploadSlots);
  auto names = S().uploads.Names();
  EXPECT_TRUE(names->empty());
}

// Close succeeds with an upload still live. That upload then fails with ErrClosed, and its spill
// file is gone.
TEST_F(UploadTest, CloseEndsLiveUploads) {
  Bucket b = Open_("b");
  auto up = b.Create(ctx_, "k");
  ASSERT_TRUE(up->Write(std::string(20000, 'z')));
  ASSERT_FALSE(blobs_->Close(ctx_));
  EXPECT_TRUE(Is(up->Write("x").error(), ErrClosed));
  EXPECT_FALSE(Exists("uploads/1"));
}

// The upload is bound to the context given at Create: cancelling it ends the upload and removes
// its spill file.
TEST_F(UploadTest, ContextEndEndsTheUpload) {
  Bucket b = Open_("b");
  auto [c, cancel] = WithCancel(ctx_);
  auto up = b.Create(c, "k");
  ASSERT_TRUE(up->Write(std::string(20000, 'z')));
  cancel();
  EXPECT_TRUE(Is(up->Write("x").error(), ErrCanceled));
  EXPECT_FALSE(Exists("uploads/1"));
}

TEST_F(UploadTest, Preconditions) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "k", "one"));
  // IfNoneMatch is checked already at Create, so a live key fails before any byte is written.
  EXPECT_TRUE(Is(b.Create(ctx_, "k", {IfNoneMatch()}).error(), ErrLiveObject));
  // Written by someone else after Create: the commit fails and its file goes.
  auto up = b.Create(ctx_, "new", {IfNoneMatch()});
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->Write(std::string(20000, 'q')));
  ASSERT_TRUE(Put(b, "new", "first"));
  // The precondition is checked again at commit and now fails, because another put named "new"
  // after Create.
  auto c = up->Commit(ctx_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrLiveObject));
  // The failed commit leaves no non-inline content row and no file in subfolder 0.
  EXPECT_EQ(Count("select count(*) from contents where inline = 0"), 0);
  auto names = S().SubDir(0);
  ASSERT_TRUE(names);
  EXPECT_TRUE((*names)->Names()->empty());
  // IfMatch: the exact ETag passes, bare digits fail, "*" needs a live object.
  auto o = Put(b, "k", "two");
  ASSERT_TRUE(o);
  EXPECT_TRUE(Put(b, "k", "three", {IfMatch(o->ETag)}));
  // The ETag without its quotes is not a match.
  EXPECT_TRUE(Is(Put(b, "k", "x", {IfMatch(o->ETag.substr(1, 32))}).error(), ErrNoMatch));
  // A list that holds "*" matches any live object.
  EXPECT_TRUE(Put(b, "k", "x", {IfMatch("\"nope\", *")}));
  EXPECT_TRUE(Is(Put(b, "empty", "x", {IfMatch("*")}).error(), ErrNoMatch));
  // An expired object counts as absent, and its content loses its name.
  ASSERT_TRUE(Put(b, "exp", "old", {TTL(std::chrono::hours(1))}));
  clock_.Advance(std::chrono::hours(2));
  EXPECT_TRUE(Put(b, "exp", "new", {IfNoneMatch()}));
  // Every content's names count equals the objects naming it, so the expired object's content lost
  // its name when it was replaced.
  EXPECT_EQ(Count("select count(*) from contents where names <> (select count(*) from objects where content = contents.id)"), 0);
  // Hidden by a cleared mark: absent too.
  Exec("insert into cleared (bucket, prefix, revision) values (1, 'dir/', 1000)");
  ASSERT_TRUE(Put(b, "dir/a", "x"));  // revision below the mark: hidden at once
  // An object hidden by the cleared mark counts as absent, so IfNoneMatch passes.
  EXPECT_TRUE(Put(b, "dir/a", "y", {IfNoneMatch()}));
}

TEST_F(UploadTest, ObjectFields) {
  // DefaultTTL of one minute gives an Expires of now + 60000 ms.
  Bucket b = Open_("b", {DefaultTTL(std::chrono::minutes(1))});
  const std::int64_t now = clock_.Now().UnixMilli();
  auto o = b.Of("t", 7).Create(ctx_, "a/b.txt", {ContentType("text/plain"), Meta("z", "<x>"), Meta("a", "1")});
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->Write("hi"));
  auto obj = o->Commit(ctx_);
  ASSERT_TRUE(obj) << obj.error().Text();
  EXPECT_EQ(obj->Key, "a/b.txt");
  EXPECT_EQ(obj->ContentType, "text/plain");
  EXPECT_EQ(obj->Modified.UnixMilli(), now);
  EXPECT_EQ(obj->Expires.UnixMilli(), now + 60000);
  EXPECT_EQ(obj->Meta.size(), 2u);
  EXPECT_EQ(Count("select count(*) from objects where path = 't/7/a/b.txt' and meta = "
                  "'{\"a\":\"1\",\"z\":\"\\u003cx\\u003e\"}'"),
            1);
}

// Create alone takes 16384 bytes from the store's memory before any write, and Abort gives them
// all back.
TEST_F(UploadTest, MemoryIsReservedPerUpload) {
  Reopen(16384);
  Bucket b = Open_("b");
  auto up = b.Create(ctx_, "k");
  ASSERT_TRUE(up);
  EXPECT_EQ(store_->Memory().used, 16384);
  up->Abort();
  EXPECT_EQ(store_->Memory().used, 0);
}

}  // namespace
}  // namespace quernhold::blobs::testing
