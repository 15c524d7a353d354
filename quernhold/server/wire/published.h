// The SERVE record: the JSON object by which a shared server announces itself
// in its store directory, and the proof by which a client that found the
// server through it makes sure the server it reached has read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::server::wire {

// The sizes of the secret in SERVE, of a HELLO's challenge and of a proof.
inline constexpr std::size_t kSecretSize = 32;
inline constexpr std::size_t kChallengeSize = 16;
inline constexpr std::size_t kProofSize = 32;

struct Published {
  std::int64_t Protocol = 0;           // "protocol": 1
  std::string Server;                  // "server": the server's version text
  std::int64_t PID = 0;                // "pid"
  std::string Instance;                // "instance": 16 bytes, unpadded base64url
  std::string Secret;                  // "secret": 32 bytes, unpadded base64url
  std::vector<std::string> Endpoints;  // "endpoints": "scheme:address"; a client dials the first
  bool Sidecar = false;                // "sidecar": left out when false
  // "dirid": the store directory the server holds, by its identity on disk
  // (DirID); left out when empty, as in the records of servers that do not
  // tell it. No name of the directory (a move, a symbolic link) changes it,
  // and a copy has its own: a client on another directory with this record
  // (copied along) tells by it that the record is not its directory's.
  std::string DirID;

  // The object followed by one line feed, members in the order above.
  std::string JSON() const;

  // Whether proof is the right one for this record's secret over challenge:
  // the secret must decode to 32 bytes, the challenge hold 16 and the proof
  // match in full (compared in constant time). Every fault is false.
  bool Proves(std::string_view challenge, std::string_view proof) const;
};

// Reads a SERVE text: one JSON object, members matched as the system's JSON
// reader matches them (exact name, else regardless of letter case; the last
// one wins; others ignored).
Result<Published> ParsePublished(std::string_view text);

// A directory's identity on disk, as "dirid" holds it: its device and inode
// numbers in decimal, "<dev>:<ino>".
std::string DirID(std::uint64_t dev, std::uint64_t ino);

// The name of the private folder where the server of a store directory puts
// its local socket when the socket's path in the directory's server folder
// would not fit a socket address: "quernhold-" and a tag of key. A server
// that publishes "dirid" names it after the directory's DirID, so that every
// name of the directory shares one folder and a copy gets its own; servers
// that did not named it after the directory's absolute path, by which a
// client still tells whether the socket their records name is its own.
std::string SocketFolderName(std::string_view key);

// HMAC-SHA256 keyed with the secret over the challenge: the 32-byte proof.
std::string Prove(std::string_view secret, std::string_view challenge);

}  // namespace quernhold::server::wire
