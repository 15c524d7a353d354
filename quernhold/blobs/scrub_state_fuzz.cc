// Saved SHA-256 states are stored bytes (the scrub's place in blobs.db):
// whatever they hold, they either do not restore, or restore to a hash that
// saves back to the same bytes, has hashed the count they name, and goes on.
// The first eight bytes, when there are more, are also tried as the offset
// the place claims, against a size from the next eight.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "quernhold/blobs/scrub.h"

namespace {
std::int64_t Int64At(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<std::int64_t>(v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quernhold::blobs::detail;
  const std::string_view saved(reinterpret_cast<const char*>(data), size);
  if (auto h = UnmarshalScrubState(saved)) {
    if (MarshalScrubState(*h) != saved) __builtin_trap();
    h->Write(saved);
    if (h->Sum().size() != quernhold::internal::digest::kSize) __builtin_trap();
  }
  if (size >= 16) {
    const std::int64_t offset = Int64At(data), content = Int64At(data + 8);
    const std::optional<std::string> state(std::string(saved.substr(16)));
    if (auto h = ScrubResume(state, offset, content)) {
      if (offset <= 0 || offset > content || h->Size() != static_cast<std::uint64_t>(offset)) __builtin_trap();
    }
  }
  return 0;
}
