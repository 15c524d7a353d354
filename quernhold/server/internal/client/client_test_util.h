// Test access to a connection's inner state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quernhold::server::internal::client {

class Conn;

struct ConnTesting {
  // Sets the last stream id given out, so that the next one follows it.
  static void SetNextStreamID(Conn& c, std::uint32_t next);
  // The streams open on the connection.
  static std::size_t OpenStreams(const Conn& c);
};

}  // namespace quernhold::server::internal::client
