#include "quernhold/metrics/exact.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "quernhold/base/format.h"
#include "quernhold/metrics/errors.h"

namespace quernhold::metrics {
namespace {

__extension__ typedef unsigned __int128 U128;
using Limbs = std::array<std::uint64_t, ExactInt::kLimbs>;
constexpr int kN = ExactInt::kLimbs;

int CompareMagnitude(const Limbs& a, const Limbs& b) {
  for (int i = kN - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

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
  std::uint64_t borrow = 0;
  for (int i = 0; i < kN; ++i) {
    const std::uint64_t bi = b[i] + borrow;
    const bool under = bi < borrow || a[i] < bi;
    a[i] -= bi;
    borrow = under ? 1 : 0;
  }
}

bool Bit(const Limbs& a, int i) { return (a[i >> 6] >> (i & 63)) & 1; }

bool AnyBelow(const Limbs& a, int n) {
  for (int i = 0; i < (n >> 6); ++i)
    if (a[i]) return true;
  if (n & 63) return (a[n >> 6] & ((std::uint64_t{1} << (n & 63)) - 1)) != 0;
  return false;
}

}  // namespace

ExactInt::ExactInt(std::int64_t v) {
  neg_ = v < 0;
  mag_[0] = neg_ ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

ExactInt ExactInt::finiteUnits(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, 8);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  ExactInt v;
  if (biased != 0) m |= std::uint64_t{1} << 52;
  v.mag_[0] = m;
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

void ExactInt::addUnits(double x, bool negate) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, 8);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased != 0) m |= std::uint64_t{1} << 52;
  if (m == 0) return;
  const int shift = biased > 1 ? biased - 1 : 0;
  const bool xneg = ((bits >> 63) != 0) != negate;
  int k = shift >> 6;
  const U128 v = static_cast<U128>(m) << (shift & 63);
  const std::uint64_t lo = static_cast<std::uint64_t>(v), hi = static_cast<std::uint64_t>(v >> 64);
  if (xneg == neg_) {
    U128 carry = static_cast<U128>(mag_[k]) + lo;
    mag_[k] = static_cast<std::uint64_t>(carry);
    carry = (carry >> 64) + mag_[k + 1] + hi;
    mag_[k + 1] = static_cast<std::uint64_t>(carry);
    for (k += 2; (carry >>= 64) != 0 && k < kN; ++k) {
      carry += mag_[k];
      mag_[k] = static_cast<std::uint64_t>(carry);
    }
    return;
  }
  // The magnitude less |x|; a borrow out of the top limb means |x| was the
  // larger: the two's complement of what is left is the magnitude, of x's sign.
  std::uint64_t borrow = mag_[k] < lo;
  mag_[k] -= lo;
  const std::uint64_t sub = hi + borrow;
  borrow = (sub < hi) || mag_[k + 1] < sub;
  mag_[k + 1] -= sub;
  for (int i = k + 2; borrow && i < kN; ++i) {
    borrow = mag_[i] == 0;
    mag_[i] -= 1;
  }
  if (borrow) {
    std::uint64_t c = 1;
    for (int i = 0; i < kN; ++i) {
      mag_[i] = ~mag_[i] + c;
      c = (c && mag_[i] == 0) ? 1 : 0;
    }
    neg_ = xneg;
    return;
  }
  if (mag_[k] == 0 && mag_[k + 1] == 0 && isZero()) neg_ = false;
}

ExactInt ExactInt::operator-() const {
  ExactInt r = *this;
  r.setNegative(!neg_);
  return r;
}

ExactInt& ExactInt::operator-=(const ExactInt& o) { return *this += -o; }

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
  if (a.neg_ != b.neg_) return a.neg_;
  const int c = CompareMagnitude(a.mag_, b.mag_);
  return a.neg_ ? c > 0 : c < 0;
}

