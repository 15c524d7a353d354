// The job queue methods (0x0201 to 0x020c): their handlers go here and are put into
// the table by JobsMethods. Until then the table answers them as methods
// this server does not have.
#include "quernhold/server/methods.h"

namespace quernhold::server::detail {

void JobsMethods(MethodTable&) {}

}  // namespace quernhold::server::detail
