// Stored quota rows: any bytes decode to windows or to the corrupt-data
// error, and what decodes encodes and decodes to the same windows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quernhold/kv/quota_row.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quernhold::kv::detail;
  auto held = DecodeWindows(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!held) return 0;
  auto again = DecodeWindows(EncodeWindows(*held));
  if (!again) std::abort();
  for (const auto& [name, p] : *held) {
    auto it = again->find(name);
    if (it == again->end() || it->second.used != p.used || it->second.reset != p.reset) std::abort();
  }
  return 0;
}
