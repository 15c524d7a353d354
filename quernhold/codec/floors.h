// Lower bounds on the sizes the encoder's two entropy stages can reach, so
// that an attempt that cannot change the encoder's choice is skipped
// instead of run. A skipped attempt must leave exactly the bytes a run
// would: every bound here either holds for any output of the stage, or
// follows from what libzstd 1.5.4 (the version the package is built
// against and checks when a codec is made) does with the codec's settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quernhold::codec {

// Reusable memory of one encoder: a set of the payload's 4-byte strings.
class FloorScratch {
 public:
  // Whether the Zstandard frame of payload, made with the codec's settings
  // (level 3, 8 KiB window), may be shorter than limit bytes. False only
  // when it provably is not.
  bool FrameMayBeShorter(std::string_view payload, std::size_t limit);

 private:
  // Empties the set and sizes it for n strings.
  void Reset(std::size_t n);
  // Adds v; false when it was there already.
  bool Insert(std::uint32_t v);

  // A slot holds its set's generation and a value: slots of older
  // generations are empty, so emptying the set costs nothing.
  std::vector<std::uint64_t> slots_;
  std::uint64_t generation_ = 0;  // the current one, in the high 32 bits
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
};

// Whether the single-stream Huffman coding of src, with its tree
// description, may be limit bytes or shorter: false only when provably
// not.
bool HuffmanMayReach(std::string_view src, std::size_t limit);

}  // namespace quernhold::codec
