#include "quernhold/codec/huffman.h"

#include <array>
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

const Error kErrCodeLength = Error::New("code lengths over 11 bits");
const Error kErrIncomplete = Error::New("incomplete code table");
const Error kErrEndMark = Error::New("missing end mark");
const Error kErrOverrun = Error::New("bits overrun");
const Error kErrTooLong = Error::New("output over 8192 bytes");

struct DecodeEntry {
  std::uint8_t symbol;
  std::uint8_t bits;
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
  out.clear();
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
  std::array<DecodeEntry, std::size_t{1} << kMaxCodeBits> table;
  std::size_t next = 0;
  const std::size_t size = std::size_t{1} << table_log;
  for (unsigned w = 1; w <= table_log; ++w) {
    for (unsigned s = 0; s < symbols; ++s) {
      if (weights[s] != w) continue;
      const std::size_t span = std::size_t{1} << (w - 1);
      if (next + span > size) return TableError(kErrIncomplete);
      for (std::size_t i = 0; i < span; ++i)
        table[next + i] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(table_log + 1 - w)};
      next += span;
    }
  }
  for (unsigned s = 0; s < symbols; ++s)
    if (weights[s] > table_log) return TableError(kErrCodeLength);
  if (next != size) return TableError(kErrIncomplete);

  const std::string_view stream = in.substr(header);
  if (stream.empty() || stream.back() == 0) return StreamError(kErrEndMark);
  const auto last = static_cast<std::uint8_t>(stream.back());
  std::int64_t pos = static_cast<std::int64_t>(stream.size() - 1) * 8 + (std::bit_width(last) - 1);
  while (pos > 0) {
    const DecodeEntry e = table[PeekBits(stream, pos, table_log)];
    pos -= e.bits;
    if (pos < 0) return StreamError(kErrOverrun);
    if (out.size() == kMaxHuffmanOutput) return StreamError(kErrTooLong);
    out.push_back(static_cast<char>(e.symbol));
  }
  return {};
}

}  // namespace quernhold::codec
