// Raw Deflate on several threads (ISA-L's igzip): the input is cut into
// fixed chunks, each compressed on a worker with the 32 KiB before it as its
// dictionary and ended by a sync flush (the last one by the final block), so
// that the chunks' outputs joined in order are one valid Deflate stream. Each chunk's
// CRC-32 is taken on its worker and the entry's is combined from them.
//
// Output does not depend on the number of threads nor on how the input is
// split between Write calls: only on the bytes. Memory is bounded by the
// number of threads (a compressor each, and twice as many chunks in flight).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"

namespace quernhold::backup {

class ParallelDeflate {
 public:
  // Where compressed bytes go, in stream order, always on the caller's thread.
  using Sink = FunctionRef<Error(std::string_view)>;

  // threads 0 means one per hardware thread: the most workers. They start
  // as chunks need them (a stream of one chunk is compressed on the
  // caller's thread, with none) and stop when the object is destroyed.
  explicit ParallelDeflate(unsigned threads = 0);
  ~ParallelDeflate();
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;

  // Starts a new stream, forgetting what the last one held.
  void Begin();
  // Adds bytes; whatever compressed output is ready goes to sink.
  Error Write(std::string_view data, Sink sink);
  // Ends the stream: all the rest of its output goes to sink.
  Error Finish(Sink sink);

  // Of the stream so far: its bytes in, their CRC-32 (as emitted), bytes out.
  std::uint64_t size_in() const noexcept;
  std::uint32_t crc32() const noexcept;
  std::uint64_t size_out() const noexcept;

  // The bytes of input each worker compresses at a time.
  static constexpr std::size_t kChunk = 256u << 10;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quernhold::backup
