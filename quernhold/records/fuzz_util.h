// Shared pieces of the package's fuzz targets.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "quernhold/records/format.h"
#include "quernhold/records/zstd.h"

namespace quernhold::records::fuzzing {

// The store's coders, made once per fuzzing process.
inline BlobCoders& Coders() {
  static BlobCoders c = *NewBlobCoders();
  return c;
}

// A stored body with version 1 and a correct checksum around the input, so
// the fuzzer reaches the decoders behind the checks.
inline std::string Sealed(const std::uint8_t* data, std::size_t size) {
  std::string body(1, '\x01');
  body.append(reinterpret_cast<const char*>(data), size);
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(crc >> (8 * i)));
  return body;
}

}  // namespace quernhold::records::fuzzing
