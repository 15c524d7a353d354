/*
 * Does exact integer arithmetic on sums of doubles, counting in units of 2^-1074 so that every
 * finite double is an integer. ExactInt is a sign and a magnitude of kLimbs 64-bit limbs.
 * exactWindow keeps a signed 128-bit running sum at a base shift, and spills it into a wide
 * ExactInt when a value falls outside the window or 256 nonzero terms have gone in. roundedExact,
 * roundedQuotient and exactWindow::rounded turn these integers back into doubles, rounding to
 * nearest with ties to even. encodeExact, readExact and exactValue give each integer one canonical
 * byte form: a length, a code holding the shift and sign, and an odd big-endian magnitude.
 */
#include "quernhold/metrics/exact.h"

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstring>

#include "quernhold/base/format.h"
#include "quernhold/metrics/errors.h"

namespace quernhold::metrics {
namespace {

// __extension__ keeps pedantic builds from warning about the nonstandard 128-bit type.
__extension__ typedef unsigned __int128 U128;
using Limbs = std::array<std::uint64_t, ExactInt::kLimbs>;
constexpr int kN = ExactInt::kLimbs;

// Limbs are compared from the most significant one down.
int CompareMagnitude(const Limbs& a, const Limbs& b) {
  for (int i = kN - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// A carry out of the top limb is dropped.
void AddMagnitude(Limbs& a, const Limbs& b) {
  U128 carry = 0;
  for (int i = 0; i < kN; ++i) {
    carry += static_cast<U128>(a[i]) + b[i];
    a[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
}

// a -= b, with a >= b.
void SubMagnitude(Limbs& a, const Limbs& b) {
  // bi wraps to 0 when b[i] is all ones and a borrow comes in; the test bi < borrow catches that
  // case.
  std::uint64_t borrow = 0;
  for (int i = 0; i < kN; ++i) {
    const std::uint64_t bi = b[i] + borrow;
    const bool under = bi < borrow || a[i] < bi;
    a[i] -= bi;
    borrow = under ? 1 : 0;
  }
}

bool Bit(const Limbs& a, int i) { return (a[i >> 6] >> (i & 63)) & 1; }

// Returns true when any bit below n is set, checking whole limbs first and then the low n&63 bits
// of the next. For n = 70 it checks limb 0 and the low 6 bits of limb 1.
bool AnyBelow(const Limbs& a, int n) {
  for (int i = 0; i < (n >> 6); ++i)
    if (a[i]) return true;
  if (n & 63) return (a[n >> 6] & ((std::uint64_t{1} << (n & 63)) - 1)) != 0;
  return false;
}

// m * 2^e for m below 2^53, as std::ldexp gives it: built from its bits when
// the result is a normal float (exact then), else by ldexp, which rounds a
// subnormal result and overflows to infinity.
double Scaled(std::uint64_t m, int e) {
  if (m == 0) return 0.0;
  const int length = std::bit_width(m);
  // The result's top bit sits at e + length - 1, which gives its exponent; m = 1, e = 0 gives
  // biased 1023, which is 1.0.
  const int biased = e + length - 1 + 1023;
  if (biased < 1 || biased > 2046) return std::ldexp(static_cast<double>(m), e);
  // This drops the leading bit and aligns the rest to the 52 fraction bits.
  const std::uint64_t fraction = (m << (53 - length)) & ((std::uint64_t{1} << 52) - 1);
  return std::bit_cast<double>((static_cast<std::uint64_t>(biased) << 52) | fraction);
}

}  // namespace

ExactInt::ExactInt(std::int64_t v) {
  neg_ = v < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN's magnitude, 2^63, correct.
  mag_[0] = neg_ ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Each finite double becomes its significand shifted by biased-1. For 1.0, biased is 1023 and the
// significand 2^52, so the result is 2^52 << 1022 = 2^1074 units.
ExactInt ExactInt::finiteUnits(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, 8);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  ExactInt v;
  if (biased != 0) m |= std::uint64_t{1} << 52;
  v.mag_[0] = m;
  // Exponents 0 (subnormal) and 1 share one scale, so neither shifts.
  if (biased > 1) v.shiftLeft(biased - 1);
  v.setNegative((bits >> 63) != 0);
  return v;
}

bool ExactInt::isZero() const {
  for (std::uint64_t l : mag_)
    if (l) return false;
  return true;
}

int ExactInt::bitLength() const {
  for (int i = kN - 1; i >= 0; --i)
    if (mag_[i]) return i * 64 + std::bit_width(mag_[i]);
  return 0;
}

int ExactInt::trailingZeros() const {
  for (int i = 0; i < kN; ++i)
    if (mag_[i]) return i * 64 + std::countr_zero(mag_[i]);
  return 0;
}

// With equal signs the magnitudes add. Otherwise the smaller magnitude comes off the larger, and
// the larger's sign is kept.
ExactInt& ExactInt::operator+=(const ExactInt& o) {
  if (neg_ == o.neg_) {
    AddMagnitude(mag_, o.mag_);
  } else if (CompareMagnitude(mag_, o.mag_) >= 0) {
    SubMagnitude(mag_, o.mag_);
  } else {
    Limbs r = o.mag_;
    SubMagnitude(r, mag_);
    mag_ = r;
    neg_ = o.neg_;
  }
  setNegative(neg_);
  return *this;
}

// This decodes as finiteUnits does, but places the 53-bit significand in two limbs at limb
// shift>>6 with bit offset shift&63, so only the touched limbs change. The value counts as
// negative when its sign bit and negate differ.
void ExactInt::addUnits(double x, bool negate) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, 8);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased != 0) m |= std::uint64_t{1} << 52;
  if (m == 0) return;
  const int shift = biased > 1 ? biased - 1 : 0;
  const U128 v = static_cast<U128>(m) << (shift & 63);
  const std::uint64_t limbs[2] = {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64)};
  addLimbs(limbs, 2, shift >> 6, ((bits >> 63) != 0) != negate);
}

void ExactInt::addShifted(U128 m, int shift, bool negative) {
  if (m == 0) return;
  const int k = shift >> 6, b = shift & 63;
  const auto lo = static_cast<std::uint64_t>(m), hi = static_cast<std::uint64_t>(m >> 64);
  std::uint64_t limbs[3] = {lo, hi, 0};
  // With b = 0 the shifts by 64 - b would be undefined, so the limbs stay unshifted. The limb
  // count is clipped so that none lands past the top.
  if (b) limbs[0] = lo << b, limbs[1] = (lo >> (64 - b)) | (hi << b), limbs[2] = hi >> (64 - b);
  addLimbs(limbs, std::min(3, kN - k), k, negative);
}

void ExactInt::addLimbs(const std::uint64_t* v, int n, int k, bool xneg) {
  if (xneg == neg_) {
    U128 carry = 0;
    for (int i = 0; i < n; ++i) {
      carry += static_cast<U128>(mag_[k + i]) + v[i];
      mag_[k + i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    for (int i = k + n; carry != 0 && i < kN; ++i) {
      carry += mag_[i];
      mag_[i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    return;
  }
  // The magnitude less |v|; a borrow out of the top limb means |v| was the
  // larger: the two's complement of what is left is the magnitude, of v's sign.
  std::uint64_t borrow = 0;
  // Tracks whether every subtracted limb became zero, so the full isZero scan runs only then and a
  // zero result loses its sign.
  bool touched_zero = true;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t sub = v[i] + borrow;
    borrow = (sub < borrow || mag_[k + i] < sub) ? 1 : 0;
    mag_[k + i] -= sub;
    touched_zero = touched_zero && mag_[k + i] == 0;
  }
  for (int i = k + n; borrow && i < kN; ++i) {
    borrow = mag_[i] == 0;
    mag_[i] -= 1;
  }
  if (borrow) {
    std::uint64_t c = 1;
    for (int i = 0; i < kN; ++i) {
      // This is two's complement across all limbs: each limb is inverted, and one is added with
      // the carry moving up while limbs come out zero.
      mag_[i] = ~mag_[i] + c;
      c = (c && mag_[i] == 0) ? 1 : 0;
    }
    neg_ = xneg;
    return;
  }
  if (touched_zero && isZero()) neg_ = false;
}

ExactInt ExactInt::operator-() const {
  ExactInt r = *this;
  r.setNegative(!neg_);
  return r;
}

ExactInt& ExactInt::operator-=(const ExactInt& o) { return *this += -o; }

// Multiplies by a 64-bit factor; a carry past the top limb is lost.
ExactInt& ExactInt::mulSmall(std::uint64_t f) {
  U128 carry = 0;
  for (int i = 0; i < kN; ++i) {
    carry += static_cast<U128>(mag_[i]) * f;
    mag_[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  setNegative(neg_);
  return *this;
}

bool operator<(const ExactInt& a, const ExactInt& b) {
  // With different signs the negative value is smaller; with both negative, the larger magnitude
  // is the smaller value.
  if (a.neg_ != b.neg_) return a.neg_;
  const int c = CompareMagnitude(a.mag_, b.mag_);
  return a.neg_ ? c > 0 : c < 0;
}

ExactInt& ExactInt::shiftLeft(int n) {
  if (n <= 0) return *this;
  const int limbs = n >> 6, bits = n & 63;
  // The loop runs from the top limb down, so each source is read before it is overwritten. Bits
  // shifted past the top are lost, and the bits && src > 0 test avoids a shift by 64.
  for (int i = kN - 1; i >= 0; --i) {
    std::uint64_t v = 0;
    const int src = i - limbs;
    if (src >= 0) {
      v = mag_[src] << bits;
      if (bits && src > 0) v |= mag_[src - 1] >> (64 - bits);
    }
    mag_[i] = v;
  }
  return *this;
}

ExactInt& ExactInt::shiftRight(int n) {
  if (n <= 0) return *this;
  const int limbs = n >> 6, bits = n & 63;
  // The loop runs from the bottom up for the same reason as in shiftLeft; low bits shifted out are
  // lost.
  for (int i = 0; i < kN; ++i) {
    std::uint64_t v = 0;
    const int src = i + limbs;
    if (src < kN) {
      v = mag_[src] >> bits;
      if (bits && src + 1 < kN) v |= mag_[src + 1] << (64 - bits);
    }
    mag_[i] = v;
  }
  setNegative(neg_);
  return *this;
}

// Produces big-endian bytes with no leading zero byte; zero yields an empty string.
std::string ExactInt::magnitudeBytes() const {
  const int bytes = (bitLength() + 7) / 8;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i)
    out[static_cast<std::size_t>(bytes - 1 - i)] = static_cast<char>(mag_[i >> 3] >> (8 * (i & 7)));
  return out;
}

ExactInt ExactInt::fromMagnitude(std::string_view be, bool negative) {
  ExactInt v;
  const std::size_t n = be.size();
  // Byte i counts from the least significant end; bytes beyond the limbs' capacity are ignored.
  for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(kN) * 8; ++i)
    v.mag_[i >> 3] |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(be[n - 1 - i])) << (8 * (i & 7));
  v.setNegative(negative);
  return v;
}

// Computes num / den, rounded to nearest with ties to even, in the same units. A zero numerator or
// a zero den gives 0.0.
Rounded roundedQuotient(const ExactInt& num, std::uint64_t den) {
  if (num.isZero() || den == 0) return {0.0, false};
  if (den == 1) return roundedExact(num);
  const int bl_den = std::bit_width(den);
  // Shifting num left by k gives it at least 55 + bl_den bits. The quotient then keeps more than
  // 53 bits, so the guard and sticky bits come from real quotient digits.
  const int k = std::max(0, 55 + bl_den - num.bitLength());
  ExactInt n = num;
  n.setNegative(false);
  n.shiftLeft(k);
  // Long division by one limb, from the highest limb in use.
  Limbs& q = n.limbs();
  U128 rem = 0;
  // rem stays below den, so rem << 64 | q[i] fits in 128 bits and each quotient digit fits in one
  // limb.
  for (int i = (n.bitLength() - 1) >> 6; i >= 0; --i) {
    rem = (rem << 64) | q[i];
    q[i] = static_cast<std::uint64_t>(rem / den);
    rem %= den;
  }
  int shift = n.bitLength() - 53;  // at least 1: the quotient has 54 bits or more
  // Rounding is to nearest with ties to even: guard is the first dropped bit, and sticky records
  // whether anything under it or the remainder is nonzero. Kept bits ending in 1, with guard 1 and
  // sticky 0, round up to even.
  const bool guard = Bit(q, shift - 1);
  const bool sticky = rem != 0 || AnyBelow(q, shift - 1);
  n.shiftRight(shift);
  std::uint64_t m = n.limbs()[0];
  if (guard && (sticky || (m & 1))) {
    ++m;
    // A carry out to 2^53 is renormalized by one bit.
    if (m == (std::uint64_t{1} << 53)) {
      m >>= 1;
      ++shift;
    }
  }
  // The quotient was scaled by 2^k, so k comes off the exponent; subtracting 1074 turns units back
  // into a double's scale.
  double v = Scaled(m, shift - k - 1074);
  if (num.negative()) v = -v;
  // The flag reports overflow to infinity.
  return {v, std::isinf(v)};
}

// The integer itself needs no division: its top 53 bits, the guard bit
// below them and whether anything lies below that.
Rounded roundedExact(const ExactInt& v) {
  if (v.isZero()) return {0.0, false};
  const Limbs& a = v.limbs();
  int shift = v.bitLength() - 53;
  std::uint64_t m = a[0];
  if (shift > 0) {
    const int li = shift >> 6, bi = shift & 63;
    // Two limbs are joined so that a 53-bit field straddling a limb boundary is read whole; past
    // the top there is no upper limb.
    const U128 window = static_cast<U128>(a[li]) | (li + 1 < kN ? static_cast<U128>(a[li + 1]) << 64 : 0);
    m = static_cast<std::uint64_t>(window >> bi) & ((std::uint64_t{1} << 53) - 1);
    if (Bit(a, shift - 1) && ((m & 1) || AnyBelow(a, shift - 1))) {
      ++m;
      if (m == (std::uint64_t{1} << 53)) {
        m >>= 1;
        ++shift;
      }
    }
  } else {
    // With fewer than 54 bits, the integer is exact as it is.
    shift = 0;
  }
  double d = Scaled(m, shift - 1074);
  if (v.negative()) d = -d;
  return {d, std::isinf(d)};
}

// Moves the 128-bit window sum into wide_ at base_ and empties the window.
void exactWindow::spill() {
  if (sum_ == 0) return;
  const bool neg = sum_ < 0;
  wide_.addShifted(neg ? -static_cast<U128>(sum_) : static_cast<U128>(sum_), base_, neg);
  spilled_ = true;
  sum_ = 0;
}

// Values within 32 bits below the new one and 32 above fit the window.
void exactWindow::rebase(int shift) {
  spill();
  // A value with shift 1022 gives base 990; shifts from 990 to 1054 then keep d within 0..64.
  base_ = std::max(shift - 32, 0);
  n_ = 0;
}

void exactWindow::addAll(std::span<const double> xs) {
  if (!addAllClean(xs)) addLoop<true>(xs);
}

bool exactWindow::addAllClean(std::span<const double> xs) {
  // One pass over the run: the sign and exponent bits (or-ed and and-ed),
  // the sum of the fraction bits, and whether any value is unclean: a sign
  // bit, or an exponent of all ones (infinities and NaN), which the
  // exponent's increment carries into the sign's place.
  std::uint64_t high_or = 0, high_and = ~std::uint64_t{0}, fractions = 0, unclean = 0;
  for (const double x : xs) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    high_or |= bits >> 52;
    high_and &= bits >> 52;
    fractions += bits & ((std::uint64_t{1} << 52) - 1);
    unclean |= bits | (bits + (std::uint64_t{1} << 52));
  }
  // A negative, infinite or NaN value sends the run to the signed loop instead.
  if (unclean >> 63) return false;
  // Positive normal values of one exponent (a counter's bucket, mostly):
  // their units are the sum of their significands shifted once.
  const std::uint64_t count = xs.size();
  // Mixed exponents, only zeros and subnormals, an empty run or too many values go through the
  // per-value loop. All of these values are positive and finite, so the run still counts as
  // handled.
  if (high_or != high_and || high_or == 0 || count == 0 || count > 256) {
    addLoop<false>(xs);
    return true;
  }
  const int shift = static_cast<int>(high_or) - 1;
  // Adds the implicit bit once per value. Three values of 1.5 (fraction 2^51 each) give 3·2^51 +
  // 3·2^52 = 9·2^51, the sum of the three significands.
  const U128 m = static_cast<U128>(fractions) + (static_cast<U128>(count) << 52);
  unsigned d = static_cast<unsigned>(shift - base_);
  // Each term is below 2^53 << 64 = 2^117, so 256 terms stay below 2^125 and the signed 128-bit
  // sum cannot overflow. A wider shift or more terms rebases first.
  if (d > 64 || static_cast<std::uint64_t>(n_) + count > 256) {
    rebase(shift);
    d = static_cast<unsigned>(shift - base_);
  }
  sum_ += static_cast<I128>(m << d);
  n_ += static_cast<int>(count);
  return true;
}

// Returns false when any value had an all-ones exponent.
bool exactWindow::addAllFinite(std::span<const double> xs) { return addLoop<true>(xs); }

template <bool kSigned>
bool exactWindow::addLoop(std::span<const double> xs) {
  // The members are copied into locals and written back only around put and at the end.
  I128 sum = sum_;
  int base = base_, n = n_;
  bool finite = true;
  for (const double x : xs) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if constexpr (kSigned) finite &= biased != 0x7ff;
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{biased != 0} << 52);
    const int shift = biased > 1 ? biased - 1 : 0;
    const unsigned d = static_cast<unsigned>(shift - base);
    // A value past the window or the 256-term limit needs a new base; zeros never do.
    if ((d > 64 || n >= 256) && m != 0) [[unlikely]] {
      // A new base: the general step, then on in registers.
      sum_ = sum;
      n_ = n;
      // The members are synced before put and reloaded after it, since put works on them.
      put(x, false);
      sum = sum_;
      base = base_;
      n = n_;
      continue;
    }
    // A zero's d may be anything: it adds nothing and is not counted.
    const U128 v = static_cast<U128>(m) << (d & 127);
    if constexpr (kSigned) {
      // sign is all ones for a negative value, so (v ^ ~0) - ~0 = ~v + 1 = -v; otherwise v is
      // unchanged.
      const U128 sign = -static_cast<U128>(bits >> 63);
      sum += static_cast<I128>((v ^ sign) - sign);
    } else {
      sum += static_cast<I128>(v);
    }
    // Only nonzero values count toward the 256-term limit.
    n += m != 0;
  }
  sum_ = sum;
  n_ = n;
  return finite;
}

