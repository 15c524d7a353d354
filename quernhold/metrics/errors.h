// The metrics engine's sentinel errors. Each one's text is its message
// alone and it unwraps to a sentinel of the store core, so a caller testing
// for the core's sentinel matches the engine's as well. Errors of the
// engine wrap one of these first: "%w: detail".
#pragma once

#include "quernhold/base/errors.h"
#include "quernhold/store_errors.h"

namespace quernhold::metrics {

inline const Error errInvalidMetricsRequest = Sentinel(Error::Wrap("invalid metrics request", {ErrInvalidRequest}));
inline const Error errMetricsResourceLimit = Sentinel(Error::Wrap("metrics resource limit", {ErrResourceLimit}));
inline const Error errMetricsClosed = Sentinel(Error::Wrap("metrics store is closed", {ErrStoreClosed}));
inline const Error errSampleExpired = Sentinel(Error::Wrap("sample is expired or sealed", {ErrTooOld}));
inline const Error errSampleAhead = Sentinel(Error::Wrap("sample is ahead of the store's clock", {ErrTooNew}));
inline const Error errMetricsStateChanged = Sentinel(Error::Wrap("metrics state changed", {ErrStateChanged}));
inline const Error errMetricsCorrupt = Sentinel(Error::Wrap("corrupt metrics data", {ErrCorruptData}));
inline const Error errMaintenanceSuspended =
    Sentinel(Error::Wrap("metrics maintenance is suspended for this series", {ErrSuspended}));
inline const Error errNonfiniteAggregateInput =
    Sentinel(Error::Wrap("nonfinite metrics aggregate input", {ErrInvalidRequest}));
inline const Error errInvalidCounterInput = Sentinel(Error::Wrap("invalid counter aggregate input", {ErrInvalidRequest}));

}  // namespace quernhold::metrics
