/*
 * Defines the one shared error value, which callers match by identity with Is.
 */
#include "quernhold/server/reach/reach.h"

namespace quernhold::server::reach {

const Error ErrUnproven = Sentinel(Error::New("client: the endpoint SERVE names cannot prove it read SERVE"));

}  // namespace quernhold::server::reach
