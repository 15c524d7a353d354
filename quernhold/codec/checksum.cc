#include "quernhold/codec/checksum.h"

#include <isa-l/crc.h>

namespace quernhold::codec {

std::uint32_t Crc32c(std::uint32_t crc, std::string_view data) {
  // ISA-L's iSCSI CRC leaves the customary inversion of seed and result to
  // its caller.
  return ~crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                      static_cast<int>(data.size()), ~crc);
}

}  // namespace quernhold::codec
