// Hostile value bodies: a head (count, first value) and an encoded body
// whose checksum the harness computes, so every kind's reader is reached.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "quernhold/codec/codec.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/metadata_codec.h"
#include "quernhold/metrics/value_body.h"

using namespace quernhold;
using namespace quernhold::metrics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto encoder = std::move(*codec::Codec::New());
  static auto decoder = std::move(*codec::Codec::New());
  static auto metadata = std::move(*metadataCodec::newMetadataCodec());
  if (size < 9) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  storedBlock b;
  b.head.Count = 1 + data[0] % 240;
  b.head.Start = 0;
  b.head.End = b.head.Count - 1;
  std::uint64_t bits = loadLE64(std::string_view(p + 1, 8));
  std::memcpy(&b.head.First, &bits, 8);
  const std::string encoded(p + 9, size - 9);
  if (!encoded.empty()) {
    b.body = encoded;
    appendLE32(b.body, valueChecksum(encoded, b));
  }
  auto values = decodeBlock(b, valueCodecs{*encoder, *decoder, *metadata});
  if (values && values->size() != static_cast<std::size_t>(b.head.Count)) __builtin_trap();
  return 0;
}
