#include "quernhold/records/zstd.h"

#include <gtest/gtest.h>

#include <thread>

namespace quernhold::records {
namespace {

TEST(Zstd, CodersShareAcrossThreads) {
  auto coders = NewBlobCoders();
  ASSERT_TRUE(coders) << coders.error().Text();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string src(1000 + t * 37 + i, static_cast<char>('a' + t));
        std::string frame;
        Compressor& c = t % 2 ? *coders->blobs : *coders->heads;
        if (!c.Compress(src, frame)) ++bad;
        std::string back(src.size(), '\0');
        if (!coders->unpack->Decompress(frame, back) || back != src) ++bad;
        std::string shorter(src.size() - 1, '\0'), longer(src.size() + 1, '\0');
        if (coders->unpack->Decompress(frame, shorter) || coders->unpack->Decompress(frame, longer)) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(coders->Close().ok());
}

TEST(Zstd, RefusesDamagedFramesAndHugeOutputs) {
  auto coders = NewBlobCoders();
  ASSERT_TRUE(coders);
  std::string frame;
  ASSERT_TRUE(coders->blobs->Compress(std::string(5000, 'z'), frame));
  std::string out(5000, '\0');
  std::string damaged = frame;
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_FALSE(coders->unpack->Decompress(damaged, out) && out == std::string(5000, 'z'));
  EXPECT_FALSE(coders->unpack->Decompress("not a frame", out));
  std::string huge((4 << 20) + 1, '\0');
  EXPECT_FALSE(coders->unpack->Decompress(frame, huge));
}

}  // namespace
}  // namespace quernhold::records
