// Fuzzes the message reader: any body must decode or fail cleanly; a body
// that decodes must, written again, decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/server/wire/msgpack_reader.h"

namespace {

namespace wire = quernhold::server::wire;

// Reads a value by its type with the typed readers, down every container.
void Walk(wire::Decoder& d) {
  switch (d.Type()) {
    case wire::Type::Nil: d.Nil(); break;
    case wire::Type::Bool: d.Bool(); break;
    case wire::Type::Integer: (void)d.KeyText(); break;
    case wire::Type::Float: (void)d.Float(); break;
    case wire::Type::Str: (void)d.StrBytes(); break;
    case wire::Type::Bin: (void)d.Bin(); break;
    case wire::Type::Array: d.Items([&](std::size_t) { return Walk(d), true; }); break;
    case wire::Type::Map: d.Skip(); break;
    default: d.Skip(); break;
  }
}

template <class M>
void RoundTrip(std::string_view body) {
  M m;
  if (wire::SkipUnknown(m.Decode(body))) return;
  std::string again;
  m.Append(again);
  M back;
  if (back.Decode(again)) std::abort();
  std::string third;
  back.Append(third);
  if (third != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  RoundTrip<wire::Hello>(body);
  RoundTrip<wire::Welcome>(body);
  RoundTrip<wire::GoAway>(body);
  RoundTrip<wire::Error>(body);
  {
    wire::Decoder d(body);
    Walk(d);
    (void)d.End();
  }
  {
    wire::Decoder d(body);
    d.Fields([&](std::uint64_t n) {
      if (n % 3 == 0) (void)d.nameMap();
      if (n % 3 == 1) (void)d.Strs();
      return true;
    });
    (void)d.End();
  }
  return 0;
}
