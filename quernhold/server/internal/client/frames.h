// Small helpers over frames that the connection and its streams share.
#pragma once

#include <string_view>

#include "quernhold/base/errors.h"
#include "quernhold/server/wire/frame.h"

namespace quernhold::server::internal::client {

// The error a frame carries: for a frame with ERROR, its body decoded as a
// wire Error (fields this reader does not know ignored), or the decoding's
// own error; none for any other frame.
quernhold::Error FrameError(const wire::Header& h, std::string_view body);

}  // namespace quernhold::server::internal::client
