// Hostile metadata fields and the field reader over what they expand to:
// every read the engine makes (uvarints, sizes, scalars, exact values,
// takes) in an order the input chooses.
#include <cstdint>
#include <memory>
#include <string>

#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/exact.h"
#include "quernhold/metrics/metadata_codec.h"

using namespace quernhold::metrics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto metadata = std::move(*metadataCodec::newMetadataCodec());
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto field = metadata->decode(in);
  if (!field) return 0;
  binaryReader r(field->bytes());
  for (int i = 0; i < 64 && !r.err() && r.remaining() > 0; ++i) {
    switch (r.byte() % 5) {
      case 0: (void)r.uvarint(); break;
      case 1: (void)r.size(8200); break;
      case 2: (void)r.scalar(); break;
      case 3: {
        const std::string_view v = readExact(r);
        if (!r.err() && !exactValue(v)) __builtin_trap();  // a canonical value reads alone
        break;
      }
      default: (void)r.take(r.byte()); break;
    }
  }
  (void)r.finish();  // any outcome is fine; only crashes matter
  return 0;
}
