/*
 * Converts millisecond counts to nanoseconds by an overflow-checked multiply by 1,000,000,
 * refusing with ErrInvalidRequest rather than wrapping: 9,223,372,036,854 ms fits, one more
 * overflows.
 */
#include "quernhold/server/durations.h"

#include "quernhold/base/format.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

Result<Duration> FromMillis(std::int64_t ms) {
  std::int64_t ns;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns))
    return Fail(Errorf("%w: a duration of %d milliseconds, past what nanoseconds hold", ErrInvalidRequest, ms));
  return Duration(ns);
}

Result<std::int64_t> UnixMilliToNano(std::int64_t ms) {
  std::int64_t ns;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns))
    return Fail(Errorf("%w: %d milliseconds since 1970, past what nanoseconds hold", ErrInvalidRequest, ms));
  return ns;
}

}  // namespace quernhold::server::detail
