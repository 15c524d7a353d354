/*
 * Tests the kv key layer from outside: byte paths for keys and owners, base-36 version text,
 * bucket name and kind checks, open options, the key types a bucket accepts, the path size limit,
 * and how owners form a prefix and a level word. The bucket tests run on KvFixture and look into
 * kv.db directly through Count and Exec.
 */
#include <gtest/gtest.h>

#include "quernhold/kv/kv_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

using testing::KvFixture;

TEST(Paths, BytesOfKeysAndOwners) {
  // With no owner, a path is a tag byte followed by the key's bytes. A NUL inside a key is
  // followed by 0xFF, and KeyOf undoes that from offset 0.
  EXPECT_EQ(KeyPath("", "a"), std::string("\x02" "a", 2));
  EXPECT_EQ(KeyPath("", std::string("a\0b", 3)), std::string("\x02" "a\0\xFF" "b", 5));
  EXPECT_EQ(KeyOf(std::string("\x02" "a\0\xFF" "b", 5), 0), std::string("a\0b", 3));
}

TEST(Versions, TextRoundTrip) {
  // Versions print in base 36 with no leading zeros, so 35 is z and 36 is 10. The zero Version
  // prints as empty text.
  EXPECT_EQ(Version().String(), "");
  EXPECT_EQ(Version::FromRevision(1).String(), "1");
  EXPECT_EQ(Version::FromRevision(35).String(), "z");
  EXPECT_EQ(Version::FromRevision(36).String(), "10");
  EXPECT_EQ(Version::FromRevision(INT64_MAX).String(), "1y2p0ij32e8e7");
  EXPECT_EQ(Version::UnmarshalText("z")->Revision(), 35);
  EXPECT_EQ(Version::UnmarshalText("Z")->Revision(), 35);
  EXPECT_EQ(Version::UnmarshalText("")->Revision(), 0);
  // A leading zero, a sign and a character outside base 36 each fail as ErrInvalidRequest, quoting
  // the text as it was given.
  for (const char* bad : {"0", "-1", "!"}) {
    auto v = Version::UnmarshalText(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(Is(v.error(), ErrInvalidRequest));
    EXPECT_EQ(v.error().Text(), Sprintf("invalid request: kv: a version reads %q", std::string_view(bad)));
  }
}

using BucketsTest = KvFixture;

TEST_F(BucketsTest, NamesAndKinds) {
  // Names of 1 to 64 characters open. Too long, upper case, a leading underscore or hyphen, a dot,
  // or an empty name each fail, and the message gives the pattern.
  for (std::string ok : {std::string("a"), std::string(64, 'b'), std::string("a_b-9")})
    EXPECT_TRUE(OpenBucket<std::string>(ctx_, *kv_, ok)) << ok;
  for (std::string bad : {std::string(""), std::string(65, 'b'), std::string("Abc"), std::string("_a"),
                          std::string("-a"), std::string("a.b")}) {
    auto b = OpenBucket<std::string>(ctx_, *kv_, bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().Text(),
              Sprintf("invalid request: kv: a bucket name is [a-z0-9][a-z0-9_-]{0,63}, not %q", bad));
  }
  // A bucket row inserted directly with another kind makes a value open refuse that name.
  Exec("insert into buckets (name, kind) values ('hits', 'counters')");
  auto b = OpenBucket<std::string>(ctx_, *kv_, "hits");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "invalid request: kv: bucket \"hits\" holds counters, not values");
  // Opening again gives the same id.
  EXPECT_EQ(OpenBucket<int>(ctx_, *kv_, "a")->core().id(), OpenBucket<int>(ctx_, *kv_, "a")->core().id());
}

// A zero default TTL, a negative sliding term, and a sliding term together with a default TTL each
// fail. The message puts the bucket's name ahead of the reason.
TEST_F(BucketsTest, OpenOptions) {
  struct Case {
    std::initializer_list<OpenOption> opts;
    std::string text;
  } cases[] = {
      {{DefaultTTL(Duration::zero())}, "kv: bucket \"b\": invalid request: kv: a default TTL of 0s"},
      {{Sliding(-std::chrono::seconds(5))}, "kv: bucket \"b\": invalid request: kv: Sliding(-5s)"},
      {{Sliding(std::chrono::hours(1)), DefaultTTL(std::chrono::hours(1))},
       "kv: bucket \"b\": invalid request: Sliding gives new keys its term, and DefaultTTL beside it another"},
  };
  for (const Case& c : cases) {
    auto b = OpenBucket<std::string>(ctx_, *kv_, "b", c.opts);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), c.text);
  }
  auto wrong = OpenBucket<std::string>(ctx_, *kv_, "b", {UseCodec<int>({})});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "kv: bucket \"b\": invalid request: a codec of kv.Codec[int32] for values of string");
}

