#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/digest/openssl.h"

namespace quernhold::internal::digest {

Result<std::string> HMAC(std::string_view key, std::string_view message) {
  if (key.size() > INT_MAX) return Fail(Error::New("digest: HMAC-SHA256 key too long"));
  InitOpenSSL();
  std::string out(kSize, '\0');
  unsigned int n = 0;
  // OpenSSL takes a null key as "no key" and fails; an empty key is a key
  // like any other, so hand it a valid pointer whatever the view holds.
  static constexpr char kNone = 0;
  const char* k = key.empty() ? &kNone : key.data();
  const char* m = message.empty() ? &kNone : message.data();
  const unsigned char* ok = ::HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(m),
                                   message.size(), reinterpret_cast<unsigned char*>(out.data()), &n);
  if (ok == nullptr || n != kSize) return Fail(Error::New("digest: HMAC-SHA256 failed"));
  return out;
}

}  // namespace quernhold::internal::digest
