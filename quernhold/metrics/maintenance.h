// Maintenance: the pass that expires the due series and seals the ready
// ones into block groups, and the periodic job that runs it.
// Package-private.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::metrics {

namespace detail {
struct State;
// Registers "metrics maintenance" every MaintenanceInterval.
void scheduleMaintenance(const std::shared_ptr<State>& state);
}  // namespace detail

// The stored reason of a suspension: "<phase>: <error>", cut to its first
// 1,024 bytes (less any character cut in two) when longer.
std::string maintenanceFailureReason(std::string_view phase, const Error& err);

}  // namespace quernhold::metrics
