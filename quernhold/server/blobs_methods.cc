// The blob methods (0x0301 to 0x030a): their handlers go here and are put into
// the table by BlobsMethods. Until then the table answers them as methods
// this server does not have.
#include "quernhold/server/methods.h"

namespace quernhold::server::detail {

void BlobsMethods(MethodTable&) {}

}  // namespace quernhold::server::detail
