/*
 * Exercises FseScratch's round trip, its refusals, and that decoding demands an exact symbol
 * count.
 */
#include "quernhold/internal/entropy/fse.h"

#include <gtest/gtest.h>

#include <random>

namespace quernhold::internal::entropy {
namespace {

TEST(Fse, RoundTripAndExactCount) {
  FseScratch s;
  std::vector<std::uint8_t> syms;
  std::mt19937 rng(1);
  // About one symbol in eight is drawn from 0..49 and the rest from 0..3, a skewed mix the stage
  // compresses below the input size.
  for (int i = 0; i < 1000; ++i) syms.push_back(static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() % 50 : rng() % 4));
  std::string stream;
  ASSERT_TRUE(s.Compress(syms, stream));
  EXPECT_LT(stream.size(), syms.size());
  std::vector<std::uint8_t> back(syms.size());
  ASSERT_TRUE(s.Decompress(stream, back));
  EXPECT_EQ(back, syms);
  // Decompress succeeds only when the decoded count equals dst.size(), so one slot too few or too
  // many fails.
  std::vector<std::uint8_t> short_by_one(syms.size() - 1), long_by_one(syms.size() + 1);
  EXPECT_FALSE(s.Decompress(stream, short_by_one));
  EXPECT_FALSE(s.Decompress(stream, long_by_one));
  EXPECT_FALSE(s.Decompress("", back));
}

TEST(Fse, Refusals) {
  FseScratch s;
  std::string out;
  const std::vector<std::uint8_t> one(1, 3), same(500, 7);
  std::vector<std::uint8_t> distinct;
  for (int i = 0; i < 256; ++i) distinct.push_back(static_cast<std::uint8_t>(i));
  EXPECT_FALSE(s.Compress(one, out));
  EXPECT_FALSE(s.Compress(same, out));
  // Each of the 256 byte values occurs once, so the largest count is 1 and Compress refuses.
  EXPECT_FALSE(s.Compress(distinct, out));
  // Every refusal leaves out unchanged.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quernhold::internal::entropy
