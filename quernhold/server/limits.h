// The server's fixed limits: the same for every server, changed by no
// option (tests shorten the times through the server's state).
#pragma once

#include <chrono>
#include <cstdint>

#include "quernhold/base/clock.h"

namespace quernhold::server::detail {

using namespace std::chrono_literals;

struct Limits {
  // The largest body read before the handshake agrees one, and the upper
  // bound of the agreed one.
  std::uint32_t maxBody = 1'114'112;
  // Streams open at once on one connection; the capacity of its call queue.
  std::uint32_t inFlight = 256;
  // A connection's receive window for REQUEST and DATA bodies.
  std::uint32_t connectionCredit = 8'388'608;
  // The upload window of one stream.
  std::uint32_t streamCredit = 2'097'152;
  // The bound of a connection's frame writer queue.
  std::int64_t queuedAnswers = 4'194'304;
  // Sessions over local connections at once.
  std::int64_t localSessions = 64;
  // Authenticated sessions over remote connections at once.
  std::int64_t remoteSessions = 1024;
  // Connections of each kind in their handshake at once: they hold no
  // session's slot until their HELLO proves them, so peers that have not
  // proven who they are cannot crowd out the ones that have. At the bound a
  // new connection takes the place of the oldest one still in its
  // handshake, so a client that says HELLO promptly is always heard.
  std::int64_t remoteHandshakes = 256;
  std::int64_t localHandshakes = 64;
  // Refused connections being answered at once; past it a refused
  // connection is closed without a word.
  std::int64_t refusals = 32;
  // Handles of one kind (kv buckets, job queues, claimed jobs, blob
  // buckets, SQL databases) one connection holds at once: each costs memory
  // no budget counts, so an open past it is refused.
  std::int64_t handles = 1024;
  // Descriptors the server keeps free of its process's limit for the
  // engines and local clients: past it, a remote connection's request that
  // would open one is answered "limit", and a new remote connection is
  // refused; a local one's, and an engine's opening, only past the last
  // quarter of it.
  std::int64_t descriptorReserve = 512;
  // Time for a HELLO to arrive, and for a refused connection's first frame.
  Duration handshake = 5s;
  // Silence from a client before a PING; guard time of a connection's last
  // frames.
  Duration silence = 60s;
  // How long a connection that was told its last frame is read and dropped.
  Duration linger = 1s;
  // Deadline of a data connection's SQL statement.
  Duration statement = 30s;
};

inline constexpr Limits kLimits{};

}  // namespace quernhold::server::detail
