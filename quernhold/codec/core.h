// The codec's shared machinery: its pools of Zstandard and Huffman contexts
// and the state of one iterator.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "quernhold/base/errors.h"
#include "quernhold/codec/codec.h"
#include "quernhold/codec/huffman.h"

namespace quernhold::codec {

inline constexpr std::size_t kMaxPayload = 8192;
inline constexpr std::size_t kMinBody = 8;
inline constexpr std::size_t kMaxBody = 8200;
inline constexpr std::size_t kCompressFrom = 48;

inline constexpr std::uint8_t kCompressedBit = 1 << 5;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, FreeCCtx>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

// What one encoding call works with.
struct EncodeContext {
  CCtxPtr zstd;
  HuffmanScratch huffman;
};

// The state of one iterator; see Iterator.
class IteratorState {
 public:
  int count = 0;
  int index = 0;  // of the next sample
  Head head;
  int time_mode = 0;
  int value_mode = 0;
  std::string times;
  std::size_t times_pos = 0;
  std::string values;
  std::size_t values_pos = 0;
  std::int64_t time = 0;
  std::uint64_t delta = 0;
  std::uint64_t bits = 0;  // the current value's bits
  // Modes 2 and 4.
  int packing = 0;
  int scale = 0;
  std::int64_t integer = 0;
  std::uint64_t word = 0;
  int word_items = 0;
  int word_width = 0;
  bool word_run = false;
  // Mode 3: the bit reader (position in bits) and the window.
  std::size_t bit_pos = 0;
  int leading = 0;
  int trailing = 0;
  bool window = false;
  Sample current;
  Error err;

  Error Prepare();
  bool Next();

 private:
  Error NextTime();
  Error NextValue();
  Error NextInteger(std::uint64_t& zz);
  Error Finish();
  bool ReadBits(int n, std::uint64_t& out);
};

class CodecCore {
 public:
  CodecCore() = default;

  // A context from the pool or a new one; "metric codec is closed" once
  // closed.
  Result<std::unique_ptr<EncodeContext>> TakeEncoder();
  void GiveEncoder(std::unique_ptr<EncodeContext> c);
  Result<DCtxPtr> TakeDecoder();
  void GiveDecoder(DCtxPtr d);
  Error Close();

  Result<Encoded> Encode(std::span<const Sample> samples);
  Result<std::string> EncodeValues(std::span<const double> values);
  // The stream-decoding step shared by Decode and DecodeValues: payload to
  // iterator.
  Result<Iterator> DecodeStream(const Head& head, int time_mode, int value_mode, bool compressed,
                                std::size_t times_len, std::string_view payload);

  static Result<CCtxPtr> NewCCtx();
  static Result<DCtxPtr> NewDCtx();

 private:
  static constexpr std::size_t kIdleMax = 8;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<EncodeContext>> encoders_;
  std::vector<DCtxPtr> decoders_;
};

// "metric codec is closed": wraps nothing.
extern const Error kErrCodecClosed;

// The chosen streams of a block: modes and bytes.
struct Streams {
  int time_mode = 0;
  int value_mode = 0;
  std::string times;
  std::string values;
};

// Chooses the times stream of samples (time mode and bytes).
void EncodeTimes(std::span<const Sample> samples, Streams& s);
// Chooses the value stream of samples.
void EncodeValueStream(std::span<const Sample> samples, HuffmanScratch& huffman, Streams& s);
// The raw value stream (mode 0) of samples.
std::string RawValues(std::span<const Sample> samples);

}  // namespace quernhold::codec
