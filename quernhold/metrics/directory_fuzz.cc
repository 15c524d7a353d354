// Hostile directories. The input's first byte picks the number of clock
// blocks; the rest is the blob, whose checksum the harness fixes for the
// row's series and extent.
#include <cstdint>
#include <string>
#include <vector>

#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/metadata_codec.h"
#include "quernhold/metrics/sealed.h"

using namespace quernhold::metrics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto metadata = std::move(*metadataCodec::newMetadataCodec());
  if (size < 1 + 23) return 0;
  const std::size_t n = 1 + data[0] % 32;
  std::vector<storedBlock> clock(n);
  for (std::size_t i = 0; i < n; ++i) {
    clock[i].head.Start = static_cast<std::int64_t>(i) * 100000;
    clock[i].head.End = clock[i].head.Start + 60000;
    clock[i].head.Count = 1 + static_cast<int>((i * 37) % 240);
  }
  blockGroup key;
  key.seriesID = 5;
  key.start = clock.front().head.Start;
  key.end = clock.back().head.End;
  std::string blob(reinterpret_cast<const char*>(data) + 1, size - 1);
  blob.resize(blob.size() - 4);
  appendLE32(blob, key.checksum(blob));
  const std::int64_t clock_id = blob.size() >= 18 ? static_cast<std::int64_t>(loadLE64(blob.substr(10))) : 1;
  auto g = readDirectory(key.seriesID, key.start, key.end, clock_id, blob, clock, *metadata);
  if (!g) return 0;
  // What reads back writes back to a directory that reads the same.
  auto again = writeDirectory(*g, *metadata);
  if (!again) return 0;
  if (!readDirectory(key.seriesID, key.start, key.end, clock_id, *again, clock, *metadata)) __builtin_trap();
  return 0;
}
