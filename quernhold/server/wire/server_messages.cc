/*
 * Encodes the shared Handle and Empty messages and the Clock message as maps of numbered keys
 * through Map, and decodes them through Decoder::Fields. Each Decode of a message with fields
 * resets the struct first, so a key missing from the body leaves its default. Keys that no case
 * names are passed over, and the callback still returns true.
 */
#include "quernhold/server/wire/server_messages.h"

#include "quernhold/server/wire/message_codec.h"

namespace quernhold::server::wire {

void Handle::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Uint(1, Handle);
  m.End();
}

quernhold::Error Handle::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    if (n == 1) Handle = d.Uint();
    return true;
  });
  return d.End();
}

void Empty::Append(std::string& dst) const { BeginMap(dst).End(); }

quernhold::Error Empty::Decode(std::string_view body) {
  Decoder d(body);
  d.Fields([](std::uint64_t) { return true; });
  return d.End();
}

void Clock::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalInt(m, 1, At);
  internal::Duration(m, 2, Advance.count());
  m.End();
}

quernhold::Error Clock::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: At = d.Int(); break;
      case 2: Advance = d.Duration(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

}  // namespace quernhold::server::wire
