// The SQL database methods (0x0401 to 0x0404): their handlers go here and are put into
// the table by SQLMethods. Until then the table answers them as methods
// this server does not have.
#include "quernhold/server/methods.h"

namespace quernhold::server::detail {

void SQLMethods(MethodTable&) {}

}  // namespace quernhold::server::detail
