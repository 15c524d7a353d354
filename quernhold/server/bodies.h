// Frame bodies: the bodies of incoming REQUEST and DATA frames come from two
// process-wide pools of buffers, of 4 KiB and 64 KiB, and go back to them
// when the request is done with them, so that a busy server reuses buffers
// instead of allocating one per frame. Larger bodies are allocated for the
// one frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quernhold::server::detail {

inline constexpr std::size_t kSmallBody = 4096;
inline constexpr std::size_t kLargeBody = 65536;

// A body buffer and the pool it belongs to. The frame reader reads the body
// into buf (reusing its storage), and data views the bytes read.
struct Body {
  enum class Pool : std::uint8_t { None, Small, Large };
  std::string buf;
  std::string_view data;
  Pool pool = Pool::None;

  Body() = default;
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;
};

// A buffer for a body of n bytes: from the 4 KiB pool up to 4,096 bytes,
// from the 64 KiB pool up to 65,536, else one of no pool.
Body TakeBody(std::uint32_t n);
// Gives a pooled buffer back to its pool (which may keep only so many); any
// other is dropped.
void GiveBody(Body&& body);

// Buffers the pools hold now (tests).
std::size_t PooledBodies(Body::Pool pool);

}  // namespace quernhold::server::detail
