// Hostile label-id encodings: what decodes is 1 to 128 ids, strictly
// ascending from 1, and its encoding decodes to the same ids.
#include <cstdint>
#include <string>
#include <vector>

#include "quernhold/metrics/labels.h"

using namespace quernhold::metrics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ids = decodeLabelIDs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ids) return 0;
  if (ids->empty() || ids->size() > 128 || ids->front() < 1) __builtin_trap();
  for (std::size_t i = 1; i < ids->size(); ++i)
    if ((*ids)[i] <= (*ids)[i - 1]) __builtin_trap();
  std::vector<std::int64_t> copy = *ids;
  auto back = decodeLabelIDs(encodeLabelIDs(copy));
  if (!back || *back != *ids) __builtin_trap();
  return 0;
}
