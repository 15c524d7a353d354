/*
 * Implements the byte encodings declared alongside. The writers append uvarints, little-endian
 * words and the scalar form of a double to a string. binaryReader consumes the same forms from a
 * view, shrinking rest_ as it reads. Every reader method shares the sticky err_: once it is set,
 * reads return zero or empty without moving, so a caller can read several fields and check err()
 * or finish() once at the end.
 */
#include "quernhold/metrics/binary.h"

#include <cmath>
#include <cstring>

#include "quernhold/base/format.h"
#include "quernhold/metrics/errors.h"

namespace quernhold::metrics {
namespace {

// Copies the bit pattern rather than converting, so -0.0, 0.0 and NaN payloads stay distinct;
// FromBits is the inverse.
std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}
double FromBits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

// Bound 2^60: the zigzag of a value below it is below 2^61, so times 4 plus the form still fits in
// 64 bits.
constexpr double kTwo60 = 1152921504606846976.0;

}  // namespace

// Seven bits per byte, low group first, with the high bit meaning more follows; 300 gives 0xac
// 0x02, and a full 64-bit value takes ten bytes.
void appendUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void appendLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void appendLE64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint32_t loadLE32(std::string_view at) {
  std::uint32_t v = 0;
  // Builds from the last byte down so at[0] ends lowest; the caller must supply at least 4 bytes.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(at[i]);
  return v;
}
std::uint64_t loadLE64(std::string_view at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(at[i]);
  return v;
}

// Tries form 0 (whole number) then form 1 (hundredths) and keeps a form only when dividing back
// gives x bit for bit; the tag is zigzag(i)*4 plus the form. 0.5 rounds to 1 in form 0 and fails;
// form 1 gives i=50, zigzag 100, tag 401, bytes 0x91 0x03. -0.0 divides back to +0.0, so it falls
// to tag 2.
void appendFloat(std::string& out, double x) {
  for (int k = 0; k < 2; ++k) {
    const double scale = k == 0 ? 1 : 100;
    const double r = std::round(x * scale);
    if (!(std::fabs(r) < kTwo60)) continue;  // also refuses NaN and infinities
    const auto i = static_cast<std::int64_t>(r);
    if (Bits(static_cast<double>(i) / scale) != Bits(x)) continue;
    appendUvarint(out, zigzag(i) * 4 + static_cast<std::uint64_t>(k));
    return;
  }
  appendUvarint(out, 2);
  appendLE64(out, Bits(x));
}

std::string_view binaryReader::take(std::int64_t n) {
  if (err_) return {};
  // A negative n is refused too, so the size_t casts below never see one.
  if (n < 0 || static_cast<std::uint64_t>(n) > rest_.size()) {
    fail(Errorf("%w: truncated binary field", errMetricsCorrupt));
    return {};
  }
  std::string_view out = rest_.substr(0, static_cast<std::size_t>(n));
  rest_.remove_prefix(static_cast<std::size_t>(n));
  return out;
}

std::uint8_t binaryReader::byte() {
  const std::string_view b = take(1);
  return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
}

std::uint64_t binaryReader::uvarint() {
  if (err_) return 0;
  std::uint64_t v = 0;
  // Byte 9 carries only bit 63, so it may be 0 or 1. An eleventh byte, or input ending while the
  // high bit is set, fails. Non-minimal forms such as 0x80 0x00 are accepted.
  for (std::size_t i = 0; i < 10 && i < rest_.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(rest_[i]);
    if (i == 9 && b > 1) break;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      rest_.remove_prefix(i + 1);
      return v;
    }
  }
  fail(Errorf("%w: invalid varint", errMetricsCorrupt));
  return 0;
}

std::uint64_t binaryReader::size(std::uint64_t limit) {
  const std::uint64_t v = uvarint();
  if (err_) return 0;
  if (v > limit) {
    fail(Errorf("%w: binary size exceeds limit", errMetricsCorrupt));
    return 0;
  }
  return v;
}

double binaryReader::scalar() {
  const std::uint64_t tag = uvarint();
  if (err_) return 0;
  if (tag == 2) {
    const std::string_view raw = take(8);
    return raw.empty() ? 0 : FromBits(loadLE64(raw));
  }
  // Only forms 0 and 1 carry a value; form 3, and form 2 with a nonzero value (e.g. tag 6), are
  // corrupt.
  if ((tag & 3) >= 2) {
    fail(Errorf("%w: scalar tag", errMetricsCorrupt));
    return 0;
  }
  const auto v = static_cast<double>(unzigzag(tag >> 2));
  return (tag & 3) == 1 ? v / 100 : v;
}

Error binaryReader::finish() const {
  if (err_) return err_;
  // The trailing error is returned but not recorded, so err() stays empty and later reads still
  // run.
  if (!rest_.empty()) return Errorf("%w: trailing binary fields", errMetricsCorrupt);
  return {};
}

}  // namespace quernhold::metrics
