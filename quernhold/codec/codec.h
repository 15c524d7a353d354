// The sample block codec: the samples of one series, 1 to 240 of them with
// strictly increasing times, packed into one self-checking block, and read
// back one sample at a time.
//
// A block is a Head (kept by the caller beside the block) and a body of 8 to
// 8,200 bytes: version, mode byte, times-stream length, the times and value
// streams (Zstandard-compressed together when that pays) and a CRC-32C over
// the head and the body. Values are reproduced bit for bit (NaN payloads,
// -0 and infinities included). A value-only form (EncodeValues,
// DecodeValues) carries the mode byte and the value stream alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::codec {

// Every refusal of a block, stream or head by the decoder wraps this.
inline const Error ErrInvalidPayload = Sentinel(Error::New("invalid metric payload"));

// The most samples one block holds.
inline constexpr int kMaxSamples = 240;

struct Sample {
  std::int64_t At = 0;  // milliseconds since the Unix epoch
  double Value = 0;
};

// The summary of one block, kept by the caller; the checksum covers its
// 26-byte form.
struct Head {
  std::int64_t Start = 0;  // the first sample's time
  std::int64_t End = 0;    // the last sample's time
  int Count = 0;           // 1 to 240
  double First = 0;        // the first sample's value

  // The 26 bytes the checksum covers: Start, End, Count (16 bits), First's
  // bits, all little-endian.
  void AppendBytes(std::string& out) const;
  // The same 26 bytes, without a string (checksums chained over them).
  std::array<unsigned char, 26> Bytes() const;
};

struct Encoded {
  Head head;
  std::string body;
};

class IteratorState;
class CodecCore;

// What a value-only decode into a caller's array read: the first Ready
// values are good, and Fault, when set, is what stopped the stream at value
// Ready (or its end check, on the last value): what an iterator over the
// same stream hands out and then reports in Err.
struct ValuesRead {
  int Ready = 0;
  Error Fault;
};

// The decoding cursor of one block. The block is decoded when the
// iterator is made; the iterator owns the samples and shares nothing with
// the codec or the caller's body. A fault met while decoding stops it at the
// sample where it was met. One thread at a time.
class Iterator {
 public:
  Iterator(Iterator&&) noexcept;
  Iterator& operator=(Iterator&&) noexcept;
  ~Iterator();

  // Advances to the next sample; false at the end or after an error.
  bool Next() {
    if (next_ < ready_) [[likely]] {
      current_ = samples_ + next_++;
      return true;
    }
    Stop();
    return false;
  }
  // The samples not stepped over yet, all at once, with the iterator moved
  // past them: a caller that takes a block whole skips the step per
  // sample. Err then says whether a fault ended them.
  std::span<const Sample> Rest() {
    const std::span<const Sample> rest(samples_ + next_, static_cast<std::size_t>(ready_ - next_));
    next_ = ready_;
    Stop();
    return rest;
  }
  // The error that stopped the iterator, or none.
  const Error& Err() const;
  // The current sample, by value: a caller's loads of it then cannot alias
  // the cursor, which stays in registers through the caller's loop.
  Sample Current() const { return *current_; }

 private:
  friend class CodecCore;
  explicit Iterator(std::unique_ptr<IteratorState> state);
  // Past the decoded samples: records the fault met there, if any.
  void Stop();

  std::unique_ptr<IteratorState> state_;
  // The block is decoded whole: samples_[0, ready_) are good.
  const Sample* samples_ = nullptr;
  const Sample* current_ = nullptr;
  int next_ = 0;
  int ready_ = 0;
};

// Any thread may call a Codec. Its Zstandard and Huffman contexts come from a
// small pool, so concurrent calls do not wait on one another.
class Codec {
 public:
  // "create metric encoder: %w" or "create metric decoder: %w".
  static Result<std::unique_ptr<Codec>> New();
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Marks the codec closed and frees its contexts; a second call does
  // nothing. Iterators stay valid.
  Error Close();

  // The head and body of a block of 1 to 240 samples with strictly
  // increasing times.
  Result<Encoded> Encode(std::span<const Sample> samples);
  // An iterator before the first sample of a block; the body is borrowed
  // for the call only.
  Result<Iterator> Decode(const Head& head, std::string_view body);

  // The mode byte and value stream of the block (0, values[0]), (1,
  // values[1]), ...; the first value is not stored: the caller keeps it.
  Result<std::string> EncodeValues(std::span<const double> values);
  // An iterator over count samples with times 0 to count - 1.
  Result<Iterator> DecodeValues(int count, std::string_view stream, double first);
  // The same values straight into out (room for count), without an
  // iterator or times: for callers that take a block's values whole. The
  // stream's framing fails as DecodeValues does.
  Result<ValuesRead> DecodeValuesInto(int count, std::string_view stream, double first, std::span<double> out);

 private:
  Codec();
  std::unique_ptr<CodecCore> core_;
};

}  // namespace quernhold::codec
