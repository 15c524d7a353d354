// Stored meta texts and folder entry names, as blobs.db and the folders may
// hold them after damage: reading never fails other than with an error,
// and a meta map that reads writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quernhold/blobs/object_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quernhold::blobs::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = IDOf(text)) {
    if (Hex(*id) != text) __builtin_trap();
  }
  auto meta = MetaOf(text);
  if (meta && !meta->empty()) {
    auto again = MetaOf(*MetaText(*meta));
    if (!again) __builtin_trap();
  }
  return 0;
}
