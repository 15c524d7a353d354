// Scan's pages, After and Prefix, and Usage.
#include "quernhold/blobs/many_test_util.h"

namespace quernhold::blobs::testing {
namespace {

using ScanTest = ManyFixture;

std::vector<std::string> Keys(const Page& p) {
  std::vector<std::string> out;
  for (const auto& o : p.Objects) out.push_back(o.Key);
  return out;
}

// Keys run "00000000" to "00001000": the default page of 100 ends at "00000099", and Limit 1000
// leaves one.
TEST_F(ScanTest, PageSizes) {
  Bucket root = Open_("b");
  Fill(root, "f/", 1001);
  Bucket b = root.Of("f");
  auto page = b.Scan(ctx_, {});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Objects.size(), 100u);
  EXPECT_TRUE(page->More);
  EXPECT_EQ(page->Next.After, "00000099");
  auto full = b.Scan(ctx_, {.Limit = 1000});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Objects.size(), 1000u);
  EXPECT_TRUE(full->More);
  auto last = b.Scan(ctx_, full->Next);
  ASSERT_TRUE(last);
  EXPECT_EQ(Keys(*last), std::vector<std::string>{"00001000"});
  EXPECT_FALSE(last->More);
  // With no More, Next is left the empty Query.
  EXPECT_EQ(last->Next.After, "");
  // One past the maximum and a negative Limit are both refused with the limit in the message.
  for (int limit : {1001, -1}) {
    auto bad = b.Scan(ctx_, {.Limit = limit});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrInvalidRequest));
    EXPECT_NE(bad.error().Text().find("a page of " + std::to_string(limit) + " objects; at most 1000"),
              std::string::npos);
  }
  // Exactly n, and n + 1.
  auto exact = b.Scan(ctx_, {.Prefix = "0000000", .Limit = 10});
  // Prefix "0000000" matches exactly ten keys, 00000000 to 00000009: ten rows come back of the
  // eleven asked, so More stays false.
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Objects.size(), 10u);
  EXPECT_FALSE(exact->More);
  // Prefix "000000" matches 100 keys; Limit 99 fetches 100, so More is set and the page ends at
  // "00000098".
  auto more = b.Scan(ctx_, {.Prefix = "000000", .Limit = 99});
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->More);
  EXPECT_EQ(more->Next.After, "00000098");
  EXPECT_EQ(more->Next.Prefix, "000000");
  EXPECT_EQ(more->Next.Limit, 99);
}

TEST_F(ScanTest, AfterAndPrefix) {
  Bucket b = Open_("b").Of("t");
  for (std::string_view key : {"a/1", "a/x/deep", "b", "d", "phone", "photos/a"})
    ASSERT_TRUE(Put(b, key, "x"));
  // Put at the root, outside folder "t", so no case may list it.
  ASSERT_TRUE(Put(Open_("b"), "u", "outside the folder"));
  struct Case {
    Query q;
    std::vector<std::string> keys;
  } cases[] = {
      {{}, {"a/1", "a/x/deep", "b", "d", "phone", "photos/a"}},
      {{.Prefix = "a/"}, {"a/1", "a/x/deep"}},
      {{.Prefix = "ph"}, {"phone", "photos/a"}},
      {{.After = "b"}, {"d", "phone", "photos/a"}},
      {{.After = "c"}, {"d", "phone", "photos/a"}},
      {{.After = "z"}, {}},
      {{.Prefix = "p", .After = "a"}, {"phone", "photos/a"}},
      {{.Prefix = "a/", .After = "a/z"}, {}},
      {{.Prefix = "q"}, {}},
  };
  // "ph" takes "phone" and "photos/a": prefixes match bytes, not folders; After "c", no key, still
  // works.
  for (const auto& c : cases) {
    auto p = b.Scan(ctx_, c.q);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(Keys(*p), c.keys) << c.q.Prefix << " / " << c.q.After;
    EXPECT_FALSE(p->More);
  }
  // A tab is a control character; the error's path is folder plus Prefix.
  auto tab = b.Scan(ctx_, {.Prefix = "a\tb"});
  EXPECT_TRUE(Is(tab.error(), ErrInvalidRequest));
  EXPECT_EQ(As<KeyError>(tab.error())->Path, "t/a\tb");
  // Too long and not UTF-8 at once: both faults appear in one error.
  auto both = b.Scan(ctx_, {.Prefix = std::string(1025, 'a'), .After = "\xff"});
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().Text().find("a query of 1025 bytes, over 1 KiB"), std::string::npos);
  EXPECT_NE(both.error().Text().find("a query that is not UTF-8 or holds a control character"), std::string::npos);
  auto owners = Open_("b").Of(1.5).Scan(ctx_, {});
  ASSERT_FALSE(owners);
  EXPECT_NE(owners.error().Text().find("an owner is a string or an integer, not float64"), std::string::npos);
  EXPECT_TRUE(Is(Open_("b").Of("").Usage(ctx_).error(), ErrInvalidRequest));
}

TEST_F(ScanTest, ExpiredAndHiddenObjectsAreNeitherListedNorCounted) {
  Bucket root = Open_("b");
  Bucket b = root.Of("t");
  // Two live 10-byte objects, "one" and its copy, give 20 bytes.
  ASSERT_TRUE(Put(b, "one", std::string(10, '1')));
  ASSERT_TRUE(b.Copy(ctx_, "one", "two"));
  ASSERT_TRUE(Put(b, "soon", "x", {TTL(std::chrono::seconds(1))}));
  ASSERT_TRUE(Put(root.Of("h"), "hidden", "x"));
  // A cleared mark at revision 100 on "h/" hides "hidden" from the root's scan and count.
  Exec("insert into cleared (bucket, prefix, revision) values (" + std::to_string(root.id()) + ", 'h/', 100)");
  // After one second "soon" expires exactly now, and the live rule keeps only expiries after now.
  clock_.Advance(std::chrono::seconds(1));
  auto u = b.Usage(ctx_);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Objects, 2);
  EXPECT_EQ(u->Bytes, 20);
  auto p = root.Scan(ctx_, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(Keys(*p), (std::vector<std::string>{"t/one", "t/two"}));
  EXPECT_EQ(root.Usage(ctx_)->Objects, 2);
  EXPECT_EQ(Objects(), 4);  // the rows remain
}

// Budget 8192: Limit 1 reserves 2 × 4096 and fits, Limit 2 reserves 3 × 4096 = 12288 and fails.
TEST_F(ScanTest, ReadsAskTheBudgetFirst) {
  ASSERT_TRUE(Put(Open_("b"), "k", "x"));
  Reopen(8192);  // below the 16 KiB an Open (or an upload) reserves
  Bucket b = Open_("b");
  auto page = b.Scan(ctx_, {.Limit = 1});  // 2 x 4 KiB fits
  ASSERT_TRUE(page) << page.error().Text();
  auto big = b.Scan(ctx_, {.Limit = 2});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "blobs: resource limit: store memory: 12288 past 8192");
  // Open's 16 KiB is also over the budget; its error carries the key.
  auto open = b.Open(ctx_, "k");
  ASSERT_FALSE(open);
  EXPECT_TRUE(Is(open.error(), ErrResourceLimit));
  ASSERT_TRUE(As<KeyError>(open.error()));
  // Every reservation, the granted page's too, is given back once the calls return.
  EXPECT_EQ(store_->Memory().used, 0);
}

}  // namespace
}  // namespace quernhold::blobs::testing
