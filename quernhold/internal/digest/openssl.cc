#include "quernhold/internal/digest/openssl.h"

#include <openssl/crypto.h>

namespace quernhold::internal::digest {

void InitOpenSSL() noexcept {
  // A failed start leaves OpenSSL to start itself at its first use, with the
  // exit handler: nothing worse than before.
  static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)started;
}

}  // namespace quernhold::internal::digest
