// Fuzzes the segment schema reader behind its version and checksum.
#include <cstdint>

#include "quernhold/records/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quernhold::records;
  Decoder dec(*fuzzing::Coders().unpack);
  const std::string body = fuzzing::Sealed(data, size);
  auto schema = ParseSchema(dec, body);
  if (schema) (void)schema->names();
  return 0;
}
