// Exact sums of metric values: signed integers counting units of 2^-1074,
// the smallest positive 64-bit float, so every finite float is a whole
// number of units. A value needs at most 2098 bits, a block's sum 2106, an
// aggregate over at most 2^63 samples times 1000 under 2180; the integer
// keeps 36 fixed 64-bit limbs (2304 bits) and never allocates.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"
#include "quernhold/metrics/binary.h"

namespace quernhold::metrics {

class ExactInt {
 public:
  static constexpr int kLimbs = 36;

  ExactInt() = default;
  explicit ExactInt(std::int64_t v);
  // The units of a finite float x (negative zero gives 0). x must be finite.
  static ExactInt finiteUnits(double x);

  bool isZero() const;
  bool negative() const { return neg_; }
  // Bits of the magnitude; 0 for zero.
  int bitLength() const;
  // Trailing zero bits of the magnitude; 0 for zero.
  int trailingZeros() const;

  ExactInt& operator+=(const ExactInt& o);
  // Adds the units of a finite x (subtracts them with negate) in place,
  // touching only the limbs its 53 bits and their carry reach.
  void addUnits(double x, bool negate = false);
  ExactInt& operator-=(const ExactInt& o);
  ExactInt operator-() const;
  // Multiplies by a small non-negative factor (such as 1000).
  ExactInt& mulSmall(std::uint64_t f);
  friend bool operator==(const ExactInt& a, const ExactInt& b) = default;
  // Signed order.
  friend bool operator<(const ExactInt& a, const ExactInt& b);

  // The magnitude as big-endian bytes without leading zero bytes.
  std::string magnitudeBytes() const;
  // Sets the magnitude from big-endian bytes (at most kLimbs * 8) and sign.
  static ExactInt fromMagnitude(std::string_view big_endian, bool negative);
  // Shifts the magnitude left by n bits (the result must fit).
  ExactInt& shiftLeft(int n);
  ExactInt& shiftRight(int n);

  // Limb access for division and rounding.
  const std::array<std::uint64_t, kLimbs>& limbs() const { return mag_; }
  std::array<std::uint64_t, kLimbs>& limbs() { return mag_; }
  void setNegative(bool n) { neg_ = n && !isZero(); }

 private:
  std::array<std::uint64_t, kLimbs> mag_{};
  bool neg_ = false;
};

// A rounded exact value: the nearest float, and whether it overflowed into
// an infinity.
struct Rounded {
  double value = 0;
  bool overflow = false;
};

// v units rounded to 53 significant bits (ties to even), then to the nearest
// float (ties to even again, so results below the normal range land on the
// subnormal grid).
Rounded roundedExact(const ExactInt& v);
// The quotient num / den (den > 0) rounded the same way.
Rounded roundedQuotient(const ExactInt& num, std::uint64_t den);

// The stored form: 0x00 for zero; else uvarint(length of the odd magnitude
// m's bytes), uvarint(2t, +1 when negative) with t the trailing zero bits,
// and m's big-endian bytes.
std::string encodeExact(const ExactInt& v);
// Reads one stored exact value and checks it is canonical; gives the bytes
// it took (a view into the input). Errors are recorded in the reader.
std::string_view readExact(binaryReader& r);
// One stored exact value with nothing after it.
Result<ExactInt> exactValue(std::string_view bytes);

}  // namespace quernhold::metrics
