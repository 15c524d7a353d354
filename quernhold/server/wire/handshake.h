// The messages that open a connection: the client's HELLO and the server's
// WELCOME, with the texts they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::server::wire {

// One lower-case word that names the kind of a failure ("protocol",
// "unauthenticated", "limit", "unavailable", ...); the server defines the set.
using Code = std::string;

// What a connection may do: "admin" or "data".
using Capability = std::string;
inline constexpr std::string_view kCapabilityAdmin = "admin";
inline constexpr std::string_view kCapabilityData = "data";

// The protocol version this package speaks.
inline constexpr std::uint64_t kProtocol = 1;

// The client's first frame (kind HELLO, stream 0).
struct Hello {
  std::uint64_t Protocol = 0;  // 1: field 1, always written
  std::string Client;          // the client's name: field 2, always written
  std::string Token;           // a remote client's token: field 3
  std::uint32_t MaxBody = 0;   // the largest body wanted; 0 leaves it to the server: field 4
  std::uint32_t Window = 0;    // a download stream's window; 0 the server's default: field 5
  // 16 random bytes asking the server to prove it read SERVE: field 6,
  // written whenever present (an empty one as an empty bin).
  std::optional<std::string> Challenge;

  void Append(std::string& dst) const;
  // Replaces this value with the body's; fields this reader does not know
  // give an UnknownFieldsError (apply SkipUnknown to tolerate newer peers).
  quernhold::Error Decode(std::string_view body);
};

// The server's answer to an accepted HELLO (kind WELCOME, stream 0). Every
// field but Proof is always written.
struct Welcome {
  std::uint64_t Protocol = 0;             // 1
  std::string Server;                     // 2: the server's version text
  std::string Instance;                   // 3: 16 bytes naming this run of the server
  wire::Capability Capability;            // 4
  std::uint32_t MaxBody = 0;              // 5: the largest body either side may send
  std::uint32_t InFlight = 0;             // 6: requests in flight at once
  std::uint32_t ConnectionCredit = 0;     // 7: the connection's credit window in bytes
  std::uint32_t StreamCredit = 0;         // 8: each stream's upload window in bytes
  std::vector<std::string> Engines;       // 9: "kv", "jobs", "blobs", "sql", "records", "metrics"
  std::int64_t Now = 0;                   // 10: the server's clock, Unix milliseconds
  std::optional<std::string> Proof;       // 11: Prove(secret, challenge), when asked and local

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
};

}  // namespace quernhold::server::wire
