// The floors of the entropy stages against the stages themselves: for any
// payload, the Zstandard frame libzstd writes with the codec's settings,
// and the Huffman coding when it is not declined, must lie at or above the
// floors, or the encoder would skip an attempt that pays.
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "quernhold/codec/core.h"
#include "quernhold/codec/floors.h"
#include "quernhold/codec/huffman.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quernhold::codec;
  if (size > kMaxPayload) return 0;
  static auto cctx = std::move(*CodecCore::NewCCtx());
  static FloorScratch floors;
  static HuffmanScratch huffman;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  std::string frame(ZSTD_compressBound(size), '\0');
  const std::size_t f = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), data, size);
  if (ZSTD_isError(f)) std::abort();
  if (!floors.FrameMayBeShorter(payload, f + 1)) __builtin_trap();
  std::string coded;
  if (huffman.Encode(payload, coded) && !HuffmanMayReach(payload, coded.size())) __builtin_trap();
  return 0;
}
