// CRC-32C (Castagnoli), the checksum of codec blocks.
#pragma once

#include <cstdint>
#include <string_view>

namespace quernhold::codec {

// The CRC-32C of the bytes already covered by crc (0 for none) followed by
// data.
std::uint32_t Crc32c(std::uint32_t crc, std::string_view data);

}  // namespace quernhold::codec
