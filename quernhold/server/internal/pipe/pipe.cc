/*
 * Named pipes are refused here: Listen never builds a listener and always fails with
 * ErrNamedPipes.
 */
#include "quernhold/server/internal/pipe/pipe.h"

namespace quernhold::server::internal::pipe {

const Error ErrNamedPipes = Sentinel(Error::New("named pipes are Windows'"));

Result<Listener> Listen(const std::string&) { return Fail(ErrNamedPipes); }

}  // namespace quernhold::server::internal::pipe