ExactInt& ExactInt::shiftLeft(int n) {
  if (n <= 0) return *this;
  const int limbs = n >> 6, bits = n & 63;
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
  for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(kN) * 8; ++i)
    v.mag_[i >> 3] |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(be[n - 1 - i])) << (8 * (i & 7));
  v.setNegative(negative);
  return v;
}

Rounded roundedQuotient(const ExactInt& num, std::uint64_t den) {
  if (num.isZero() || den == 0) return {0.0, false};
  if (den == 1) return roundedExact(num);
  const int bl_den = std::bit_width(den);
  const int k = std::max(0, 55 + bl_den - num.bitLength());
  ExactInt n = num;
  n.setNegative(false);
  n.shiftLeft(k);
  // Long division by one limb, from the highest limb in use.
  Limbs& q = n.limbs();
  U128 rem = 0;
  for (int i = (n.bitLength() - 1) >> 6; i >= 0; --i) {
    rem = (rem << 64) | q[i];
    q[i] = static_cast<std::uint64_t>(rem / den);
    rem %= den;
  }
  int shift = n.bitLength() - 53;  // at least 1: the quotient has 54 bits or more
  const bool guard = Bit(q, shift - 1);
  const bool sticky = rem != 0 || AnyBelow(q, shift - 1);
  n.shiftRight(shift);
  std::uint64_t m = n.limbs()[0];
  if (guard && (sticky || (m & 1))) {
    ++m;
    if (m == (std::uint64_t{1} << 53)) {
      m >>= 1;
      ++shift;
    }
  }
  double v = std::ldexp(static_cast<double>(m), shift - k - 1074);
  if (num.negative()) v = -v;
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
    shift = 0;
  }
  double d = std::ldexp(static_cast<double>(m), shift - 1074);
  if (v.negative()) d = -d;
  return {d, std::isinf(d)};
}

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
constexpr int kMaxBits = 2106;

}  // namespace

std::string_view readExact(binaryReader& r) {
  const std::string_view before = r.rest();
  const std::uint64_t len = r.size(kMaxMagnitudeBytes);
  if (r.err()) return {};
  std::string expected;
  appendUvarint(expected, len);
  if (len > 0) {
    const std::uint64_t code = r.uvarint();
    if (r.err()) return {};
    if (code >= kExponentBound) {
      r.fail(Errorf("%w: exact summary exponent", errMetricsCorrupt));
      return {};
    }
    const std::string_view b = r.take(static_cast<std::int64_t>(len));
    if (r.err()) return {};
    if (b.front() == 0 || (static_cast<std::uint8_t>(b.back()) & 1) == 0) {
      r.fail(Errorf("%w: exact summary magnitude", errMetricsCorrupt));
      return {};
    }
    const int bits = static_cast<int>(len - 1) * 8 + std::bit_width(static_cast<unsigned>(static_cast<std::uint8_t>(b.front())));
    if (bits + static_cast<int>(code / 2) > kMaxBits) {
      r.fail(Errorf("%w: exact summary magnitude bound", errMetricsCorrupt));
      return {};
    }
    appendUvarint(expected, code);
    expected += b;
  }
  const std::string_view taken = before.substr(0, before.size() - r.remaining());
  if (taken != expected) {
    r.fail(Errorf("%w: noncanonical exact summary", errMetricsCorrupt));
    return {};
  }
  return taken;
}

Result<ExactInt> exactValue(std::string_view bytes) {
  binaryReader r(bytes);
  (void)readExact(r);  // checks the form; the parts are read again below
  if (Error e = r.finish()) return Fail(e);
  binaryReader p(bytes);
  const std::uint64_t len = p.uvarint();
  if (len == 0) return ExactInt();
  const std::uint64_t code = p.uvarint();
  ExactInt v = ExactInt::fromMagnitude(p.take(static_cast<std::int64_t>(len)), false);
  v.shiftLeft(static_cast<int>(code / 2));
  v.setNegative((code & 1) != 0);
  return v;
}

}  // namespace quernhold::metrics
