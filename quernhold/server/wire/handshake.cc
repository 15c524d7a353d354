/*
 * Encodes and decodes the HELLO and WELCOME handshake bodies as msgpack maps keyed by small
 * integers. Append writes the fields in key order. Decode resets the object first, then assigns
 * each known key to its field from the Decoder and returns what d.End() reports.
 */
#include "quernhold/server/wire/handshake.h"

#include "quernhold/server/wire/msgpack_reader.h"
#include "quernhold/server/wire/msgpack_writer.h"

namespace quernhold::server::wire {

void Hello::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Uint(1, Protocol);
  m.Str(2, Client);
  optionalStr(m, 3, Token);
  optionalUint(m, 4, MaxBody);
  optionalUint(m, 5, Window);
  // Key 6 is written only when a challenge is set.
  if (Challenge) m.Bin(6, *Challenge);
  m.End();
}

quernhold::Error Hello::Decode(std::string_view body) {
  *this = Hello{};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Protocol = d.Uint(); break;
      case 2: Client = d.Str(); break;
      case 3: Token = d.Str(); break;
      case 4: MaxBody = d.Uint32(); break;
      case 5: Window = d.Uint32(); break;
      case 6: Challenge = std::string(d.Bin()); break;
      // Unknown keys are accepted: this case reads nothing, and the callback still returns true.
      default: break;
    }
    return true;
  });
  return d.End();
}

void Welcome::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Uint(1, Protocol);
  m.Str(2, Server);
  m.Bin(3, Instance);
  m.Str(4, Capability);
  m.Uint(5, MaxBody);
  m.Uint(6, InFlight);
  m.Uint(7, ConnectionCredit);
  m.Uint(8, StreamCredit);
  // Key 9 is written as a bare key, and appendStrs then writes the engine list straight into the
  // map's buffer; Decode reads it back with d.Strs().
  m.Key(9);
  appendStrs(m.Buf(), Engines);
  m.Int(10, Now);
  if (Proof) m.Bin(11, *Proof);
  m.End();
}

quernhold::Error Welcome::Decode(std::string_view body) {
  *this = Welcome{};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Protocol = d.Uint(); break;
      case 2: Server = d.Str(); break;
      case 3: Instance = std::string(d.Bin()); break;
      case 4: Capability = d.Str(); break;
      case 5: MaxBody = d.Uint32(); break;
      case 6: InFlight = d.Uint32(); break;
      case 7: ConnectionCredit = d.Uint32(); break;
      case 8: StreamCredit = d.Uint32(); break;
      case 9: Engines = d.Strs(); break;
      case 10: Now = d.Int(); break;
      case 11: Proof = std::string(d.Bin()); break;
      default: break;
    }
    return true;
  });
  // The field reads return no error themselves, so d.End() is the one place a bad body is
  // reported.
  return d.End();
}

}  // namespace quernhold::server::wire
