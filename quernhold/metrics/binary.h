// The field encodings of the engine's stored formats (directories, clocks,
// value bodies, head tails): uvarints, zigzag integers, little-endian
// fields, the scalar form of a float, and the reader that takes them apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::metrics {

inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t u) { return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1))); }

void appendUvarint(std::string& out, std::uint64_t v);
void appendLE32(std::string& out, std::uint32_t v);
void appendLE64(std::string& out, std::uint64_t v);
std::uint32_t loadLE32(std::string_view at);
std::uint64_t loadLE64(std::string_view at);

// Appends the scalar of x: integers and hundredths of magnitude below 2^60
// as one uvarint tag, anything else as tag 2 and the 8 raw bytes.
void appendFloat(std::string& out, double x);

// A cursor over bytes owned by the caller. The first error is kept; after it
// every read gives a zero value. Errors wrap errMetricsCorrupt.
class binaryReader {
 public:
  explicit binaryReader(std::string_view in) : rest_(in) {}

  // The next n bytes, a view into the input: "%w: truncated binary field".
  std::string_view take(std::int64_t n);
  // One byte (0 after an error).
  std::uint8_t byte();
  // One uvarint: "%w: invalid varint".
  std::uint64_t uvarint();
  // One uvarint of at most limit: "%w: binary size exceeds limit" and 0.
  std::uint64_t size(std::uint64_t limit);
  // One scalar: "%w: scalar tag".
  double scalar();
  // The first error; else "%w: trailing binary fields" when bytes remain.
  Error finish() const;

  const Error& err() const { return err_; }
  // Records err unless an error is recorded already.
  void fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  std::size_t remaining() const { return rest_.size(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
  Error err_;
};

}  // namespace quernhold::metrics
