/*
 * Checks filter sizes and membership for several key counts, that repeated keys leave a filter
 * unchanged and that an empty filter holds nothing, then walks IdLike across its count,
 * distinctness, length and quoting limits.
 */
#include <gtest/gtest.h>

#include <random>

#include "quernhold/records/format.h"

namespace quernhold::records {
namespace {

TEST(Bloom, SizingAndMembership) {
  struct Case {
    int distinct;
    std::size_t bytes;
  } cases[] = {{1, 8}, {7, 9}, {100, 125}, {1024, 1280}};
  for (const auto& tc : cases) {
    std::vector<std::string> keys;
    for (int i = 0; i < tc.distinct; ++i) keys.push_back("\"id-" + std::to_string(i) + "\"");
    std::vector<std::string_view> views(keys.begin(), keys.end());
    const std::string f = BloomOf(views);
    EXPECT_EQ(f.size(), tc.bytes);
    for (auto k : views) EXPECT_TRUE(BloomMayHold(f, k));
    views.insert(views.end(), keys.begin(), keys.end());
    EXPECT_EQ(BloomOf(views), f) << "duplicates change nothing";
  }
  EXPECT_FALSE(BloomMayHold("", "anything"));
  EXPECT_FALSE(BloomMayHold("", ""));
}

TEST(Bloom, IdLike) {
  auto quoted = [](int n, int distinct) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("\"" + std::to_string(i % distinct) + "abc\"");
    return v;
  };
  auto check = [](const std::vector<std::string>& v) {
    std::vector<std::string_view> views(v.begin(), v.end());
    return IdLike(views);
  };
  EXPECT_FALSE(check(quoted(15, 15)));
  EXPECT_TRUE(check(quoted(16, 16)));
  // 14 distinct of 16 gives 140 < 144, below the nine-in-ten bound.
  EXPECT_FALSE(check(quoted(16, 14)));
  auto long_one = quoted(16, 16);
  // 63 letters plus two quotes make 65 bytes, past the 64-byte limit; 62 make exactly 64.
  long_one[3] = "\"" + std::string(63, 'x') + "\"";
  EXPECT_FALSE(check(long_one));
  long_one[3] = "\"" + std::string(62, 'x') + "\"";
  EXPECT_TRUE(check(long_one));
  auto number = quoted(16, 16);
  number[0] = "12345";
  EXPECT_FALSE(check(number));
}

}  // namespace
}  // namespace quernhold::records
