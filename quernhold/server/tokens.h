// The tokens file: which tokens remote connections may present, and the
// capability each grants. One entry a line, "admin" or "data", white space,
// then 32 random bytes in unpadded base64url (43 characters); blank lines
// and lines beginning with "#" are skipped. Only SHA-256 digests of the
// tokens are kept, and a presented token is compared with every line in
// constant time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/server/wire/handshake.h"

namespace quernhold::server {

class Tokens {
 public:
  // No token: every remote connection is refused.
  Tokens() = default;

  // The capability the token grants: that of the last line it matches, or
  // none. Every line is looked at, whatever matched before.
  std::optional<wire::Capability> Lookup(std::string_view token) const;
  std::size_t size() const noexcept { return known_.size(); }

 private:
  friend Result<Tokens> ParseTokens(std::string_view text);
  struct Line {
    std::string digest;  // SHA-256 of the token's text
    wire::Capability capability;
  };
  std::vector<Line> known_;
};

// Parses the file's bytes. The first bad line fails the whole parse with
// "server: tokens, line N: ..."; a line longer than 65,535 bytes fails it
// with "token too long".
Result<Tokens> ParseTokens(std::string_view text);

// Reads and parses the tokens file at path. A file that its group or others
// may read or write is refused, naming the file and its mode: tokens are
// secrets.
Result<Tokens> LoadTokens(const std::string& path);

}  // namespace quernhold::server
