// Frames: the 12-byte header that precedes every body on a connection, the
// rules each frame kind obeys, and the small writers that lay frames out in a
// caller's buffer. The header is little-endian:
//
//   offset 0  Length  u32  body bytes that follow the header
//          4  Kind    u8   the frame kind (1 to 10)
//          5  Flags   u8   END (1), ERROR (2)
//          6  Method  u16  a REQUEST's method; 0 on every other kind
//          8  Stream  u32  the stream; 0 names the connection itself
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::server::wire {

// A frame header that breaks the frame rules, or a body over the agreed size.
inline const quernhold::Error ErrProtocol = quernhold::Error::New("protocol error");

inline constexpr std::size_t kHeaderSize = 12;

enum class Kind : std::uint8_t {
  Hello = 1,
  Welcome = 2,
  Request = 3,
  Response = 4,
  Data = 5,
  Cancel = 6,
  Credit = 7,
  Ping = 8,
  Pong = 9,
  GoAway = 10,
};

// The kind's name ("HELLO", "WELCOME", ...), or "kind %d" outside the table.
std::string String(Kind k);

// END marks the last frame of one side of a stream; ERROR marks a body that
// is an Error message, and is valid only together with END.
using Flags = std::uint8_t;
inline constexpr Flags kEnd = 1;
inline constexpr Flags kError = 2;

// A REQUEST's method: the high byte names the engine (0 the server, 1 kv,
// 2 jobs, 3 blobs, 4 SQL, 5 records, 6 metrics), the low byte the operation.
using Method = std::uint16_t;

struct Header {
  std::uint32_t Length = 0;
  wire::Kind Kind{};
  wire::Flags Flags = 0;
  wire::Method Method = 0;
  std::uint32_t Stream = 0;

  // Applies the kind's rule: none, or an error wrapping ErrProtocol.
  quernhold::Error Check() const;

  friend bool operator==(const Header&, const Header&) = default;
};

// Appends the 12 header bytes.
void AppendHeader(std::string& dst, const Header& h);
// Appends a header whose Length is body's length (the other fields are h's),
// then the body.
void AppendFrame(std::string& dst, const Header& h, std::string_view body);
// For a frame built in place (header appended first, body behind it): writes
// the frame's size less 12 into its first four bytes. frame must start at the
// header and hold at least its four length bytes.
void SetLength(std::string& frame);
// Same, for a frame that starts at offset `at` of a larger buffer.
void SetLength(std::string& buf, std::size_t at);
// Appends a whole CREDIT frame granting n bytes on the stream (16 bytes).
void AppendCredit(std::string& dst, std::uint32_t stream, std::uint32_t n);
// The grant of a CREDIT body that passed Check (exactly 4 bytes); 0 for a
// body shorter than that.
std::uint32_t Granted(std::string_view body);
// Decodes the first 12 bytes into a header without checking it; fewer bytes
// give the zero header (kind 0), which Check refuses.
Header ParseHeader(std::string_view bytes);

}  // namespace quernhold::server::wire
