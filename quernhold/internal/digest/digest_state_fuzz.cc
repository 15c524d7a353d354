// Saved hash states are stored bytes: whatever they hold, Restore either
// refuses them or gives a hash that saves back to the same bytes and goes on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quernhold/internal/digest/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace digest = quernhold::internal::digest;
  const std::string_view saved(reinterpret_cast<const char*>(data), size);
  auto h = digest::SHA256::Restore(saved);
  if (!h) return 0;
  if (h->Save() != saved) std::abort();
  h->Write(saved);
  if (h->Sum().size() != digest::kSize) std::abort();
  return 0;
}
