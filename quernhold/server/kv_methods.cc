// The key-value methods (0x0101 to 0x0113): their handlers go here and are
// put into the table by KVMethods. Until then the table answers them as
// methods this server does not have.
#include "quernhold/server/methods.h"

namespace quernhold::server::detail {

void KVMethods(MethodTable&) {}

}  // namespace quernhold::server::detail
