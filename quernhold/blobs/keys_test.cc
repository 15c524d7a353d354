// Bucket names, owners, keys, options, expiry, ETag matching and meta text.
#include "quernhold/blobs/blobs_test_util.h"
#include "quernhold/blobs/object_call.h"

namespace quernhold::blobs::testing {
namespace {

using KeysTest = BlobsFixture;

// Bucket names of 1 to 64 bytes pass when they use lowercase letters, digits, '-' and '_' and do
// not start with '-' or '_'. Empty, uppercase, a leading '-' or '_', a dot, or 65 bytes each fail
// as ErrInvalidRequest, and the text says what a bucket name is.
TEST_F(KeysTest, BucketNames) {
  for (std::string name : std::vector<std::string>{"a", "0", "a-b_c", std::string(64, 'a')})
    EXPECT_TRUE(OpenBucket(ctx_, *blobs_, name)) << name;
  for (std::string name : std::vector<std::string>{"", "A", "-a", "_a", "a.b", std::string(65, 'a')}) {
    auto b = OpenBucket(ctx_, *blobs_, name);
    ASSERT_FALSE(b) << name;
    EXPECT_TRUE(Is(b.error(), ErrInvalidRequest));
    EXPECT_NE(b.error().Text().find("a bucket name is"), std::string::npos);
  }
  // A bad option is reported before a bad name; the last bad option wins.
  auto bad = OpenBucket(ctx_, *blobs_, "A", {DefaultTTL(Duration(0)), MaxSize(-1)});
  // The prefix still quotes the rejected name "A", even though only the option is reported.
  EXPECT_EQ(bad.error().Text(), "blobs: bucket \"A\": invalid request: blobs: MaxSize(-1)");
  // A zero MaxSize is refused the same way as a negative one.
  EXPECT_EQ(OpenBucket(ctx_, *blobs_, "b", {MaxSize(0)}).error().Text(),
            "blobs: bucket \"b\": invalid request: blobs: MaxSize(0)");
  // Reopening a name with other options gives the same bucket id, so options never make a second
  // bucket.
  EXPECT_EQ(OpenBucket(ctx_, *blobs_, "x")->id(), OpenBucket(ctx_, *blobs_, "x", {MaxSize(5)})->id());
}

// Of appends one folder segment per owner, and integers of any width print in decimal with their
// sign. A float owner is accepted by Of and refused only at Create, where the error names it as
// key "1.5" of type float64.
TEST_F(KeysTest, Owners) {
  Bucket b = Open_("photos");
  EXPECT_EQ(b.Of("tenant", 7).folder(), "tenant/7/");
  EXPECT_EQ(b.Of(std::uint8_t{7}).folder(), "7/");
  EXPECT_EQ(b.Of(std::int64_t{-3}).folder(), "-3/");
  auto f = b.Of(1.5).Create(ctx_, "k");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(),
            "blobs: bucket \"photos\", key \"1.5\": invalid request: an owner is a string or an integer, not float64");
  // Each bad segment gives a KeyError whose Path is the joined folder, "t/" plus the segment, with
  // no trailing slash.
  for (std::string bad : {"a/b", "", ".."}) {
    auto e = b.Of("t", bad).Create(ctx_, "k");
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(As<KeyError>(e.error())->Path, "t/" + bad);
  }
  // Sixteen owners plus "b" make 17 segments, one past the limit, so the key is refused.
  std::vector<Owner> sixteen(16, Owner("a"));
  EXPECT_EQ(b.Of(std::span<const Owner>(sixteen)).Of("b").Create(ctx_, "k").error().Text(),
            "blobs: bucket \"photos\", key \"a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/b\": invalid request: a folder past 16 "
            "segments or 1 KiB");
  // Fifteen owners leave room for exactly one key segment: "a" makes 16 segments and passes, while
  // "a/b" makes 17 and fails.
  std::vector<Owner> fifteen(15, Owner("a"));
  Bucket deep = b.Of(std::span<const Owner>(fifteen));
  EXPECT_TRUE(Put(deep, "a", "x"));
  EXPECT_NE(Put(deep, "a/b", "x").error().Text().find("a path of 17 segments, over 16"), std::string::npos);
  // Only two segments here, so the length of the 1023-byte owner alone is what gets it refused.
  EXPECT_TRUE(Is(b.Of(std::string(1023, 'a')).Create(ctx_, "k").error(), ErrInvalidRequest));
}

// PathOf returns no error for multi-segment keys, non-ASCII UTF-8 and spaces. Empty segments,
// leading or trailing slashes, dot segments, control characters (tab, U+0085) and invalid UTF-8
// are each ErrInvalidRequest.
TEST(KeyRules, Segments) {
  for (std::string_view k : {"a/b", "é", "a b"}) EXPECT_FALSE(detail::PathOf("", 0, k)) << k;
  for (std::string_view k : {"a//b", "a/", "/a", ".", "a/..", "a\tb", "a\u0085b", "\xff"})
    EXPECT_TRUE(Is(detail::PathOf("", 0, k), ErrInvalidRequest)) << k;
  // A key of 1025 bytes is refused on length alone.
  EXPECT_TRUE(Is(detail::PathOf("", 0, std::string(1025, 'a')), ErrInvalidRequest));
}

// kDelete sets only the IfMatch bit, so Delete accepts IfMatch and refuses every other option, TTL
// among them.
TEST(KeyRules, Options) {
  constexpr unsigned kDelete = 1u << static_cast<unsigned>(ObjectOption::Kind::IfMatch);
  // Collect checks the options against the mask for op. Two cases show its order and sums: a zero
  // TTL next to ExpireAt reports the zero TTL, not the pair. Meta is counted as key plus value:
  // "a" plus 2047 bytes is 2048 and passes, while "a" plus 2048 bytes is 2049 and fails.
  struct Case {
    std::vector<ObjectOption> opts;
    std::string_view op;
    unsigned allowed;
    std::string want;  // "" passes
  } cases[] = {
      {{Size(-5)}, "Create", detail::kCreateOptions, ""},
      {{TTL(std::chrono::seconds(1))}, "Delete", kDelete, "invalid request: Delete takes no TTL"},
      {{TTL(std::chrono::hours(1)), ExpireAt(Time::UnixMilli(5))}, "Create", detail::kCreateOptions,
       "invalid request: both TTL and ExpireAt"},
      {{TTL(Duration(0)), ExpireAt(Time::UnixMilli(5))}, "Create", detail::kCreateOptions,
       "invalid request: a TTL of 0s"},
      {{IfMatch("*"), IfNoneMatch()}, "Create", detail::kCreateOptions, "invalid request: both IfMatch and IfNoneMatch"},
      {{IfMatch("")}, "Create", detail::kCreateOptions, "invalid request: IfMatch with no ETag"},
      {{ExpireAt(Time())}, "Create", detail::kCreateOptions, "invalid request: a zero expiry"},
      {{Meta("Key", "v")}, "Create", detail::kCreateOptions,
       "invalid request: a meta key is [a-z0-9][a-z0-9_-]{0,63}, not \"Key\""},
      {{Meta("a", std::string(2047, 'v'))}, "Create", detail::kCreateOptions, ""},
      {{Meta("a", std::string(2048, 'v'))}, "Create", detail::kCreateOptions,
       "invalid request: meta of 2049 bytes, over 2048"},
      {{ContentType(std::string(257, 't'))}, "Create", detail::kCreateOptions,
       "invalid request: a content type of 257 bytes, over 256"},
      {{ContentType("\xff")}, "Create", detail::kCreateOptions, "invalid request: a content type that is not UTF-8"},
  };
  // Compared as text, so a case passes only with the exact message, or with no error when want is
  // empty.
  for (const auto& c : cases) {
    auto s = detail::Collect(c.opts, c.op, c.allowed);
    EXPECT_EQ(s.err ? s.err.Text() : "", c.want);
  }
  // A negative Size is not an error; Collect stores it as -1.
  EXPECT_EQ(detail::Collect(std::vector{Size(-5)}, "Create", detail::kCreateOptions).size, -1);
}

// Expires(now, default) takes now in milliseconds. With neither ttl nor expire_at set, a zero
// default means no expiry. A default of 999 microseconds rounds down to 0 ms, so it expires at
// now, 1000.
TEST(KeyRules, ExpiryMatchingAndMeta) {
  detail::CallSettings s;
  EXPECT_FALSE(s.Expires(1000, Duration(0)));
  EXPECT_EQ(s.Expires(1000, std::chrono::microseconds(999)), 1000);
  // 1500 ms plus 7 smaller units gives 1000 + 1500 = 2500, so the extra below a millisecond is
  // dropped.
  s.ttl = std::chrono::milliseconds(1500) + Duration(7);
  EXPECT_EQ(s.Expires(1000, Duration(0)), 2500);
  s.ttl = Duration(0);
  s.expire_at = Time::UnixMilli(7);
  // An explicit expire_at overrides the one-hour default and is returned as its own milliseconds,
  // 7.
  EXPECT_EQ(s.Expires(1000, std::chrono::hours(1)), 7);

  // Matches takes a list of quoted ETags or '*'. A bare unquoted tag, a weak "W/" tag and an empty
  // list item never match, and any '*' item matches.
  const std::string etag = "\"0123456789abcdef0123456789abcdef\"";
  EXPECT_TRUE(detail::Matches(etag, etag));
  EXPECT_FALSE(detail::Matches("0123456789abcdef0123456789abcdef", etag));
  EXPECT_TRUE(detail::Matches("\"x\", * ", etag));
  EXPECT_FALSE(detail::Matches("W/" + etag, etag));
  EXPECT_FALSE(detail::Matches(",", etag));

  // Live holds only while now is before expires, so an object whose expiry equals now is already
  // gone.
  detail::Current cur{.found = true, .expires = 1001};
  EXPECT_TRUE(cur.Live(1000));
  EXPECT_FALSE(cur.Live(1001));

  EXPECT_EQ(*detail::MetaText({{"b", "<x>"}, {"a", "1"}}), "{\"a\":\"1\",\"b\":\"\\u003cx\\u003e\"}");
  EXPECT_FALSE(detail::MetaText({}));
  auto back = detail::MetaOf("{\"a\":\"1\"}");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("a"), "1");
  // A value that is not a string makes the stored meta ErrCorruptData.
  EXPECT_TRUE(Is(detail::MetaOf("{\"a\":1}").error(), ErrCorruptData));
  // Invalid UTF-8 in a value is written as U+FFFD rather than refused.
  EXPECT_NE(detail::MetaText({{"a", "\xff"}})->find("\\ufffd"), std::string::npos);
}

}  // namespace
}  // namespace quernhold::blobs::testing
