// Restore's copy of one entry into its file: reading (and with it the
// entry's inflating and CRC-32 check), SHA-256 and writing each run on a
// thread of their own, handing buffers along a small ring, so a file is
// restored at the pace of the slowest of the three rather than of their sum.
// Memory is the ring's: kSlots buffers of kBuffer bytes.
#pragma once

#include <cstdint>
#include <string>

#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"

namespace quernhold::backup {

struct PipedCopy {
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kBuffer = 256u << 10;

  Error read_err;          // the reader's failure, other than the end
  Error write_err;         // the file's; when set, read_err and too_long mean nothing
  bool too_long = false;   // the reader held more than the limit (none of the excess is written)
  std::uint64_t written = 0;  // when all went well
  std::string sum;         // SHA-256 of the bytes written, when all went well
};

// Copies in to the descriptor fd (named name in errors) until the reader's
// end, never writing more than limit bytes.
PipedCopy CopyHashed(Reader& in, int fd, std::string_view name, std::uint64_t limit);

}  // namespace quernhold::backup