void exactWindow::add(const ExactInt& v) {
  if (v.isZero()) return;
  wide_ += v;
  spilled_ = true;
}

// o's wide part joins ours. Its window is taken over if ours is empty, added if it shares our base
// and the count fits, and otherwise spilled into wide_ at o's base.
void exactWindow::join(const exactWindow& o) {
  if (o.spilled_) add(o.wide_);
  if (o.sum_ == 0) return;
  if (sum_ == 0) {
    sum_ = o.sum_;
    base_ = o.base_;
    n_ = o.n_;
  } else if (o.base_ == base_ && n_ + o.n_ <= 256) {
    sum_ += o.sum_;
    n_ += o.n_;
  } else {
    const bool neg = o.sum_ < 0;
    wide_.addShifted(neg ? -static_cast<U128>(o.sum_) : static_cast<U128>(o.sum_), o.base_, neg);
    spilled_ = true;
  }
}

void exactWindow::clear() {
  sum_ = 0;
  // Setting n_ to 256 makes the next nonzero value rebase instead of reusing the old base_.
  n_ = 256;
  if (spilled_) {
    wide_ = ExactInt();
    spilled_ = false;
  }
}

// The result is the spilled part plus the window's sum placed at base_.
ExactInt exactWindow::total() const {
  ExactInt t = spilled_ ? wide_ : ExactInt();
  const bool neg = sum_ < 0;
  t.addShifted(neg ? -static_cast<U128>(sum_) : static_cast<U128>(sum_), base_, neg);
  return t;
}

