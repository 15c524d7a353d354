// The tokenizer and the finder of checks on arbitrary bytes (test files of
// any project the migrate and schema commands walk).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quernhold/cmd/quernhold/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto tokens = quernhold::cmd::scan::Tokenize(src);
  if (tokens) (void)quernhold::cmd::scan::Calls(*tokens);
  return 0;
}
