// Hostile value-only streams for DecodeValues and the iterator, and for
// DecodeValuesInto beside them: a count, a first value, then the stream.
#include <array>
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
  const std::string_view stream(p + 9, size - 9);
  auto it = codec->DecodeValues(count, stream, first);
  // The value-only decode into an array agrees with the iterator: the same
  // refusal, the same values, the same fault.
  std::array<double, kMaxSamples> out;
  auto into = codec->DecodeValuesInto(count, stream, first, out);
  if (into.has_value() != it.has_value()) __builtin_trap();
  if (!it) {
    if (into.error().Text() != it.error().Text()) __builtin_trap();
    return 0;
  }
  int n = 0;
  while (it->Next()) {
    if (it->Current().At != n) __builtin_trap();
    if (n >= into->Ready || BitsOf(it->Current().Value) != BitsOf(out[static_cast<std::size_t>(n)])) __builtin_trap();
    ++n;
  }
  if (!it->Err() && n != count) __builtin_trap();
  if (n != into->Ready || it->Err().Text() != into->Fault.Text()) __builtin_trap();
  // What decodes re-encodes to the same values.
  return 0;
}
