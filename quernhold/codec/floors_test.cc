// The floors of the entropy stages against what the stages write: a floor
// above a real output would make the encoder skip an attempt that pays, and
// write other bytes than its rules give.
#include "quernhold/codec/floors.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quernhold/codec/bits.h"
#include "quernhold/codec/core.h"
#include "quernhold/codec/huffman.h"

namespace quernhold::codec {
namespace {

// Payloads of the shapes the encoder compresses: packed words, varints,
// raw doubles of decimals and of noise, repeats, skewed and random bytes.
std::vector<std::string> Payloads() {
  std::mt19937_64 rng(5);
  std::vector<std::string> out;
  for (std::size_t n : {1, 5, 47, 48, 63, 64, 65, 100, 255, 256, 300, 1023, 1024, 2000, 4300}) {
    for (int kind = 0; kind < 9; ++kind) {
      std::string p;
      double v = 100;
      while (p.size() < n) {
        switch (kind) {
          case 0: p.push_back(static_cast<char>(rng())); break;
          case 1: p.push_back(static_cast<char>(rng() % 7 == 0 ? rng() : 'a')); break;
          case 2: p += "abcdefgh"[rng() % 3]; break;
          case 3: AppendUvarint(p, rng() % 2000); break;
          case 4: {
            v = std::round((v + static_cast<double>(rng() % 1000) / 100) * 100) / 100;
            AppendLE64(p, BitsOf(v));
            break;
          }
          case 5: AppendLE64(p, (std::uint64_t{11} << 60) | (rng() & ((std::uint64_t{1} << 60) - 1))); break;
          case 6: AppendLE64(p, p.size() % 32 < 16 ? 0x1122334455667788ull : rng()); break;
          case 7: p.push_back(static_cast<char>(rng() % 40)); break;
          default: AppendLE64(p, BitsOf(std::ldexp(static_cast<double>(rng() % 1024), -30) + 1.5)); break;
        }
      }
      p.resize(n);
      out.push_back(std::move(p));
    }
  }
  return out;
}

TEST(Floors, FrameFloorNeverPassesTheFrame) {
  auto cctx = CodecCore::NewCCtx();
  ASSERT_TRUE(cctx);
  FloorScratch floors;
  int proved = 0;
  for (const std::string& p : Payloads()) {
    std::string frame(ZSTD_compressBound(p.size()), '\0');
    const std::size_t f = ZSTD_compress2(cctx->get(), frame.data(), frame.size(), p.data(), p.size());
    ASSERT_FALSE(ZSTD_isError(f));
    // A frame of f bytes is shorter than f + 1: no floor may deny it.
    EXPECT_TRUE(floors.FrameMayBeShorter(p, f + 1)) << p.size() << " bytes, frame " << f;
    if (!floors.FrameMayBeShorter(p, p.size())) {
      ++proved;
      EXPECT_GE(f, p.size());
    }
  }
  EXPECT_GT(proved, 20) << "the floor proves no attempt useless";
}

TEST(Floors, HuffmanFloorNeverPassesTheCoding) {
  HuffmanScratch huffman;
  int declined = 0, coded = 0, proved = 0;
  for (const std::string& p : Payloads()) {
    std::string out;
    if (!huffman.Encode(p, out)) {
      ++declined;
      continue;
    }
    ++coded;
    EXPECT_TRUE(HuffmanMayReach(p, out.size())) << p.size() << " bytes, coded " << out.size();
    proved += !HuffmanMayReach(p, out.size() - 1 - out.size() / 8);
  }
  EXPECT_GT(declined, 0);
  EXPECT_GT(coded, 20);
  EXPECT_GT(proved, 10) << "the floor is never near the coding";
}

}  // namespace
}  // namespace quernhold::codec
