// The messages that carry a failure: Error, the failure of one stream (the
// body of every frame with the ERROR flag, and a nested field of some
// answers), and GoAway, the server's last frame on a connection.
#pragma once

#include <string>
#include <string_view>

#include "quernhold/base/errors.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/server/wire/msgpack_writer.h"

namespace quernhold::server::wire {

class Decoder;

// A wire error. Fields: 1 Code (always written), 2 Message (always written,
// made valid UTF-8), 3 What (a name map, written only when not empty).
struct Error {
  wire::Code Code;
  std::string Message;
  NameMap What;  // detail name to text

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  // Reads an Error nested in another message from a decoder positioned on it.
  void decode(Decoder& d);

  // The code, ": " and the message; the code alone when there is no message.
  std::string Text() const;
  // This value as an error: its text is Text(), and As<wire::Error> finds it.
  quernhold::Error ToError() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// The server's last frame (kind GOAWAY, stream 0): 1 Code and 2 Message, both
// always written; the message is made valid UTF-8 like an Error's, so that a
// stray byte in a text never costs the client the reason the connection ends.
struct GoAway {
  wire::Code Code;
  std::string Message;

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  // The Error a client fails with when a GOAWAY answers its HELLO.
  wire::Error AsError() const { return wire::Error{.Code = Code, .Message = Message}; }
};

}  // namespace quernhold::server::wire
