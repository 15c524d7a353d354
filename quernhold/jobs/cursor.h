// The cursor of a Scan over a queue's failed jobs, newest first: the failure
// time in Unix milliseconds and the job id, both in decimal, joined by ".".
// Clients send it back as they got it, so it is read as outside input.
// Package-private.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::jobs::detail {

struct FailedCursor {
  // The empty cursor: the start, before every failed job.
  std::int64_t failed = std::numeric_limits<std::int64_t>::max();
  std::int64_t id = std::numeric_limits<std::int64_t>::max();
};

// The empty text is the start; otherwise two signed 64-bit decimal numbers
// around the first ".". Anything else: "%w: jobs: a cursor of %q"
// (ErrInvalidRequest).
Result<FailedCursor> ParseFailedCursor(std::string_view text);
std::string FailedCursorText(const FailedCursor& c);

}  // namespace quernhold::jobs::detail
