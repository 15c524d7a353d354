// The FSE entropy stage of Zstandard used on its own: a normalized-count
// header followed by the two-state FSE bit stream, with no frame and no
// length. Integer columns of the records format store such streams, so the
// encoder and the decoder must keep reading each other's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quernhold::internal::entropy {

// Reusable work space of one encoding or decoding thread.
class FseScratch {
 public:
  FseScratch();

  // Compresses the byte symbols with the largest table log 11 and appends
  // the stream to out. False (out unchanged) when the stage refuses: fewer
  // than two symbols, one repeated symbol, input it finds incompressible,
  // or any failure of the library.
  bool Compress(std::span<const std::uint8_t> symbols, std::string& out);

  // Decodes a stream into exactly dst.size() symbols. False when the stream
  // fails, holds more symbols than dst, or fewer.
  bool Decompress(std::string_view stream, std::span<std::uint8_t> dst);

 private:
  std::vector<unsigned> ctable_;
  std::vector<unsigned> work_;
};

}  // namespace quernhold::internal::entropy
