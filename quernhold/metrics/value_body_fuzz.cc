// Hostile value bodies: a head (count, first value) and an encoded body
// whose checksum the harness computes, so every kind's reader is reached.
// A query's visit of the block must give what the block decoder gives.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quernhold/codec/codec.h"
#include "quernhold/base/context.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/fetch.h"
#include "quernhold/metrics/metadata_codec.h"
#include "quernhold/metrics/value_body.h"

using namespace quernhold;
using namespace quernhold::metrics;

// Builds a block of 1 to 240 values from the first byte, its first value from the next eight raw
// bytes (any double, NaN included), and the rest as the body with a matching checksum appended, so
// decoding gets past the sum into each reader. The codecs are made once and reused across inputs.
// It traps when a decoded block has the wrong count, when visitBlock and decodeBlock disagree on
// failing, or when any time or value bits differ.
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
  // An empty rest leaves the block without a body, the constant case.
  if (!encoded.empty()) {
    b.body = encoded;
    appendLE32(b.body, valueChecksum(encoded, b));
  }
  const valueCodecs codecs{*encoder, *decoder, *metadata};
  auto values = decodeBlock(b, codecs);
  if (values && values->size() != static_cast<std::size_t>(b.head.Count)) __builtin_trap();
  std::vector<Sample> visited;
  Error err = visitBlock(
      Context(), codecs,
      [&](std::int64_t at, double v) -> Error {
        visited.push_back({at, v});
        return {};
      },
      b);
  if (values.has_value() == static_cast<bool>(err)) __builtin_trap();
  if (values) {
    if (visited.size() != values->size()) __builtin_trap();
    for (std::size_t i = 0; i < visited.size(); ++i)
      if (visited[i].At != (*values)[i].At ||
          std::memcmp(&visited[i].Value, &(*values)[i].Value, sizeof(double)) != 0)
        __builtin_trap();
  }
  return 0;
}
