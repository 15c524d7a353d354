// The server's frame intake on hostile bytes: every input is what one client
// sends on a fresh local connection (then it closes its side); the server
// reads it through a real socket pair, answers what it answers, and must end
// the session cleanly, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quernhold/server/fuzz_serving.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quernhold::server::fuzz::Served* served = quernhold::server::fuzz::NewServed("intake");
  quernhold::server::fuzz::ServeBytes(*served->server,
                                      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
