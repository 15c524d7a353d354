/*
 * Tests the bounded reader: varints and their ten-byte limit, bounded counts, takes and strings on
 * both length paths, the first kept error, and the expansion bound that cursors share.
 */
#include "quernhold/records/cursor.h"

#include <gtest/gtest.h>

#include "quernhold/records/test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::records {
namespace {

using testing::CorruptText;
using testing::Unhex;

TEST(ByteCursor, Varints) {
  // Each case gives hex bytes, whether one unsigned varint decodes from them, and the value
  // expected, which is 0 on failure.
  struct Case {
    const char* hex;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"", false, 0},
      {"00", true, 0},
      {"7f", true, 127},
      {"8001", true, 128},
      {"ffffffffffffffffff01", true, UINT64_MAX},
      {"ffffffffffffffffff02", false, 0},
      {"ffffffffffffffffff8001", false, 0},
      {"80", false, 0},
  };
  for (const auto& tc : cases) {
    const std::string b = Unhex(tc.hex);
    ByteCursor c(b);
    EXPECT_EQ(c.Uvarint(), tc.value) << tc.hex;
    if (tc.ok) {
      EXPECT_TRUE(c.Finish().ok()) << tc.hex;
    } else {
      EXPECT_EQ(c.Finish().Text(), CorruptText("unsigned integer")) << tc.hex;
      EXPECT_TRUE(Is(c.err(), ErrCorruptData));
      // The long varint path removes its prefix only on success, so a failed read leaves the whole
      // body.
      EXPECT_EQ(c.left(), b.size()) << "nothing consumed on failure";
    }
  }
  // Zigzag: 0x03 decodes as (3>>1) ^ -(3&1) = 1 ^ -1 = -2, and the ten-byte UINT64_MAX as (2^63-1)
  // ^ -1 = INT64_MIN.
  const std::string neg = Unhex("03 ffffffffffffffffff01");
  ByteCursor c(neg);
  EXPECT_EQ(c.Varint(), -2);
  EXPECT_EQ(c.Varint(), INT64_MIN);
  EXPECT_TRUE(c.Finish().ok());
  ByteCursor bad(std::string_view("\x80", 1));
  bad.Varint();
  EXPECT_EQ(bad.err().Text(), CorruptText("signed integer"));
}

TEST(ByteCursor, CountsTakesAndStrings) {
  // 0x80 0x80 0x01 is 0 + 0<<7 + 1<<14 = 16384, exactly the bound; 0x81 makes it 16385, over the
  // bound.
  const std::string ok = Unhex("808001");
  ByteCursor c(ok);
  EXPECT_EQ(c.Count(16384), 16384u);
  const std::string over = Unhex("818001");
  ByteCursor c2(over);
  EXPECT_EQ(c2.Count(16384), 0u);
  EXPECT_EQ(c2.err().Text(), CorruptText("count or length over its bound"));

  ByteCursor empty("");
  EXPECT_TRUE(empty.Take(0).empty());
  EXPECT_FALSE(empty.failed());
  empty.Take(1);
  EXPECT_EQ(empty.err().Text(), CorruptText("truncated bytes"));
  empty.Uvarint();  // a later failure keeps the first text
  EXPECT_EQ(empty.Finish().Text(), CorruptText("truncated bytes"));

  // A one-byte length of 2, then "hi"; the stray 0x01 is left over for Finish to report.
  const std::string body = "\x02hi\x01";
  ByteCursor s(body);
  std::string_view v = s.String(10);
  EXPECT_EQ(v, "hi");
  EXPECT_EQ(v.data(), body.data() + 1) << "strings are views into the body";
  EXPECT_EQ(s.Finish().Text(), CorruptText("trailing bytes"));
  std::vector<std::string_view> list;
  // Lengths 1 and 2, both within the per-string bound of 2.
  const std::string two = "\x02\x01" "a\x02" "bc";
  ByteCursor l(two);
  l.Strings(2, 2, list);
  EXPECT_EQ(list, (std::vector<std::string_view>{"a", "bc"}));
  EXPECT_TRUE(l.Finish().ok());
}

// One-byte lengths take a short path; its bounds must match the long one's.
TEST(ByteCursor, StringsAtTheirBounds) {
  // In each failing case the length has already been read by Count before it fails, so left is the
  // body minus its length bytes; the 0x7f cases test the short path at its largest length, and the
  // 0x8001 cases test the long path one past it.
  struct Case {
    std::string body;
    std::int64_t max;
    std::string want;  // the text, or the error's text when fail
    bool fail;
    std::size_t left;  // bytes left afterwards
  } cases[] = {
      {Unhex("00"), 0, "", false, 0},
      {Unhex("02 6869"), 2, "hi", false, 0},
      {Unhex("02 6869 00"), 2, "hi", false, 1},
      {Unhex("02 68"), 10, "truncated bytes", true, 1},
      {Unhex("03 616263"), 2, "count or length over its bound", true, 3},
      {Unhex("00"), -1, "count or length over its bound", true, 0},
      {"\x7f" + std::string(127, 'x'), 127, std::string(127, 'x'), false, 0},
      {"\x7f" + std::string(126, 'x'), 127, "truncated bytes", true, 126},
      {Unhex("8001") + std::string(128, 'y'), 128, std::string(128, 'y'), false, 0},
      {Unhex("8001") + std::string(128, 'y'), 127, "count or length over its bound", true, 128},
  };
  for (const auto& tc : cases) {
    ByteCursor c(tc.body);
    const std::string_view got = c.String(tc.max);
    if (tc.fail) {
      EXPECT_TRUE(got.empty()) << tc.want;
      EXPECT_EQ(c.err().Text(), CorruptText(tc.want));
    } else {
      EXPECT_FALSE(c.failed()) << c.err().Text();
      EXPECT_EQ(got, tc.want);
    }
    EXPECT_EQ(c.left(), tc.left) << tc.want;
  }
  // The short path checks the kept error too, so nothing is consumed after a failure.
  ByteCursor after(Unhex("01 61"));
  after.Fail("earlier");
  EXPECT_TRUE(after.String(10).empty());
  EXPECT_EQ(after.left(), 2u) << "nothing read after a failure";
}

TEST(ByteCursor, Expansion) {
  // Without a bound every charge fails, even a charge of zero bytes.
  ByteCursor none("");
  EXPECT_FALSE(none.Expand(0));
  EXPECT_EQ(none.err().Text(), CorruptText("expanded text over its bound"));
  // Two cursors charge one bound: 6 of 10 leaves 4, so the second cursor's 5 fails and used stays
  // at 6.
  Expansion bound{0, 10};
  ByteCursor a("", &bound), b("", &bound);
  EXPECT_TRUE(a.Expand(6));
  EXPECT_FALSE(b.Expand(5));
  EXPECT_EQ(bound.used, 6);
  ByteCursor neg("", &bound);
  EXPECT_FALSE(neg.Expand(-1));
}

}  // namespace
}  // namespace quernhold::records
