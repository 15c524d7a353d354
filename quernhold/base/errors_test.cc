/*
 * Tests the Error value rules. Empty means success, and sentinels match by identity through
 * Errorf's %w wrapping and through nested joins. %v copies text without wrapping, As finds a typed
 * record anywhere in the cause tree, and Result carries either a value or an error.
 */
#include "quernhold/base/errors.h"

#include <gtest/gtest.h>

#include "quernhold/base/format.h"

namespace quernhold {
namespace {

// Both are kept through Sentinel and compared by identity: their texts differ only so that
// failures read clearly.
const Error kSentinelA = Sentinel(Error::New("sentinel a"));
const Error kSentinelB = Sentinel(Error::New("sentinel b"));

// A typed record attached with Error::Typed and found again with As<ItemError>.
struct ItemError {
  std::string name;
};

TEST(Errors, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(Is(e, Error{}));
  EXPECT_FALSE(Is(e, kSentinelA));
}

TEST(Errors, SentinelsAreDistinctByIdentityNotText) {
  // A fresh New with the same text is a different node, so Is rejects it, while a plain copy of
  // the handle shares the node and matches.
  const Error same_text = Error::New("sentinel a");
  EXPECT_TRUE(Is(kSentinelA, kSentinelA));
  EXPECT_FALSE(Is(same_text, kSentinelA));
  Error copy = kSentinelA;
  EXPECT_TRUE(Is(copy, kSentinelA));
}

TEST(Errors, IsWalksWrapsAndJoins) {
  const Error wrapped = Errorf("outer: %w", Errorf("middle: %w", kSentinelA));
  EXPECT_EQ(wrapped.Text(), "outer: middle: sentinel a");
  EXPECT_TRUE(Is(wrapped, kSentinelA));
  EXPECT_FALSE(Is(wrapped, kSentinelB));

  // Two %w verbs record two causes, so one error answers Is for both sentinels.
  const Error both = Errorf("%w: detail: %w", kSentinelB, wrapped);
  EXPECT_EQ(both.Text(), "sentinel b: detail: outer: middle: sentinel a");
  EXPECT_TRUE(Is(both, kSentinelA));
  EXPECT_TRUE(Is(both, kSentinelB));

  const Error joined = Join({Error::New("first"), both});
  EXPECT_TRUE(Is(joined, kSentinelA));
  EXPECT_TRUE(Is(joined, kSentinelB));
}

TEST(Errors, VerbVDoesNotWrap) {
  const Error e = Errorf("seen: %v", kSentinelA);
  EXPECT_EQ(e.Text(), "seen: sentinel a");
  EXPECT_FALSE(Is(e, kSentinelA));
}

TEST(Errors, JoinTextsOnePerLineAndSkipsEmpty) {
  EXPECT_FALSE(Join({}));
  // A join of only empty errors keeps nothing and is success.
  EXPECT_FALSE(Join({Error{}, Error{}}));
  const Error one = Join({Error{}, kSentinelA});
  EXPECT_EQ(one.Text(), "sentinel a");
  EXPECT_TRUE(Is(one, kSentinelA));
  const Error two = Join({kSentinelA, Error{}, kSentinelB});
  EXPECT_EQ(two.Text(), "sentinel a\nsentinel b");
}

TEST(Errors, NestedJoinsKeepEveryCauseAndLine) {
  const Error c = Error::New("c");
  const Error inner = Join({kSentinelA, kSentinelB});
  const Error outer = Join({inner, Error{}, c});
  EXPECT_EQ(outer.Text(), "sentinel a\nsentinel b\nc");
  EXPECT_TRUE(Is(outer, kSentinelA));
  EXPECT_TRUE(Is(outer, kSentinelB));
  EXPECT_TRUE(Is(outer, c));
  // Is matches inner nodes as well as leaves: the inner join is itself a direct cause of outer.
  EXPECT_TRUE(Is(outer, inner));
  const Error wrapped = Errorf("close: %w", outer);
  EXPECT_EQ(wrapped.Text(), "close: sentinel a\nsentinel b\nc");
  EXPECT_TRUE(Is(wrapped, kSentinelB));
  // A join of one error is a new error with the same text.
  const Error one = Join({c});
  EXPECT_FALSE(one.SameAs(c));
  EXPECT_TRUE(Is(one, c));
  // %w of no error wraps nothing and says so.
  const Error none = Errorf("x: %w", Error{});
  // The empty error is not formatted as an error argument, so %w writes a bad-verb marker and
  // records no cause.
  EXPECT_EQ(none.Text(), "x: %!w(<nil>)");
  EXPECT_TRUE(none.Causes().empty());
}

TEST(Errors, AsFindsTypedRecordThroughTheTree) {
  const Error item = Error::Typed(ItemError{"x"}, "item x: sentinel a", {kSentinelA});
  const Error outer = Join({kSentinelB, Errorf("ctx: %w", item)});
  const ItemError* found = As<ItemError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "x");
  EXPECT_TRUE(Is(outer, kSentinelA));
  EXPECT_EQ(As<ItemError>(kSentinelB), nullptr);
  EXPECT_EQ(As<int>(item), nullptr);
}

TEST(Errors, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // 3 % 2 is 1, so half(3) fails with the sentinel wrapped in, while half(4) returns 2.
    if (v % 2) return Fail(Errorf("%w: odd %d", kSentinelA, v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sentinel a: odd 3");
  EXPECT_TRUE(Is(r.error(), kSentinelA));
}

}  // namespace
}  // namespace quernhold
