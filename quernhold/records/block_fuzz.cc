// Fuzzes the block reader and the record rebuild behind the checksum: the
// first input byte picks one of a few segment schemas sealed at start-up.
#include <cstdint>
#include <vector>

#include "quernhold/records/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quernhold::records;
  static const std::vector<Schema>& schemas = fuzzing::Schemas();
  if (size < 1) return 0;
  Decoder dec(*fuzzing::Coders().unpack);
  const std::string body = fuzzing::Sealed(data + 1, size - 1);
  auto opened = OpenBlock(dec, schemas[data[0] % schemas.size()], body);
  if (!opened) return 0;
  auto all = opened->Records();
  auto some = opened->Records([](std::size_t row) { return row % 2 == 0; });
  if (all.has_value() != some.has_value()) __builtin_trap();
  return 0;
}
