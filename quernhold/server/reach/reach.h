// The one error value an application needs when it reaches a store's shared
// server: the server at the endpoint SERVE names could not prove that it
// read SERVE (it answered without the proof, or with another one). The
// client fails with this very value; compare by identity (Is).
#pragma once

#include "quernhold/base/errors.h"

namespace quernhold::server::reach {

extern const Error ErrUnproven;

}  // namespace quernhold::server::reach
