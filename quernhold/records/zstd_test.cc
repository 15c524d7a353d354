/*
 * Tests the shared Zstandard coders: use from many threads at once, refusal of damaged, wrongly
 * sized and oversized input, and which frames from other writers the decompressor reads.
 */
#include "quernhold/records/zstd.h"

#include <gtest/gtest.h>

#include <thread>

#include "quernhold/internal/testutil/zstd_frames.h"

namespace quernhold::records {
namespace {

TEST(Zstd, CodersShareAcrossThreads) {
  auto coders = NewBlobCoders();
  ASSERT_TRUE(coders) << coders.error().Text();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  // Eight threads, four on each compressor by t % 2, outnumber both pools, so callers must wait
  // for free contexts. Source lengths differ by thread and by iteration.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string src(1000 + t * 37 + i, static_cast<char>('a' + t));
        std::string frame;
        Compressor& c = t % 2 ? *coders->blobs : *coders->heads;
        if (!c.Compress(src, frame)) ++bad;
        std::string back(src.size(), '\0');
        if (!coders->unpack->Decompress(frame, back) || back != src) ++bad;
        // A destination one byte short and one byte long must both fail, since Decompress demands
        // the exact decoded length.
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
  // With no checksum, a flipped byte may still decode. The test only forbids getting the original
  // text back.
  EXPECT_FALSE(coders->unpack->Decompress(damaged, out) && out == std::string(5000, 'z'));
  EXPECT_FALSE(coders->unpack->Decompress("not a frame", out));
  // One byte past 4 MiB is refused whatever the frame holds.
  std::string huge((4 << 20) + 1, '\0');
  EXPECT_FALSE(coders->unpack->Decompress(frame, huge));
}

// Any writer's frame within the 256 KiB window reads; a larger window, or
// a second frame after the first, does not.
TEST(Zstd, ReadsOneFrameWithinTheWindow) {
  namespace t = internal::testutil;
  auto coders = NewBlobCoders();
  ASSERT_TRUE(coders);
  const std::string text = t::ZstdCliText();
  const std::string half = text.substr(0, text.size() / 2);
  struct Case {
    std::string name, frame, want;
    bool reads;
  };
  const Case cases[] = {
      {"the zstd tool's", t::ZstdCliFrame(), text, true},
      {"raw blocks, a 256 KiB window", t::RawZstdFrame(text, 18), text, true},
      {"raw blocks, a 512 KiB window", t::RawZstdFrame(text, 19), text, false},
      {"two frames", t::RawZstdFrame(half, 18) + t::RawZstdFrame(text.substr(half.size()), 18), text, false},
      {"the zstd tool's, twice", t::ZstdCliFrame() + t::ZstdCliFrame(), text + text, false},
  };
  for (const Case& c : cases) {
    std::string out(c.want.size(), '\0');
    // Only the cases that read have their output compared; the buffer of a refused read is not
    // inspected.
    const bool read = coders->unpack->Decompress(c.frame, out);
    EXPECT_EQ(read, c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace quernhold::records
