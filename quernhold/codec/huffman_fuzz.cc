// Hostile Huffman descriptions and streams. Whatever our reader accepts,
// libzstd's single-symbol stream decoder, told the length we found, must
// decode to the same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "quernhold/codec/huffman.h"

extern "C" std::size_t HUF_decompress1X1_DCtx_wksp(std::uint32_t* dctx, void* dst, std::size_t dst_size,
                                                  const void* src, std::size_t src_size, void* workspace,
                                                  std::size_t wksp_size, int flags);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string ours;
  if (quernhold::codec::DecodeHuffman(in, ours) || ours.empty()) return 0;
  constexpr unsigned kMaxTableLog = 12;
  std::vector<std::uint32_t> table(1 + (1u << kMaxTableLog));
  table[0] = kMaxTableLog * 0x01000001u;
  std::vector<std::uint32_t> workspace(4096);
  std::string theirs(ours.size(), '\0');
  const std::size_t n = HUF_decompress1X1_DCtx_wksp(table.data(), theirs.data(), theirs.size(), data, size,
                                                   workspace.data(), workspace.size() * 4, 0);
  if (n != ours.size() || theirs != ours) __builtin_trap();
  return 0;
}
