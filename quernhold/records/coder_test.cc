#include "quernhold/records/coder.h"

#include <gtest/gtest.h>

#include <string>

namespace quernhold::records {
namespace {

// Texts of every length around the 8-byte steps, equal and differing at
// their first, middle and last byte.
TEST(SameText, EveryLengthAndPlace) {
  for (std::size_t n = 0; n <= 80; ++n) {
    std::string a(n, 'a');
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    const std::string b = a;
    EXPECT_TRUE(SameText(a, b)) << n;
    EXPECT_FALSE(SameText(a, a + "x")) << n;
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      if (n == 0) break;
      std::string c = a;
      c[at] = '#';
      EXPECT_FALSE(SameText(a, c)) << n << " at " << at;
    }
  }
}

}  // namespace
}  // namespace quernhold::records
