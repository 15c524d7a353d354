// The failed-jobs cursor clients send back: what reads, what is refused.
#include "quernhold/jobs/cursor.h"

#include <gtest/gtest.h>

#include <limits>

#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(FailedCursor, ReadsTwoDecimalsAroundTheFirstPoint) {
  struct Case {
    const char* text;
    std::int64_t failed, id;
  };
  // A "+" sign and leading zeros read as plain decimals, and both ends of the 64-bit range read
  // exactly. The empty text gives the start cursor, with both fields at kMax.
  for (const Case& c : {Case{"", kMax, kMax}, Case{"1700000000000.42", 1'700'000'000'000, 42}, Case{"0.0", 0, 0},
                        Case{"-5.+7", -5, 7}, Case{"9223372036854775807.-9223372036854775808", kMax, kMin},
                        Case{"007.08", 7, 8}}) {
    auto got = ParseFailedCursor(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->failed, c.failed) << c.text;
    EXPECT_EQ(got->id, c.id) << c.text;
  }
  EXPECT_EQ(FailedCursorText({1'700'000'000'000, 42}), "1700000000000.42");
}

TEST(FailedCursor, RefusesAnythingElse) {
  // "9223372036854775808" is one past the 64-bit maximum, so it is refused as out of range. A
  // space at either end is a byte from_chars leaves unread. "42" has no dot at all.
  for (const char* text : {"42", ".", "1.", ".1", "1.2.3", "a.1", "1.b", " 1.2", "1.2 ", "+-1.2", "++1.2", "1.0x10",
                           "9223372036854775808.1", "1.-9223372036854775809", "1,2", "\xff.1"}) {
    auto got = ParseFailedCursor(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(Is(got.error(), ErrInvalidRequest)) << text;
  }
  // The error quotes the whole text, not only the side that failed.
  EXPECT_EQ(ParseFailedCursor("1.2.3").error().Text(), "invalid request: jobs: a cursor of \"1.2.3\"");
  // %q writes a byte that is not valid UTF-8 as an escape inside the quotes.
  EXPECT_EQ(ParseFailedCursor("\xff.1").error().Text(), "invalid request: jobs: a cursor of \"\\xff.1\"");
}

}  // namespace
}  // namespace quernhold::jobs::detail
