// The stored form of a quota key's windows: one JSON object whose members
// are [used, reset] pairs of integers. Package-private.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::kv::detail {

struct WindowPair {
  std::int64_t used = 0;
  std::int64_t reset = 0;  // Unix ms; 0 for a window not started
};
using WindowsHeld = std::map<std::string, WindowPair, std::less<>>;

// "%w: a quota's row is not the windows it wrote" (ErrCorruptData) for
// anything but such an object.
Result<WindowsHeld> DecodeWindows(std::string_view bytes);
std::string EncodeWindows(const WindowsHeld& held);

}  // namespace quernhold::kv::detail
