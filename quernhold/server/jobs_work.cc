// Remote job work (0x0209): the engine's work loop runs in the server and
// offers each job to the client on one stream; the client's outcomes come
// back as DATA on the same stream.
#include "quernhold/server/call.h"
#include "quernhold/server/jobs_settle.h"
#include "quernhold/server/methods.h"

namespace quernhold::server::detail {

Error JobsWork(Call& call) { return NotBuilt(call); }

}  // namespace quernhold::server::detail
