#include "quernhold/internal/entropy/fse.h"

#include <zstd.h>

#include <array>

#include "quernhold/internal/entropy/zstd_fse.h"

// The FSE entry points are no stable API of libzstd: their signatures and
// stream format are those of this one release.
static_assert(ZSTD_VERSION_NUMBER == 10504, "the FSE stage is declared for libzstd 1.5.4");

namespace quernhold::internal::entropy {
namespace {

constexpr unsigned kMaxTableLog = 11;  // what the encoder builds
constexpr unsigned kReadTableLog = 12; // the most the library's streams use
// Sizes from libzstd 1.5.4's fse.h, rounded up generously.
constexpr std::size_t kCTableWords = 1 + (1u << (kMaxTableLog - 1)) + 256 * 2 + 64;
constexpr std::size_t kWorkWords = 1u << 14;  // 64 KiB: tables for decoding or building

}  // namespace

FseScratch::FseScratch() : ctable_(kCTableWords), work_(kWorkWords) {}

bool FseScratch::Compress(std::span<const std::uint8_t> symbols, std::string& out) {
  const std::size_t n = symbols.size();
  if (n <= 1) return false;
  std::array<unsigned, 256> count{};
  for (std::uint8_t s : symbols) ++count[s];
  unsigned max_symbol = 255;
  while (count[max_symbol] == 0) --max_symbol;
  unsigned max_count = 0;
  for (unsigned c : count) max_count = c > max_count ? c : max_count;
  // The same refusals as the library's own one-call compressor.
  if (max_count == n || max_count == 1 || max_count < (n >> 7)) return false;

  const unsigned table_log = FSE_optimalTableLog(kMaxTableLog, n, max_symbol);
  std::array<short, 256> norm{};
  if (FSE_isError(FSE_normalizeCount(norm.data(), table_log, count.data(), n, max_symbol, n >= 2048)))
    return false;
  const std::size_t start = out.size();
  const std::size_t bound = FSE_NCountWriteBound(max_symbol, table_log) + FSE_compressBound(n);
  out.resize(start + bound);
  char* dst = out.data() + start;
  const std::size_t header = FSE_writeNCount(dst, bound, norm.data(), max_symbol, table_log);
  if (FSE_isError(header)) {
    out.resize(start);
    return false;
  }
  if (FSE_isError(FSE_buildCTable_wksp(ctable_.data(), norm.data(), max_symbol, table_log, work_.data(),
                                        work_.size() * sizeof(unsigned)))) {
    out.resize(start);
    return false;
  }
  const std::size_t body =
      FSE_compress_usingCTable(dst + header, bound - header, symbols.data(), n, ctable_.data());
  if (FSE_isError(body) || body == 0 || header + body >= n - 1) {
    out.resize(start);
    return false;
  }
  out.resize(start + header + body);
  return true;
}

bool FseScratch::Decompress(std::string_view stream, std::span<std::uint8_t> dst) {
  if (stream.empty() || dst.empty()) return false;
  const std::size_t got =
      FSE_decompress_wksp_bmi2(dst.data(), dst.size(), stream.data(), stream.size(), kReadTableLog,
                               work_.data(), work_.size() * sizeof(unsigned), 0);
  return !FSE_isError(got) && got == dst.size();
}

}  // namespace quernhold::internal::entropy
