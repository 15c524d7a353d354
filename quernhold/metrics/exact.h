// Exact sums of metric values: signed integers counting units of 2^-1074,
// the smallest positive 64-bit float, so every finite float is a whole
// number of units. A value needs at most 2098 bits, a block's sum 2106, an
// aggregate over at most 2^63 samples times 1000 under 2180; the integer
// keeps 36 fixed 64-bit limbs (2304 bits) and never allocates.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"
#include "quernhold/metrics/binary.h"

namespace quernhold::metrics {

__extension__ typedef unsigned __int128 exactU128;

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
  // Adds (subtracts with negative) the magnitude m shifted left by shift
  // bits; the result must fit.
  void addShifted(exactU128 m, int shift, bool negative);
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
  // Adds (or subtracts) the n limbs v placed at limb k.
  void addLimbs(const std::uint64_t* v, int n, int k, bool negative);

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

// A running exact sum of float units kept in 128 bits while the values'
// exponents stay within 64 bits of one another, spilling into the wide
// ExactInt only when they spread (or every 256 values, so the 128 bits never
// overflow). Folding a bucket of nearby values so costs a shift and an add
// a value, and rounding it reads two words; the results are those of an
// ExactInt that took every value.
class exactWindow {
 public:
  // Adds (subtracts) the units of a finite x.
  void add(double x) { put(x, false); }
  void sub(double x) { put(x, true); }
  // Adds the units of every x of xs (all finite), in one loop that keeps
  // the window in registers: what add does for each.
  void addAll(std::span<const double> xs);
  // Adds every x of xs when the pass that sums them shows none is negative
  // (-0 included), infinite or NaN, and says so; else adds nothing and says
  // false: the caller then checks the run and takes addAll.
  bool addAllClean(std::span<const double> xs);
  // Adds every x of xs in the pass that checks them, and says whether all
  // were finite; when one is not, the window holds no meaningful sum after
  // (the caller fails instead).
  bool addAllFinite(std::span<const double> xs);
  // Adds an exact integer of units.
  void add(const ExactInt& v);
  // Adds another window's sum.
  void join(const exactWindow& o);
  // Back to zero.
  void clear();
  bool spilled() const { return spilled_; }

  // The sum as an integer, and rounded as roundedExact rounds it.
  ExactInt total() const;
  Rounded rounded() const;

 private:
  __extension__ typedef __int128 I128;
  void put(double x, bool negate) {
    std::uint64_t bits;
    __builtin_memcpy(&bits, &x, 8);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{biased != 0} << 52);
    if (m == 0) return;
    const int shift = biased > 1 ? biased - 1 : 0;
    const unsigned d = static_cast<unsigned>(shift - base_);
    if (d > 64 || n_ >= 256) [[unlikely]] {
      rebase(shift);
      put(x, negate);
      return;
    }
    const I128 v = static_cast<I128>(m) << d;
    sum_ += ((bits >> 63) != 0) != negate ? -v : v;
    ++n_;
  }
  // The signed loop also gathers whether every value is finite.
  template <bool kSigned>
  bool addLoop(std::span<const double> xs);
  // Spills the window into wide_ and starts a new one around shift.
  void rebase(int shift);
  void spill();

  I128 sum_ = 0;  // the window's units, shifted right by base_ bits
  int base_ = 0;
  int n_ = 256;  // values in sum_; 256 forces a base on the first value
  bool spilled_ = false;
  ExactInt wide_;
};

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
