// Durations that arrive in milliseconds become nanoseconds here, and only
// here: one checked conversion that refuses what int64 nanoseconds cannot
// hold, for every handler.
#pragma once

#include <chrono>
#include <cstdint>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"

namespace quernhold::server::detail {

// ms as a Duration; ErrInvalidRequest "a duration of %d milliseconds, past
// what nanoseconds hold" when ms * 1,000,000 does not fit.
Result<Duration> FromMillis(std::int64_t ms);
inline Result<Duration> FromMillis(std::chrono::milliseconds ms) { return FromMillis(ms.count()); }

// Unix milliseconds as nanoseconds since 1970; ErrInvalidRequest when they
// do not fit.
Result<std::int64_t> UnixMilliToNano(std::int64_t ms);

}  // namespace quernhold::server::detail
