// Fuzzes the engines' message readers: the first byte picks the message kind,
// the rest is its body. Any body decodes or fails cleanly; one that decodes
// (unknown fields aside) writes bytes that decode equal and write the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quernhold/server/wire/message_kinds.h"
#include "quernhold/server/wire/message_errors.h"

namespace wire = quernhold::server::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  wire::testing::WithKind(data[0] % wire::testing::kMessageKinds, [&]<class M>() {
    M m;
    if (wire::SkipUnknown(m.Decode(body))) return;
    std::string again;
    m.Append(again);
    M back;
    if (back.Decode(again)) std::abort();
    std::string third;
    back.Append(third);
    if (third != again) std::abort();
    M once_more;
    if (once_more.Decode(third) || !(once_more == back)) std::abort();
  });
  return 0;
}
