// A TLS server connection over an accepted socket.
#pragma once

#include <memory>

#include "quernhold/base/errors.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/tls.h"

namespace quernhold::server {

// Takes ownership of fd. The handshake runs on the first Read or Write.
Result<std::unique_ptr<Conn>> TLSServerConn(int fd, const TLSConfig& config);

}  // namespace quernhold::server
