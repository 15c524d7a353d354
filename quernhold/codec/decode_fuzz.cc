// Hostile blocks for Decode and the iterator. The input is a head (count,
// start, span, first value) and a body whose checksum the harness fixes, so
// the fuzzer reaches the stream decoders behind it.
#include <cstdint>
#include <cstring>
#include <string>

#include "quernhold/codec/bits.h"
#include "quernhold/codec/checksum.h"
#include "quernhold/codec/codec.h"

using namespace quernhold::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto codec = std::move(*Codec::New());
  if (size < 1 + 8 + 8 + 8 + 4) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  Head head;
  head.Count = data[0] % 241;
  head.Start = static_cast<std::int64_t>(LoadLE64(p + 1));
  head.End = static_cast<std::int64_t>(static_cast<std::uint64_t>(head.Start) + LoadLE64(p + 9));
  head.First = FromBits(LoadLE64(p + 17));
  std::string body(p + 25, size - 25);
  std::string hb;
  head.AppendBytes(hb);
  body.resize(body.size() - 4);
  AppendLE32(body, Crc32c(Crc32c(0, hb), body));
  auto it = codec->Decode(head, body);
  if (!it) return 0;
  int n = 0;
  std::int64_t last = 0;
  while (it->Next()) {
    if (n > 0 && it->Current().At <= last) __builtin_trap();
    last = it->Current().At;
    ++n;
  }
  if (!it->Err() && (n != head.Count || last != head.End)) __builtin_trap();
  return 0;
}
