// The rules of self-metrics measures, which every Reporter's measures and
// the SelfWriter's input follow. The flush itself is Store::FlushSelfMetrics.
#pragma once

#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/engine.h"

namespace quernhold {

// Whether a self-metrics measure's engine or name is valid: 1 to 64 bytes,
// each a lower-case ASCII letter or "_", or a digit except first.
bool ValidMeasureName(std::string_view name) noexcept;

// The checks of one flush's measures, in order, stopping at the first bad
// one: names, repeated pairs, values above 2^53.
Error CheckMeasures(const std::vector<Measure>& measures);

}  // namespace quernhold
