/*
 * Writes and reads the Error and GoAway messages as maps keyed by small field numbers, where
 * Message is always made valid UTF-8 before it is written. Decoding first resets the value, then
 * reads the fields the decoder yields. Decode returns whatever the decoder's End reports, so a
 * malformed body shows up there and not in the fields. Text and ToError turn a decoded Error into
 * an ordinary error value.
 */
#include "quernhold/server/wire/error_message.h"

#include "quernhold/server/wire/msgpack_reader.h"

namespace quernhold::server::wire {

void Error::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Str(1, Code);
  m.Str(2, ToValidUTF8(Message));
  if (!What.empty()) {
    m.Key(3);
    appendNames(m.Buf(), What);
  }
  m.End();
}

void Error::decode(Decoder& d) {
  *this = Error{};
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Code = d.Str(); break;
      case 2: Message = d.Str(); break;
      case 3: What = d.nameMap(); break;
      // Unknown field numbers are skipped rather than refused, and returning true keeps the loop
      // going.
      default: break;
    }
    return true;
  });
}

quernhold::Error Error::Decode(std::string_view body) {
  Decoder d(body);
  decode(d);
  return d.End();
}

std::string Error::Text() const {
  // With Code "x" and no message the text is "x"; with Message "gone" it is "x: gone".
  if (Message.empty()) return Code;
  return Code + ": " + Message;
}

quernhold::Error Error::ToError() const { return quernhold::Error::Typed(*this, Text()); }

void GoAway::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Str(1, Code);
  m.Str(2, ToValidUTF8(Message));
  m.End();
}

quernhold::Error GoAway::Decode(std::string_view body) {
  *this = GoAway{};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Code = d.Str(); break;
      case 2: Message = d.Str(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

}  // namespace quernhold::server::wire
