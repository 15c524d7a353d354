#include "quernhold/internal/entropy/frame.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include "quernhold/base/format.h"

namespace quernhold::internal::entropy {

Error CheckZstdFrame(std::string_view src, std::uint64_t max_window) {
  ZSTD_frameHeader header{};
  // A header that does not parse, a skippable frame, or bytes past the
  // first frame.
  if (ZSTD_getFrameHeader(&header, src.data(), src.size()) != 0 || header.frameType != ZSTD_frame ||
      ZSTD_findFrameCompressedSize(src.data(), src.size()) != src.size())
    return Error::New("not exactly one frame");
  if (header.windowSize > max_window) return Errorf("a window of %d bytes, past %d", header.windowSize, max_window);
  return {};
}

}  // namespace quernhold::internal::entropy
