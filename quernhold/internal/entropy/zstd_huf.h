// The few entry points of libzstd's Huffman stage that the static library
// exports without a header. The prototypes are those of libzstd 1.5.4; the
// version is checked when building and when a codec is made, since a
// mismatch would break the call, not the stored data (the Huffman streams
// themselves are read by our own decoder).
#pragma once

#include <cstddef>

#include <zstd.h>

static_assert(ZSTD_VERSION_NUMBER == 10504, "the Huffman prototypes below are libzstd 1.5.4's");

namespace quernhold::codec::zstd_entropy {

inline constexpr unsigned kVersion = 10504;

// HUF_repeat of libzstd.
enum HufRepeat { kHufRepeatNone = 0, kHufRepeatCheck = 1, kHufRepeatValid = 2 };
// HUF_flags_optimalDepth: search the table depth that gives the shortest output.
inline constexpr int kHufFlagsOptimalDepth = 1 << 1;

// Sizes of the scratch areas, generous beside libzstd's own minima.
inline constexpr std::size_t kHufWorkspaceBytes = 16 << 10;
inline constexpr std::size_t kHufCTableElements = 512;

}  // namespace quernhold::codec::zstd_entropy

extern "C" {
std::size_t HUF_compress1X_repeat(void* dst, std::size_t dst_size, const void* src, std::size_t src_size,
                                  unsigned max_symbol_value, unsigned table_log, void* work_space,
                                  std::size_t wksp_size, std::size_t* huf_table, int* repeat, int flags);
std::size_t HUF_readStats(unsigned char* huff_weight, std::size_t hw_size, unsigned* rank_stats,
                          unsigned* nb_symbols, unsigned* table_log, const void* src, std::size_t src_size);
}
