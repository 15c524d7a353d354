// The records methods (0x0501 to 0x0506): their handlers go here and are put into
// the table by RecordsMethods. Until then the table answers them as methods
// this server does not have.
#include "quernhold/server/methods.h"

namespace quernhold::server::detail {

void RecordsMethods(MethodTable&) {}

}  // namespace quernhold::server::detail