// As roundedExact: the window's top 53 bits, rounded on the bits below them
// (the base_ bits under the window are zero), placed at base_.
Rounded exactWindow::rounded() const {
  if (spilled_) return roundedExact(total());
  if (sum_ == 0) return {0.0, false};
  const bool neg = sum_ < 0;
  const U128 w = neg ? -static_cast<U128>(sum_) : static_cast<U128>(sum_);
  const auto hi = static_cast<std::uint64_t>(w >> 64);
  // This is the bit length of the 128-bit magnitude.
  const int length = hi ? 128 - std::countl_zero(hi) : 64 - std::countl_zero(static_cast<std::uint64_t>(w));
  int exponent = base_;
  std::uint64_t m;
  if (length > 53) {
    int s = length - 53;
    m = static_cast<std::uint64_t>(w >> s);
    const bool guard = ((w >> (s - 1)) & 1) != 0;
    const bool sticky = (w & ((static_cast<U128>(1) << (s - 1)) - 1)) != 0;
    if (guard && (sticky || (m & 1))) {
      ++m;
      if (m == (std::uint64_t{1} << 53)) {
        m >>= 1;
        ++s;
      }
    }
    exponent += s;
  } else {
    m = static_cast<std::uint64_t>(w);
  }
  double d = Scaled(m, exponent - 1074);
  if (neg) d = -d;
  return {d, std::isinf(d)};
}

