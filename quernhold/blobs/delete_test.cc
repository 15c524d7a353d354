// Delete, Copy, Move and Clear: names counted, files freed after the
// commit, preconditions, and Clear's bound.
#include "quernhold/blobs/many_test_util.h"

namespace quernhold::blobs::testing {
namespace {

using DeleteTest = ManyFixture;

std::string Body(const Bucket& b, const Context& ctx, std::string_view key) {
  auto r = b.Open(ctx, key);
  if (!r || !*r) return "<none>";
  std::string out(1 << 16, '\0');
  std::string all;
  while (auto n = (*r)->Read(std::span<char>(out.data(), out.size()))) all.append(out.data(), *n);
  return all;
}

TEST_F(DeleteTest, Delete) {
  Bucket b = Open_("b");
  // Without preconditions, deleting a missing key succeeds.
  EXPECT_FALSE(b.Delete(ctx_, "missing"));
  // IfMatch("*") still needs a live object, so a missing key fails, and the error names the key.
  Error err = b.Delete(ctx_, "missing", {IfMatch("*")});
  EXPECT_TRUE(Is(err, ErrNoMatch));
  ASSERT_TRUE(As<KeyError>(err));
  EXPECT_EQ(As<KeyError>(err)->Path, "missing");
  // TTL is outside Delete's mask; the message follows Collect's "%s takes no %s".
  EXPECT_TRUE(Is(b.Delete(ctx_, "k", {TTL(std::chrono::seconds(1))}), ErrInvalidRequest));
  EXPECT_NE(b.Delete(ctx_, "k", {TTL(std::chrono::seconds(1))}).Text().find("Delete takes no TTL"), std::string::npos);

  // Expired: deleted without IfMatch, not with it.
  ASSERT_TRUE(Put(b, "old", "x", {TTL(std::chrono::seconds(1))}));
  ASSERT_TRUE(Put(b, "old2", "y", {TTL(std::chrono::seconds(1))}));
  // Both objects are now past their one-second TTL.
  clock_.Advance(std::chrono::seconds(2));
  // An expired object counts as absent, so IfMatch("*") refuses it.
  EXPECT_TRUE(Is(b.Delete(ctx_, "old", {IfMatch("*")}), ErrNoMatch));
  EXPECT_FALSE(b.Delete(ctx_, "old2"));
  // The plain delete removed the expired row itself.
  EXPECT_EQ(Objects("path = 'old2'"), 0);

  // The last name of an inline content takes its rows in the same write; of
  // a file content, the file after the commit and the row stays for maintenance.
  auto small = Put(b, "small", "inline bytes");
  ASSERT_TRUE(small);
  // 20000 bytes is stored as a file, unlike the 12-byte inline body.
  ASSERT_TRUE(Put(b, "file", std::string(20000, 'f')));
  const std::int64_t file_id = Count("select content from objects where path = 'file'");
  EXPECT_FALSE(b.Delete(ctx_, "small", {IfMatch(small->ETag)}));
  EXPECT_EQ(Count("select count(*) from contents where size = 12"), 0);
  EXPECT_EQ(Count("select count(*) from bodies where length(bytes) = 12"), 0);
  EXPECT_FALSE(b.Delete(ctx_, "file"));
  // The file content's row stays with zero names, while its file is gone after the commit.
  EXPECT_EQ(Count("select names from contents where id = " + std::to_string(file_id)), 0);
  EXPECT_FALSE(Exists(detail::ObjectName(file_id)));
}

TEST_F(DeleteTest, CopySharesTheContent) {
  Bucket b = Open_("b");
  const std::string bytes(20000, 'c');
  auto src = Put(b, "a", bytes, {ContentType("text/x"), Meta("m", "1"), TTL(std::chrono::hours(24))});
  ASSERT_TRUE(src);
  // The clock moves on so the copy's Modified differs from the source's.
  clock_.Advance(std::chrono::seconds(1));
  auto copy = b.Copy(ctx_, "a", "b");
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(copy->Key, "b");
  EXPECT_EQ(copy->ETag, src->ETag);
  EXPECT_EQ(copy->ContentType, "text/x");
  EXPECT_EQ(copy->Meta, src->Meta);
  EXPECT_TRUE(copy->Expires.IsZero());  // the source's expiry does not carry over
  EXPECT_EQ(copy->Modified, clock_.Now());
  // There are two names and one content row: the copy stored no new bytes.
  EXPECT_EQ(Count("select names from contents where id = 1"), 2);
  EXPECT_EQ(Count("select count(*) from contents"), 1);
  ASSERT_FALSE(b.Delete(ctx_, "a"));
  // Deleting the source leaves the shared content readable under the copy.
  EXPECT_EQ(Body(b, ctx_, "b"), bytes);

  // Options replace the source's type and meta as wholes.
  auto typed = b.Copy(ctx_, "b", "c", {ContentType(""), Meta("n", "2"), TTL(std::chrono::seconds(5))});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->ContentType, "");
  EXPECT_EQ(typed->Meta, (std::map<std::string, std::string>{{"n", "2"}}));
  // The TTL counts from the copy's time, not from the source's.
  EXPECT_EQ(typed->Expires, clock_.Now().Add(std::chrono::seconds(5)));
  auto stat = b.Stat(ctx_, "c");
  ASSERT_TRUE(stat && *stat);
  EXPECT_EQ((*stat)->Meta, typed->Meta);

