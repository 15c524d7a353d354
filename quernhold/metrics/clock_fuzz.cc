// Hostile clock bodies; the harness fixes the checksum so the block
// records and clock values behind it are reached.
#include <cstdint>
#include <string>

#include <zlib.h>

#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/clock.h"

using namespace quernhold::metrics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  if (body.size() >= 4) {
    body.resize(body.size() - 4);
    appendLE32(body, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                     static_cast<uInt>(body.size()))));
  }
  auto blocks = decodeClockGroup(body);
  if (!blocks) return 0;
  for (const auto& b : *blocks) {
    auto times = decodeClockValues(b);
    if (!times || times->size() != static_cast<std::size_t>(b.head.Count) || times->back() != b.head.End)
      __builtin_trap();
  }
  return 0;
}
