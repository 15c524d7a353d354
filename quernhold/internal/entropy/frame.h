// The checks of a Zstandard frame before a one-shot decoder reads it. That
// decoder bounds its output by the buffer it is given, but not the window a
// frame declares, and it reads frames written one after another as one.
#pragma once

#include <cstdint>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::internal::entropy {

// Nothing when src is exactly one standard Zstandard frame, with nothing
// after it, whose header declares a window of at most max_window bytes (a
// frame of a single segment declares its content's size). Otherwise why
// not: "not exactly one frame", or "a window of %d bytes, past %d".
Error CheckZstdFrame(std::string_view src, std::uint64_t max_window);

}  // namespace quernhold::internal::entropy
