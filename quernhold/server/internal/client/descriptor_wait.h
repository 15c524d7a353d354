// Waiting on a descriptor under a context, and dialling a socket with it: the
// pieces the plain and the TLS streams share.
#pragma once

#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"

namespace quernhold::server::internal::client {

// Waits until fd is ready for the poll events, or ctx ends (its error).
quernhold::Error WaitDescriptor(const Context& ctx, int fd, short events);

// A connected socket of the "tcp" or "unix" network, close-on-exec and
// non-blocking, with TCP_NODELAY on TCP.
Result<int> DialDescriptor(const Context& ctx, std::string_view network, std::string_view address);

}  // namespace quernhold::server::internal::client
