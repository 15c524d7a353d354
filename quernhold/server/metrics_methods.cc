// The metrics methods (0x0601 to 0x0605): their handlers go here and are put into
// the table by MetricsMethods. Until then the table answers them as methods
// this server does not have.
#include "quernhold/server/methods.h"

namespace quernhold::server::detail {

void MetricsMethods(MethodTable&) {}

}  // namespace quernhold::server::detail
