// The registry of a store's instruments, shared by the store's state and
// the flush. Package-private.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quernhold/metrics/series.h"

namespace quernhold::metrics {

namespace detail {
struct registry;
std::shared_ptr<registry> newRegistry();
}  // namespace detail

// A series' identity inside the registry: "__name__" 0xFF name and each
// label's name 0xFF value, sorted in byte order and joined with 0xFE. The
// kind plays no part.
std::string seriesKey(std::string_view name, const Labels& labels);

}  // namespace quernhold::metrics
