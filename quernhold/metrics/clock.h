// Shared clocks, their byte forms: the clock values of one block (the gaps
// between its time stamps, divided by their greatest common divisor, as a
// list, runs or exceptions to a base gap) and the clock body of a group.
// Storing, sharing and loading clocks belongs to the engine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/codec/codec.h"
#include "quernhold/metrics/sealed.h"

namespace quernhold::metrics {

inline constexpr std::size_t kMaxClockBody = 65536;
inline constexpr std::size_t kMaxClockValues = 2432;

// The clock values of one block's samples in time order; empty for one
// sample and for evenly spaced samples.
std::string encodeClockValues(std::span<const codec::Sample> samples);
// The shortest of the three forms of gaps (each a multiple of quantum).
std::string smallestClock(std::span<const std::uint64_t> gaps, std::uint64_t quantum, std::uint64_t base);
// The clock body of a group's blocks (Start, End, Count and clock of each).
std::string encodeClockGroup(const blockGroup& group);
// The blocks of a clock body: clock, Start, End and Count set. Errors wrap
// errMetricsCorrupt.
Result<std::vector<storedBlock>> decodeClockGroup(std::string_view body);
// Checks one decoded block's clock values against its head.
Error checkClockBody(const storedBlock& block);
// The block's Count time stamps.
Result<std::vector<std::int64_t>> decodeClockValues(const storedBlock& block);

}  // namespace quernhold::metrics
