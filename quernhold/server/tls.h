// TLS for remote endpoints: a server configuration built from a
// certificate chain and its key, TLS 1.2 at the least. The handshake of a
// connection runs on its first read or write, that is inside the session and
// under its handshake timer, never in the accept loop.
#pragma once

#include <memory>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::server {

class TLSConfig {
 public:
  // Reads the PEM certificate chain and private key files and checks that
  // they belong together. Failures name the file and OpenSSL's reason.
  static Result<std::shared_ptr<const TLSConfig>> Load(std::string_view cert_file, std::string_view key_file);

  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  struct Impl;
  const Impl& impl() const noexcept { return *impl_; }

 private:
  explicit TLSConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quernhold::server