TEST_F(BucketsTest, KeyTextsAndPathBounds) {
  auto b = Open_<std::string>("keys");
  ASSERT_FALSE(b.Set(ctx_, 0, "zero"));
  EXPECT_EQ(b.Get(ctx_, "0")->first, "zero");  // integer 0 and text "0" are one row
  // A negative integer key is stored under its decimal text.
  ASSERT_FALSE(b.Set(ctx_, -7, "minus"));
  EXPECT_TRUE(*b.Has(ctx_, "-7"));
  // Floats and bools fail as keys, and as owners given to Of. The message shows the value and its
  // type.
  auto f = b.Set(ctx_, 1.5, "x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.Text(), "kv: bucket \"keys\", key \"1.5\": invalid request: a key is a string, a []byte or an integer, not float64");
  EXPECT_EQ(b.Set(ctx_, true, "x").Text(),
            "kv: bucket \"keys\", key \"true\": invalid request: a key is a string, a []byte or an integer, not bool");
  EXPECT_EQ(b.Of(2.5f).Set(ctx_, "k", "x").Text(),
            "kv: bucket \"keys\", key \"2.5\": invalid request: a key is a string, a []byte or an integer, not float32");
  EXPECT_EQ(b.Set(ctx_, "", "x").Text(), "kv: bucket \"keys\", key \"\": invalid request: an empty key");

  const std::string zero("a\0b", 3);
  ASSERT_FALSE(b.Set(ctx_, zero, "z"));
  // The NUL key's cell has the same path bytes the Paths test expects, and Scan returns the key
  // with its NUL intact.
  EXPECT_EQ(Count("select count(*) from cells where path = x'026100ff62'"), 1);
  auto page = b.Scan(ctx_, {});
  ASSERT_TRUE(page);
  bool seen = false;
  for (auto& e : page->Entries) seen |= e.Key == zero;
  EXPECT_TRUE(seen);

  // One tag byte plus 1023 key bytes gives 1024, the most a path may hold. 1024 key bytes are one
  // over.
  EXPECT_FALSE(b.Set(ctx_, std::string(1023, 'k'), "1024-byte path"));
  Error long_err = b.Set(ctx_, std::string(1024, 'k'), "1025-byte path");
  ASSERT_TRUE(long_err);
  EXPECT_TRUE(Is(long_err, ErrInvalidRequest));
  EXPECT_NE(long_err.Text().find("a path of 1025 bytes, over 1 KiB"), std::string::npos);
  // Under an owner the owner's bytes count too: 1 + 2 + 1 + 1 + 1019 = 1024.
  EXPECT_FALSE(b.Of("u1").Set(ctx_, std::string(1019, 'k'), "fits"));
  EXPECT_TRUE(b.Of("u1").Set(ctx_, std::string(1020, 'k'), "does not"));
}

TEST_F(BucketsTest, OwnersMakePrefixesAndLevelWords) {
  auto b = Open_<std::string>("own");
  auto u = b.Of("u1");
  EXPECT_EQ(u.core().prefix(), std::string("\x01u1\0", 4));
  // Chained Of calls and a single Of naming both owners give the same level word, 4 + 8 << 10 =
  // 8196.
  EXPECT_EQ(u.Of("u2").core().level_word(), 4 + (8 << 10));
  EXPECT_EQ(b.Of("u1", "u2").core().level_word(), 8196);
  ASSERT_FALSE(u.Set(ctx_, "k", "v"));
  EXPECT_EQ(Count("select count(*) from cells where path = x'01753100026b'"), 1);

  auto deep = b.Of(1, 2, 3, 4, 5, 6, 7);
  // Bit 60 is set both for seven nested owners and for one owner of 1100 bytes.
  EXPECT_NE(deep.core().level_word() & (std::int64_t{1} << 60), 0);
  auto wide = b.Of(std::string(1100, 'o'));
  EXPECT_NE(wide.core().level_word() & (std::int64_t{1} << 60), 0);

  // Of accepts an empty owner. The failure appears at the first write, as a KeyError wrapping
  // ErrInvalidRequest.
  auto bad = b.Of("").Of("x");
  Error err = bad.Set(ctx_, "k", "v");
  ASSERT_TRUE(err);
  const KeyError* ke = As<KeyError>(err);
  ASSERT_NE(ke, nullptr);
  EXPECT_EQ(err.Text(), "kv: bucket \"own\", key \"\": invalid request: an empty key");
  EXPECT_TRUE(Is(err, ErrInvalidRequest));
}

}  // namespace
}  // namespace quernhold::kv
