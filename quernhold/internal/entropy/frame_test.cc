/*
 * Runs CheckZstdFrame over a table of inputs with a window limit of 8192 bytes; each case must
 * either pass, shown as an empty text, or be refused with exactly the expected error text.
 */
#include "quernhold/internal/entropy/frame.h"

#include <gtest/gtest.h>

#include "quernhold/internal/testutil/zstd_frames.h"

namespace quernhold::internal::entropy {
namespace {

TEST(ZstdFrame, OneFrameWithinItsWindow) {
  const std::string text = testutil::ZstdCliText();
  const std::string skippable("\x50\x2a\x4d\x18\x02\x00\x00\x00xy", 10);
  struct Case {
    std::string name, src;
    std::string_view refused;  // empty: it passes
  };
  // All refusals except the window one come from a single combined check, so empty input,
  // truncation, trailing bytes, a second frame and a skippable frame share one text.
  const Case cases[] = {
      {"the zstd tool's, its window its content", testutil::ZstdCliFrame(), ""},
      {"raw blocks at the limit", testutil::RawZstdFrame(text, 13), ""},
      {"a window past the limit", testutil::RawZstdFrame(text, 14), "a window of 16384 bytes, past 8192"},
      {"two frames", testutil::RawZstdFrame("a", 10) + testutil::RawZstdFrame("b", 10), "not exactly one frame"},
      {"a frame and a byte", testutil::RawZstdFrame("a", 10) + "!", "not exactly one frame"},
      {"a skippable frame", skippable, "not exactly one frame"},
      {"a header cut short", testutil::ZstdCliFrame().substr(0, 5), "not exactly one frame"},
      {"a frame cut short", testutil::ZstdCliFrame().substr(0, 40), "not exactly one frame"},
      {"nothing", "", "not exactly one frame"},
      {"not a frame", "not a frame", "not exactly one frame"},
  };
  for (const Case& c : cases) {
    Error err = CheckZstdFrame(c.src, 8192);
    // A passing check gives a false Error, mapped to the empty text to match an empty refused.
    EXPECT_EQ(err ? err.Text() : "", c.refused) << c.name;
  }
}

}  // namespace
}  // namespace quernhold::internal::entropy