// Trailing zeros are stripped so the magnitude is odd, and their count goes into the code: code =
// zeros × 2 + sign. So −12 = −(3 << 2) encodes as 01 05 03, and zero is the single byte 00.
std::string encodeExact(const ExactInt& v) {
  if (v.isZero()) return std::string(1, '\0');
  const int t = v.trailingZeros();
  ExactInt m = v;
  m.shiftRight(t);
  const std::string b = m.magnitudeBytes();
  std::string out;
  appendUvarint(out, b.size());
  appendUvarint(out, static_cast<std::uint64_t>(t) * 2 + (v.negative() ? 1 : 0));
  out += b;
  return out;
}

namespace {

constexpr std::uint64_t kMaxMagnitudeBytes = 264;
constexpr std::uint64_t kExponentBound = 4212;
// 2106 × 2 = 4212, the exponent bound, and 264 bytes hold 2112 bits, at least 2106.
constexpr int kMaxBits = 2106;

// The bytes of v's shortest uvarint.
std::size_t UvarintBytes(std::uint64_t v) { return std::max<std::size_t>(1, (std::bit_width(v) + 6) / 7); }

}  // namespace

// Returns the raw bytes of one exact value after checking its form; on failure the reader is
// failed and the view is empty.
std::string_view readExact(binaryReader& r) {
  const std::string_view before = r.rest();
  const std::uint64_t len = r.size(kMaxMagnitudeBytes);
  if (r.err()) return {};
  // Canonical is the shortest uvarint of each part: as long as their
  // shortest forms and the magnitude together.
  std::size_t canonical = UvarintBytes(len);
  if (len > 0) {
    const std::uint64_t code = r.uvarint();
    if (r.err()) return {};
    if (code >= kExponentBound) {
      r.fail(Errorf("%w: exact summary exponent", errMetricsCorrupt));
      return {};
    }
    const std::string_view b = r.take(static_cast<std::int64_t>(len));
    if (r.err()) return {};
    // A leading zero byte or an even last byte would give the same value a second form;
    // encodeExact never writes either.
    if (b.front() == 0 || (static_cast<std::uint8_t>(b.back()) & 1) == 0) {
      r.fail(Errorf("%w: exact summary magnitude", errMetricsCorrupt));
      return {};
    }
    const int bits = static_cast<int>(len - 1) * 8 + std::bit_width(static_cast<unsigned>(static_cast<std::uint8_t>(b.front())));
    // The magnitude's bits plus its shift may not exceed kMaxBits.
    if (bits + static_cast<int>(code / 2) > kMaxBits) {
      r.fail(Errorf("%w: exact summary magnitude bound", errMetricsCorrupt));
      return {};
    }
    canonical += UvarintBytes(code) + len;
  }
  const std::string_view taken = before.substr(0, before.size() - r.remaining());
  // Overlong uvarints are rejected: a length of 1 written as 0x81 0x00 takes two bytes where one
  // is canonical.
  if (taken.size() != canonical) {
    r.fail(Errorf("%w: noncanonical exact summary", errMetricsCorrupt));
    return {};
  }
  return taken;
}

Result<ExactInt> exactValue(std::string_view bytes) {
  binaryReader r(bytes);
  (void)readExact(r);  // checks the form; the parts are read again below
  // Bytes left over after the value are also refused.
  if (Error e = r.finish()) return Fail(e);
  binaryReader p(bytes);
  const std::uint64_t len = p.uvarint();
  // A zero length is the value zero.
  if (len == 0) return ExactInt();
  const std::uint64_t code = p.uvarint();
  ExactInt v = ExactInt::fromMagnitude(p.take(static_cast<std::int64_t>(len)), false);
  // The stripped zeros are restored first, then the sign from the code's low bit.
  v.shiftLeft(static_cast<int>(code / 2));
  v.setNegative((code & 1) != 0);
  return v;
}

}  // namespace quernhold::metrics
