// Messages every engine shares (Handle, Empty) and the server's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::server::wire {

class Decoder;

// The answer of every open request: 1 Handle, always written.
struct Handle {
  std::uint64_t Handle = 0;  // what the connection names the opened bucket, queue or database by

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const wire::Handle&, const wire::Handle&) = default;
};

// The message without fields: the single byte 0x80. Any field in it is one
// its reader does not know.
struct Empty {
  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const Empty&, const Empty&) = default;
};

// The server's clock: a request sets it (At), moves it (Advance) or, with
// neither, reads it; the answer carries At.
struct Clock {
  std::int64_t At = 0;                  // 1: ms since the epoch
  std::chrono::milliseconds Advance{};  // 2: never negative on the wire

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const Clock&, const Clock&) = default;
};

}  // namespace quernhold::server::wire
