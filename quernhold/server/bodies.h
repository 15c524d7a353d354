// Frame bodies: the bodies of incoming REQUEST and DATA frames come from
// process-wide pools of buffers, of 4 KiB, 64 KiB and the largest body a
// server agrees, and go back to them when the request is done with them, so
// that a busy server reuses buffers instead of allocating one per frame
// (an upload in large pieces would otherwise map and unmap each body). The
// pool of the largest bodies holds few buffers; a body it cannot serve grows
// as its bytes arrive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/server/limits.h"

namespace quernhold::server::detail {

inline constexpr std::size_t kSmallBody = 4096;
inline constexpr std::size_t kLargeBody = 65536;
inline constexpr std::size_t kHugeBody = kLimits.maxBody;
// The buffers of kHugeBody the process keeps at most (some 8.5 MiB).
inline constexpr std::size_t kHugeKeep = 8;

// A body buffer and the pool it belongs to. The frame reader reads the body
// into buf (reusing its storage), and data views the bytes read.
struct Body {
  enum class Pool : std::uint8_t { None, Small, Large, Huge };
  std::string buf;
  std::string_view data;
  Pool pool = Pool::None;

  Body() = default;
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;
};

// A buffer for a body of n bytes: from the 4 KiB pool up to 4,096 bytes,
// from the 64 KiB pool up to 65,536, from the pool of kHugeBody up to that
// (an empty buffer when the pool has none), else one of no pool.
Body TakeBody(std::uint32_t n);
// Gives a pooled buffer back to its pool (which may keep only so many); any
// other is dropped.
void GiveBody(Body&& body);

// Buffers the pools hold now (tests).
std::size_t PooledBodies(Body::Pool pool);

}  // namespace quernhold::server::detail
