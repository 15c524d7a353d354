// The codec's shared machinery: its pools of Zstandard and Huffman contexts
// and the state of one iterator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "quernhold/base/errors.h"
#include "quernhold/codec/codec.h"
#include "quernhold/codec/floors.h"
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
  FloorScratch floors;
};

// The state of one iterator; see Iterator. The block is decoded whole when
// the iterator is made: the samples up to the first fault are kept, and the
// fault is reported when the iteration reaches it.
class IteratorState {
 public:
  IteratorState() {}
  // Each thread keeps one freed state for its next iterator: a block's
  // state is 4 KiB, past the allocator's small-size caches.
  static void* operator new(std::size_t size);
  static void operator delete(void* p);

  // Decodes the streams of a block (both borrowed for the call). Faults of
  // the block's framing fail here; faults met while reading samples are kept
  // for Next.
  Error Decode(const Head& head, int time_mode, int value_mode, std::string_view times,
               std::string_view values);
  // Records the fault at sample `ready`, if any.
  void Stop();
  const Sample* samples() const { return std::launder(reinterpret_cast<const Sample*>(storage_)); }

  int count = 0;
  int ready = 0;  // samples decoded before the fault in pending
  Error pending;  // the fault met at sample `ready`, if ready < count
  Error err;
  static const Sample kNone;  // the current sample before the first

 private:
  Sample* out() { return std::launder(reinterpret_cast<Sample*>(storage_)); }
  // Room for the samples, left uninitialized: only decoded ones are read.
  alignas(Sample) std::byte storage_[sizeof(Sample) * kMaxSamples];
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
  // A value-only stream's payload into out (room for head.Count values).
  Result<ValuesRead> DecodeValuePayload(const Head& head, int value_mode, bool compressed, std::string_view payload,
                                        double* out);

  static Result<CCtxPtr> NewCCtx();
  // The payload's plain bytes (decompressed when compressed), at least
  // times_len of them; a view valid until the thread's next call.
  Result<std::string_view> PlainPayload(bool compressed, std::size_t times_len, std::string_view payload);
  static Result<DCtxPtr> NewDCtx();

 private:
  static constexpr std::size_t kIdleMax = 8;
  std::mutex mu_;
  std::atomic<bool> closed_ = false;  // written under mu_
  std::vector<std::unique_ptr<EncodeContext>> encoders_;
  std::vector<DCtxPtr> decoders_;
};

// The values of a value-only stream (its framing checked here) into out,
// which has room for head.Count values.
Result<ValuesRead> DecodeValueStream(const Head& head, int value_mode, std::string_view values, double* out);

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
