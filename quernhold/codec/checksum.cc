#include "quernhold/codec/checksum.h"

#include <cstddef>
#include <cstring>

#include <isa-l/crc.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quernhold::codec {
namespace {

#if defined(__x86_64__)
// Blocks are a few hundred bytes: the processor's CRC-32C instruction, one
// 8-byte step at a time, beats a library's set-up for long buffers.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cInstruction(std::uint32_t crc, const unsigned char* p,
                                                                   std::size_t n) {
  std::uint64_t c = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return ~c32;
}

const bool kHaveInstruction = [] {
  __builtin_cpu_init();  // this may run before the library's own set-up
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

}  // namespace

std::uint32_t Crc32c(std::uint32_t crc, std::string_view data) {
#if defined(__x86_64__)
  if (kHaveInstruction) [[likely]]
    return Crc32cInstruction(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
#endif
  // ISA-L's iSCSI CRC leaves the customary inversion of seed and result to
  // its caller.
  return ~crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                      static_cast<int>(data.size()), ~crc);
}

}  // namespace quernhold::codec
