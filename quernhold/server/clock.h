// The settable clock of a private test server: the store reads its Now, and
// the server's clock method sets or advances it. It only moves forward, and
// holds what signed 64-bit nanoseconds since 1970 hold (the years 1677 to
// 2262). Lock-free; shared by copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"

namespace quernhold::server {

class Clock {
 public:
  // A clock reading t (1970-01-01T00:00:00Z when t is outside the range).
  explicit Clock(Time t = Time::UnixNano(0));

  Time Now() const noexcept;
  // The store's clock function over this clock.
  quernhold::Clock AsClock() const;

  // Makes t the clock's time unless t lies before it: then it fails with
  // ErrInvalidRequest, "server: a clock moves forward, and <t> is before
  // <now>". A t past what nanoseconds hold is refused too.
  Error Move(Time t);

 private:
  std::shared_ptr<std::atomic<std::int64_t>> unix_nano_;
};

}  // namespace quernhold::server
