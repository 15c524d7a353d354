#include "quernhold/codec/huffman.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <cstdint>

#include "quernhold/base/format.h"
#include "quernhold/codec/codec.h"
#include "quernhold/internal/entropy/zstd_huf.h"

namespace quernhold::codec {
namespace {

namespace ze = zstd_entropy;

// Codes longer than this are refused: the encoder never writes them.
constexpr unsigned kMaxCodeBits = 11;

const Error kErrCodeLength = Sentinel(Error::New("code lengths over 11 bits"));
const Error kErrIncomplete = Sentinel(Error::New("incomplete code table"));
const Error kErrEndMark = Sentinel(Error::New("missing end mark"));
const Error kErrOverrun = Sentinel(Error::New("bits overrun"));
const Error kErrTooLong = Sentinel(Error::New("output over 8192 bytes"));

// The code length first: the shift that follows each lookup takes the
// entry's low byte directly, keeping the serial lookup-shift chain short.
struct DecodeEntry {
  std::uint8_t bits;
  std::uint8_t symbol;
};

Error TableError(const Error& cause) { return Errorf("%w: huffman table: %w", ErrInvalidPayload, cause); }
Error StreamError(const Error& cause) { return Errorf("%w: huffman stream: %w", ErrInvalidPayload, cause); }

// The k bits of the stream just below bit position end, the highest first;
// positions below 0 read as zero.
inline unsigned PeekBits(std::string_view s, std::int64_t end, unsigned k) {
  const std::int64_t start = end - k;
  std::uint64_t v = 0;
  const std::int64_t from = start < 0 ? 0 : start;
  const std::int64_t first_byte = from >> 3;
  const std::int64_t last_byte = (end - 1) >> 3;
  for (std::int64_t b = last_byte; b >= first_byte; --b) v = (v << 8) | static_cast<std::uint8_t>(s[b]);
  v >>= (from & 7);
  v &= (std::uint64_t{1} << (end - from)) - 1;
  if (start < 0) v <<= -start;
  return static_cast<unsigned>(v);
}

}  // namespace

struct HuffmanScratch::Memory {
  alignas(16) std::array<unsigned char, ze::kHufWorkspaceBytes> workspace;
  std::array<std::size_t, ze::kHufCTableElements> ctable;
};

HuffmanScratch::HuffmanScratch() : memory_(std::make_unique<Memory>()) {}
HuffmanScratch::~HuffmanScratch() = default;

bool HuffmanScratch::Encode(std::string_view src, std::string& out) {
  if (src.empty()) return false;
  bool repeated = true;
  for (char c : src) repeated = repeated && c == src[0];
  if (repeated) return false;
  const std::size_t at = out.size();
  const std::size_t room = src.size() + 1024;
  out.resize(at + room);
  int repeat = ze::kHufRepeatNone;  // never reuse an earlier table
  const std::size_t n =
      HUF_compress1X_repeat(out.data() + at, room, src.data(), src.size(), 255, kMaxCodeBits,
                            memory_->workspace.data(), memory_->workspace.size(), memory_->ctable.data(),
                            &repeat, ze::kHufFlagsOptimalDepth);
  // 0: not compressible; 1: a single symbol; errors: declined all the same.
  if (ZSTD_isError(n) || n <= 1) {
    out.resize(at);
    return false;
  }
  out.resize(at + n);
  return true;
}

Error DecodeHuffman(std::string_view in, std::string& out) {
  out.resize(kMaxHuffmanOutput);
  std::size_t n = 0;
  Error e = DecodeHuffman(in, out.data(), n);
  out.resize(e ? 0 : n);
  return e;
}

Error DecodeHuffman(std::string_view in, char* out, std::size_t& written) {
  written = 0;
  std::size_t n = 0;
  std::array<unsigned char, 256> weights{};
  std::array<unsigned, 16> rank_stats{};
  unsigned symbols = 0;
  unsigned table_log = 0;
  const std::size_t header =
      HUF_readStats(weights.data(), weights.size(), rank_stats.data(), &symbols, &table_log, in.data(), in.size());
  if (ZSTD_isError(header)) return TableError(Error::New(ZSTD_getErrorName(header)));
  if (table_log == 0 || table_log > kMaxCodeBits || symbols > 256) return TableError(kErrCodeLength);

  // The canonical table: lowest weights (longest codes) first, symbols in
  // increasing order within a weight, each weight w filling 2^(w-1) slots.
  const std::size_t size = std::size_t{1} << table_log;
  std::array<std::size_t, 16> per_weight{};
  bool too_heavy = false;
  for (unsigned s = 0; s < symbols; ++s) {
    if (weights[s] > table_log) too_heavy = true;
    else ++per_weight[weights[s]];
  }
  std::array<std::size_t, 16> rank_start{};
  std::size_t next = 0;
  for (unsigned w = 1; w <= table_log; ++w) {
    rank_start[w] = next;
    next += per_weight[w] << (w - 1);
    if (next > size) return TableError(kErrIncomplete);
  }
  if (too_heavy) return TableError(kErrCodeLength);
  if (next != size) return TableError(kErrIncomplete);
  std::array<DecodeEntry, std::size_t{1} << kMaxCodeBits> table;
  for (unsigned s = 0; s < symbols; ++s) {
    const unsigned w = weights[s];
    if (w == 0) continue;
    const std::size_t span = std::size_t{1} << (w - 1);
    const DecodeEntry e{static_cast<std::uint8_t>(table_log + 1 - w), static_cast<std::uint8_t>(s)};
    std::fill_n(table.begin() + static_cast<std::ptrdiff_t>(rank_start[w]), span, e);
    rank_start[w] += span;
  }

  const std::string_view stream = in.substr(header);
  if (stream.empty() || stream.back() == 0) return StreamError(kErrEndMark);
  const auto last = static_cast<std::uint8_t>(stream.back());
  std::int64_t pos = static_cast<std::int64_t>(stream.size() - 1) * 8 + (std::bit_width(last) - 1);
  const auto k = static_cast<std::int64_t>(table_log);
  const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
  const auto size_bytes = static_cast<std::int64_t>(stream.size());
  // While 8 bytes lie below pos: a 64-bit window of the bytes [base, base +
  // 8) holding 57 to 64 of the bits below pos, spent a symbol at a time.
  while (pos >= k && size_bytes >= 8) {
    const std::int64_t base = pos >= 64 ? (pos - 57) >> 3 : 0;
    std::uint64_t window;
    std::memcpy(&window, stream.data() + base, 8);
    if constexpr (std::endian::native == std::endian::big) window = __builtin_bswap64(window);
    std::int64_t avail = pos - base * 8;
    if (avail < k) break;
    // A window yields at most 64 symbols: check the output's room once.
    if (n + 64 > kMaxHuffmanOutput) {
      while (avail >= k) {
        const DecodeEntry e = table[(window >> (avail - k)) & mask];
        avail -= e.bits;
        if (n == kMaxHuffmanOutput) return StreamError(kErrTooLong);
        out[n++] = static_cast<char>(e.symbol);
      }
    } else {
      // The window's unread bits top-aligned: the next code is its top k
      // bits.
      std::uint64_t top = avail == 64 ? window : window << (64 - avail);
      const auto drop = static_cast<unsigned>(64 - k);
      while (avail >= k) {
        const DecodeEntry e = table[top >> drop];
        top <<= e.bits;
        avail -= e.bits;
        out[n++] = static_cast<char>(e.symbol);
      }
    }
    pos = base * 8 + avail;
  }
  // The last symbols, whose peek reaches below the stream's first bit.
  while (pos > 0) {
    const DecodeEntry e = table[PeekBits(stream, pos, table_log)];
    pos -= e.bits;
    if (pos < 0) return StreamError(kErrOverrun);
    if (n == kMaxHuffmanOutput) return StreamError(kErrTooLong);
    out[n++] = static_cast<char>(e.symbol);
  }
  written = n;
  return {};
}

}  // namespace quernhold::codec