  // Onto an existing key: its former content goes with its last name.
  ASSERT_TRUE(Put(b, "d", std::string(30000, 'd')));
  const std::int64_t d_id = Count("select content from objects where path = 'd'");
  ASSERT_TRUE(b.Copy(ctx_, "b", "d"));
  // Replacing d's only name leaves its old content with no names and no file.
  EXPECT_EQ(Count("select names from contents where id = " + std::to_string(d_id)), 0);
  EXPECT_FALSE(Exists(detail::ObjectName(d_id)));
  EXPECT_EQ(Body(b, ctx_, "d"), bytes);
  // Onto itself: the names stay.
  const std::int64_t names = Count("select names from contents where id = 1");
  // Copying a key onto itself leaves the name count as it was.
  ASSERT_TRUE(b.Copy(ctx_, "d", "d"));
  EXPECT_EQ(Count("select names from contents where id = 1"), names);
}

TEST_F(DeleteTest, CopyRefusals) {
  // Of("t") puts "t/" before every path, which the errors below show.
  Bucket b = Open_("b").Of("t");
  ASSERT_TRUE(Put(b, "a", "source"));
  ASSERT_TRUE(Put(b, "live", "dest"));
  ASSERT_TRUE(Put(b, "gone", "x", {TTL(std::chrono::milliseconds(1))}));
  // A 1 ms TTL and a 1 ms advance leave "gone" expired.
  clock_.Advance(std::chrono::milliseconds(1));
  // The precondition applies to the destination "x", which holds nothing, so IfMatch fails.
  auto none = b.Copy(ctx_, "live", "x", {IfMatch("\"nope\"")});
  EXPECT_TRUE(Is(none.error(), ErrNoMatch));
  // IfNoneMatch refuses a live destination and leaves both bodies unchanged.
  auto live = b.Copy(ctx_, "a", "live", {IfNoneMatch()});
  ASSERT_FALSE(live);
  EXPECT_TRUE(Is(live.error(), ErrLiveObject));
  EXPECT_EQ(As<KeyError>(live.error())->Path, "t/live");
  EXPECT_EQ(Body(b, ctx_, "a"), "source");
  EXPECT_EQ(Body(b, ctx_, "live"), "dest");
  // An expired source and a missing one give the same error under the source's path.
  for (std::string_view from : {"gone", "missing"}) {
    auto r = b.Move(ctx_, from, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNoSource));
    EXPECT_EQ(As<KeyError>(r.error())->Path, "t/" + std::string(from));
  }
  // A refused option is reported under the destination's path, since options belong to it.
  auto sized = b.Copy(ctx_, "a", "x", {Size(1)});
  EXPECT_NE(sized.error().Text().find("Copy takes no Size"), std::string::npos);
  EXPECT_EQ(As<KeyError>(sized.error())->Path, "t/x");
  // "a//" holds an empty segment, so the error names the source path.
  EXPECT_EQ(As<KeyError>(b.Copy(ctx_, "a//", "x").error())->Path, "t/a//");
  // The source row's meta is made unparsable to reach MetaOf's failure.
  Exec("update objects set meta = 'no json' where path = 't/a'");
  auto meta = b.Copy(ctx_, "a", "y");
  EXPECT_TRUE(Is(meta.error(), ErrCorruptData));
  EXPECT_EQ(As<KeyError>(meta.error())->Path, "t/a");
  EXPECT_TRUE(b.Copy(ctx_, "a", "y", {Meta("k", "v")}));  // the source's meta is not read
}

