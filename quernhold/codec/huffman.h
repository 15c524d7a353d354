// Huffman coding of a byte string: a tree description followed by one
// single-stream Huffman-coded stream, as Zstandard's literals use them.
// libzstd builds the table and writes the stream; the reader is our own,
// since the block format does not store the decoded length: it decodes
// until the stream's bits run out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::codec {

// Scratch memory of one encoder: libzstd's workspace and code table. Every
// call builds its table afresh; nothing of an earlier call is reused.
class HuffmanScratch {
 public:
  HuffmanScratch();
  ~HuffmanScratch();
  HuffmanScratch(const HuffmanScratch&) = delete;
  HuffmanScratch& operator=(const HuffmanScratch&) = delete;

  // Appends the description and stream of src to out and returns true, or
  // returns false (out unchanged) when Huffman coding would not shrink it,
  // when src is one repeated byte, or on any failure of the coder.
  bool Encode(std::string_view src, std::string& out);

 private:
  struct Memory;
  std::unique_ptr<Memory> memory_;
};

// The longest output the reader produces.
inline constexpr std::size_t kMaxHuffmanOutput = 8192;

// Decodes a description and stream into out (replacing it). Failures wrap
// ErrInvalidPayload: "%w: huffman table: %w" or "%w: huffman stream: %w".
Error DecodeHuffman(std::string_view in, std::string& out);
// The same into out, which has room for kMaxHuffmanOutput bytes; n is the
// count written.
Error DecodeHuffman(std::string_view in, char* out, std::size_t& n);

}  // namespace quernhold::codec
