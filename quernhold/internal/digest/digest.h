// SHA-256 and HMAC-SHA256, the one way the system hashes: file digests in
// backups, migration histories, the server's proof of a shared secret, and
// the blob engine's scrub, which hashes a file a piece at a time and keeps
// the hash's state between pieces (SHA256::Save / SHA256::Restore).
//
// Sums are raw bytes (32 of them); Hex gives the lower-case hexadecimal text
// that manifests and logs show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::internal::digest {

inline constexpr std::size_t kSize = 32;       // bytes of a SHA-256 sum
inline constexpr std::size_t kBlockSize = 64;  // bytes SHA-256 hashes at a time

// A saved state that cannot be restored: wrapped by Restore's failures.
inline const Error ErrBadState = Sentinel(Error::New("digest: invalid saved SHA-256 state"));

// A streaming SHA-256. Move-only.
class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(SHA256&&) noexcept;
  SHA256& operator=(SHA256&&) noexcept;
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  // Adds data to what is hashed.
  void Write(std::string_view data) noexcept;
  // The sum of everything written so far (kSize bytes); writing may go on.
  std::string Sum() const;
  // Bytes written so far.
  std::uint64_t Size() const noexcept;

  // The state as bytes that Restore takes back, in this build or any later
  // one: a version byte (1), the eight 32-bit chaining words and the count of
  // bytes written as a 64-bit number, all big-endian, then the count modulo
  // 64 bytes written since the last whole block. 41 to 104 bytes.
  std::string Save() const;
  // A hash that goes on from a saved state. Failure: "%w: ..." around
  // ErrBadState, saying what is wrong (length, version, count).
  static Result<SHA256> Restore(std::string_view saved);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The SHA-256 sum of data (kSize bytes).
std::string Sum(std::string_view data);

// Lower-case hexadecimal of a sum (or any bytes).
std::string Hex(std::string_view sum);

// HMAC-SHA256 of message keyed with key (kSize bytes). An empty key is a key
// like any other. Failure: only when the crypto library refuses.
Result<std::string> HMAC(std::string_view key, std::string_view message);

}  // namespace quernhold::internal::digest