TEST_F(DeleteTest, Move) {
  Bucket b = Open_("b");
  // 20000 bytes makes a file content, whose file must survive the move.
  ASSERT_TRUE(Put(b, "a", std::string(20000, 'm')));
  auto moved = b.Move(ctx_, "a", "b");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Key, "b");
  EXPECT_FALSE(*b.Stat(ctx_, "a"));
  // The move keeps one name and the file: no content was released.
  EXPECT_EQ(Count("select names from contents where id = 1"), 1);
  EXPECT_TRUE(Exists(detail::ObjectName(1)));
  clock_.Advance(std::chrono::seconds(3));
  // A move onto itself only refreshes Modified.
  auto self = b.Move(ctx_, "b", "b");
  ASSERT_TRUE(self);
  EXPECT_EQ((*b.Stat(ctx_, "b"))->Modified, clock_.Now());
  EXPECT_EQ(Count("select names from contents where id = 1"), 1);
}

TEST_F(DeleteTest, ClearDeletesUpToItsBoundAndMarksPastIt) {
  Bucket root = Open_("b");
  // 10000 sits exactly at Clear's bound and 10001 just past it.
  Fill(root, "small/", 10000);
  Fill(root, "big/", 10001);
  ASSERT_FALSE(root.Of("small").Clear(ctx_));
  EXPECT_EQ(Objects("path like 'small/%'"), 0);
  EXPECT_EQ(Count("select count(*) from cleared"), 0);
  // Fill shares content 1 among its names, so the seed plus big's 10001 names remain.
  EXPECT_EQ(Count("select names from contents where id = 1"), 10002);  // the seed and big/

  Bucket big = root.Of("big");
  ASSERT_FALSE(big.Clear(ctx_));
  EXPECT_EQ(Objects("path like 'big/%'"), 10001);  // hidden, deleted by maintenance
  EXPECT_EQ(Count("select count(*) from cleared where prefix = 'big/'"), 1);
  // Usage and Stat both skip rows hidden by the mark.
  auto usage = big.Usage(ctx_);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Objects, 0);
  EXPECT_FALSE(*big.Stat(ctx_, "00000000"));
  // Written after the mark: live.
  ASSERT_TRUE(Put(big, "new", "after"));
  EXPECT_TRUE(*big.Stat(ctx_, "new"));
  EXPECT_EQ(big.Usage(ctx_)->Objects, 1);
}

TEST_F(DeleteTest, ClearAtTheRootAndWithBadOwners) {
  Bucket root = Open_("b");
  ASSERT_TRUE(Put(root.Of("t", 1), "a", "1"));
  ASSERT_TRUE(Put(root.Of("t", 2), "b", std::string(20000, '2')));
  ASSERT_TRUE(Put(Open_("other"), "c", "3"));
  // An owner holding '/' is refused in Of, and its error stays in the bucket until a call reports
  // it.
  Bucket bad = root.Of("x/y");
  Error err = bad.Clear(ctx_);
  EXPECT_TRUE(Is(err, ErrInvalidRequest));
  EXPECT_EQ(As<KeyError>(err)->Path, "x/y");
  // The failed Clear removed nothing.
  EXPECT_EQ(Objects(), 3);
  // At the root the range covers every owner's objects in this bucket, and no other bucket's.
  ASSERT_FALSE(root.Clear(ctx_));
  EXPECT_EQ(Objects(), 1);  // the other bucket's
  // The file content of "b" loses its file once Clear commits.
  EXPECT_FALSE(Exists(detail::ObjectName(2)));
}

}  // namespace
}  // namespace quernhold::blobs::testing
