// Zstandard frames for the tests of the decoders that read them: frames of
// raw blocks that declare a chosen window, and a frame written by the zstd
// command-line tool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace quernhold::internal::testutil {

// One frame holding content in raw blocks, declaring a window of
// 2^window_log bytes (10 to 41) and no content size or checksum.
inline std::string RawZstdFrame(std::string_view content, int window_log) {
  std::string out("\x28\xb5\x2f\xfd", 4);
  out += '\0';                                         // no content size, not a single segment
  out += static_cast<char>((window_log - 10) << 3);   // the window: an exponent, no mantissa
  const std::size_t block = std::min<std::size_t>(std::size_t{1} << window_log, 128 * 1024);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(block, content.size() - at);
    const auto header = static_cast<std::uint32_t>((n << 3) | (at + n == content.size() ? 1 : 0));  // raw; last?
    for (int i = 0; i < 3; ++i) out += static_cast<char>(header >> (8 * i));
    out.append(content.substr(at, n));
    at += n;
  } while (at < content.size());
  return out;
}

// 48 lines of text, 3158 bytes.
inline std::string ZstdCliText() {
  std::string out;
  for (int i = 0; i < 48; ++i)
    out += "line " + std::to_string(i) + ": the store keeps blobs, records and metrics in one folder\n";
  return out;
}

// The bytes of a text of hexadecimal digits, two a byte.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// ZstdCliText() as "zstd -19" 1.5.4 writes it: one frame of one compressed
// block, its content size, a window of that size, and a checksum.
inline std::string ZstdCliFrame() {
  return FromHex(
      "28b52ffd64560b9d0400d2471710807d8cd9204464601e652a3eb6b0444f091d53c81066a9848e296488b25442c7143204f9a512"
      "3aa690317ebdfaf4e8cf9b2f4f7e801da1cdf223ce8fe9f347778ff7216ecfe1ce2fee0fdc65eb9eeb18ebc79d3bff38fb33f111"
      "531b30a811103ffb7f07f075d6112404ffffbf7fb0db6eac7636db8ddb7636dbb2d1e6de36e9427247109a7196e3ccd23901"
      "01c82aadaf498d");
}

}  // namespace quernhold::internal::testutil
