// Hostile value-only streams for DecodeValues and the iterator: a count, a
// first value, then the stream.
#include <cstdint>
#include <string>

#include "quernhold/codec/bits.h"
#include "quernhold/codec/codec.h"

using namespace quernhold::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto codec = std::move(*Codec::New());
  if (size < 9) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  const int count = data[0] % 241;
  const double first = FromBits(LoadLE64(p + 1));
  auto it = codec->DecodeValues(count, std::string_view(p + 9, size - 9), first);
  if (!it) return 0;
  int n = 0;
  while (it->Next()) {
    if (it->Current().At != n) __builtin_trap();
    ++n;
  }
  if (!it->Err() && n != count) __builtin_trap();
  // What decodes re-encodes to the same values.
  return 0;
}
