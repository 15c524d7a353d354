// The records and metrics methods on hostile request bodies: the first byte
// of an input picks one of the eleven methods, the rest is its REQUEST body
// (for lines, the text uploaded after a fixed stream name). Each input is
// one local connection that says HELLO, sends the request, reads every
// answer and closes; the handlers must answer or refuse, never fall over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/server/fuzz_serving.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/store.h"

namespace {

using namespace quernhold;
namespace wire = quernhold::server::wire;

constexpr wire::Method kMethods[] = {0x0501, 0x0502, 0x0503, 0x0504, 0x0505, 0x0506,
                                     0x0601, 0x0602, 0x0603, 0x0604, 0x0605};
constexpr wire::Method kLines = 0x0504;
constexpr std::int64_t kNow = 1'700'000'000'000;  // the store's clock, Unix milliseconds

// What the client sends: HELLO, then the request (and for lines the upload).
std::string Frames(wire::Method m, std::string_view body) {
  std::string out, hello;
  wire::Hello{.Protocol = 1, .Client = "fuzz"}.Append(hello);
  wire::AppendFrame(out, {.Kind = wire::Kind::Hello}, hello);
  if (m == kLines) {
    std::string stream;
    wire::RecordsStream{.Stream = "fuzz"}.Append(stream);
    wire::AppendFrame(out, {.Kind = wire::Kind::Request, .Method = m, .Stream = 1}, stream);
    wire::AppendFrame(out, {.Kind = wire::Kind::Data, .Flags = wire::kEnd, .Stream = 1}, body);
  } else {
    wire::AppendFrame(out, {.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = m, .Stream = 1}, body);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A fixed clock, so that seeds with times near it stay in the engines'
  // windows.
  static server::fuzz::Served* served =
      server::fuzz::NewServed("rm", {.Manual = true, .Clock = [] { return Time::UnixMilli(kNow); }});
  const wire::Method m = kMethods[data[0] % std::size(kMethods)];
  server::fuzz::ServeBytes(*served->server,
                           Frames(m, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)));
  return 0;
}
