// The records store's Zstandard coders: one-shot standard frames, shared by
// every thread of a store. A compressor runs at most two compressions at
// once, the decompressor four; frames use a 256 KiB window and no checksum.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace quernhold::records {

// The codec's speed levels this store uses.
enum class ZstdLevel { kDefault, kBetter };

class Compressor {
 public:
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor();
  // A compressor at the level, or "records: zstd encoder: %w".
  static Result<std::unique_ptr<Compressor>> New(ZstdLevel level);

  // Appends one frame of src to out; false (out unchanged) when the codec fails.
  bool Compress(std::string_view src, std::string& out);
  Error Close();

 private:
  Compressor() = default;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<ZSTD_CCtx_s*> free_;
  std::vector<ZSTD_CCtx_s*> all_;
};

class Decompressor {
 public:
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  ~Decompressor();
  // The decompressor, or "records: zstd decoder: %w".
  static Result<std::unique_ptr<Decompressor>> New();

  // Decodes one frame into exactly dst.size() bytes (at most 4 MiB); false
  // on any failure, another decoded length, a window past 256 KiB, or bytes
  // after the frame.
  bool Decompress(std::string_view frame, std::span<char> dst);

 private:
  Decompressor() = default;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<ZSTD_DCtx_s*> free_;
  std::vector<ZSTD_DCtx_s*> all_;
};

// The store's three coders: blobs for sealed text, heads for head rows,
// unpack for every read.
struct BlobCoders {
  std::unique_ptr<Compressor> blobs;
  std::unique_ptr<Compressor> heads;
  std::unique_ptr<Decompressor> unpack;
  // Closes the decompressor, then blobs, then heads: their errors joined.
  Error Close();
};
Result<BlobCoders> NewBlobCoders();

}  // namespace quernhold::records
