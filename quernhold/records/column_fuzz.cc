// Fuzzes the column readers: the first byte picks the reader (integers,
// texts, values with record times, field lists), the second the count.
#include <cstdint>
#include <vector>

#include "quernhold/records/fuzz_util.h"
#include "quernhold/records/ints.h"
#include "quernhold/records/texts.h"
#include "quernhold/records/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quernhold::records;
  if (size < 2) return 0;
  Decoder dec(*fuzzing::Coders().unpack);
  // Up to 255 rows, taken from the second byte; the bytes after it are the column.
  const std::size_t n = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  Expansion bound{0, 4 << 20};
  ByteCursor c(bytes, &bound);
  Buffers keep;
  std::vector<std::string_view> texts;
  std::vector<std::int64_t> times(n);
  // Ascending record times, 977000001 ns apart, for the values reader given a time source.
  for (std::size_t i = 0; i < n; ++i) times[i] = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 977'000'001;
  switch (data[0] % 5) {
    case 0: {
      std::vector<std::int64_t> ints;
      ReadInts(dec.state(), c, n, ints);
      break;
    }
    case 1: ReadTexts(dec.state(), c, n, keep, texts); break;
    // Case 2 reads values against record times, case 3 without any.
    case 2: ReadValues(dec.state(), c, n, [&] { return &times; }, keep, texts); break;
    case 3: ReadValues(dec.state(), c, n, nullptr, keep, texts); break;
    default: {
      // Field lists parse all of bytes and return here, skipping the final check.
      auto fields = ParseFields(bytes);
      (void)fields;
      return 0;
    }
  }
  // A text or value read that leaves the cursor finished without error must yield exactly n texts;
  // integer reads are not checked.
  if (c.Finish().ok() && data[0] % 5 != 0 && texts.size() != n) __builtin_trap();
  return 0;
}
