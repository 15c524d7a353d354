#include "quernhold/metrics/exact.h"

#include <gmp.h>
#include <mpfr.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/exact_oracle_test_util.h"

namespace quernhold::metrics {
namespace {

using namespace std::string_literals;

// GMP's value of an exact integer.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

void ToMpz(const ExactInt& x, Mpz& out) {
  mpz_import(out.v, ExactInt::kLimbs, -1, 8, 0, 0, x.limbs().data());
  if (x.negative()) mpz_neg(out.v, out.v);
}

void UnitsMpz(double x, Mpz& out) { oracle::UnitsMpz(x, out.v); }

double MpfrQuotient(const Mpz& num, unsigned long den) { return oracle::RoundedUnits(num.v, den); }

double Bits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

TEST(Exact, UnitsAndSumsAgainstGmp) {
  std::mt19937_64 rng(11);
  const double specials[] = {0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::min(), 0.1, 1e-310};
  ExactInt sum;
  Mpz want, unit;
  for (int i = 0; i < 2000; ++i) {
    double x = i < 10 ? specials[i] : Bits(rng());
    if (!std::isfinite(x)) continue;
    const ExactInt u = ExactInt::finiteUnits(x);
    UnitsMpz(x, unit);
    Mpz got;
    ToMpz(u, got);
    ASSERT_EQ(mpz_cmp(got.v, unit.v), 0) << x;
    if (i % 3 == 0) {
      sum -= u;
      mpz_sub(want.v, want.v, unit.v);
    } else {
      sum += u;
      mpz_add(want.v, want.v, unit.v);
    }
    Mpz s;
    ToMpz(sum, s);
    ASSERT_EQ(mpz_cmp(s.v, want.v), 0) << i;
  }
  sum.mulSmall(1000);
  mpz_mul_ui(want.v, want.v, 1000);
  Mpz s;
  ToMpz(sum, s);
  EXPECT_EQ(mpz_cmp(s.v, want.v), 0);
  EXPECT_LE(sum.bitLength(), 2180);
}

// The in-place add of a float's units agrees with GMP on inputs made to
// cancel, cross zero, carry and borrow across many limbs.
TEST(Exact, AddUnitsAgainstGmp) {
  std::mt19937_64 rng(29);
  const double max = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  struct Step {
    double x;
    bool negate;
  };
  std::vector<std::vector<Step>> cases = {
      {{1.0, false}, {1.0, true}},                               // back to zero
      {{tiny, false}, {max, true}, {max, false}},                // across zero with a full borrow
      {{max, false}, {max, false}, {tiny, false}, {max, true}},  // carries into the top limbs
      {{-0.0, false}, {0.0, true}, {1e-310, true}},
      {{0.1, false}, {0.2, false}, {0.3, true}},
      {{1e300, true}, {1e-300, false}, {1e300, false}},
  };
  std::vector<Step> random;
  for (int i = 0; i < 4000; ++i) {
    double x = Bits(rng());
    if (!std::isfinite(x)) continue;
    if (i % 5 == 0) x = std::ldexp(1.0, static_cast<int>(rng() % 2098) - 1074);  // single bits anywhere
    random.push_back({x, (rng() & 1) != 0});
  }
  cases.push_back(random);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    ExactInt fast, slow;
    Mpz want, unit;
    for (std::size_t i = 0; i < cases[c].size(); ++i) {
      const auto [x, negate] = cases[c][i];
      fast.addUnits(x, negate);
      const ExactInt u = ExactInt::finiteUnits(x);
      if (negate) slow -= u;
      else slow += u;
      UnitsMpz(x, unit);
      if (negate) mpz_sub(want.v, want.v, unit.v);
      else mpz_add(want.v, want.v, unit.v);
      Mpz got;
      ToMpz(fast, got);
      ASSERT_EQ(mpz_cmp(got.v, want.v), 0) << "case " << c << ", step " << i;
      ASSERT_TRUE(fast == slow) << "case " << c << ", step " << i;  // sign of zero included
    }
  }
}

TEST(Exact, RoundingAgainstMpfr) {
  // The two-step rounding: 2^51 + 1.4 units is 2^51 + 1.5 at 53 bits, then
  // 2^51 + 2 on the subnormal grid.
  ExactInt n = ExactInt(5);
  n.shiftLeft(51);
  n += ExactInt(7);
  const Rounded r = roundedQuotient(n, 5);
  EXPECT_EQ(r.value, std::ldexp(std::ldexp(1.0, 51) + 2, -1074));
  EXPECT_FALSE(r.overflow);

  // Ten times 0.1 is exactly 1.0 once rounded.
  ExactInt ten;
  for (int i = 0; i < 10; ++i) ten += ExactInt::finiteUnits(0.1);
  EXPECT_EQ(roundedExact(ten).value, 1.0);

  ExactInt huge = ExactInt::finiteUnits(std::numeric_limits<double>::max());
  huge += huge;
  EXPECT_TRUE(roundedExact(huge).overflow);
  EXPECT_EQ(roundedExact(-huge).value, -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(roundedExact(ExactInt()).overflow);
  EXPECT_EQ(std::signbit(roundedExact(ExactInt()).value), false);

  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) {
    ExactInt v;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 5); ++k) {
      const double x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 2200) - 1180);
      if (rng() & 1) v += ExactInt::finiteUnits(x);
      else v -= ExactInt::finiteUnits(x);
    }
    const unsigned long den = i % 3 == 0 ? 1 : 1 + rng() % 1000000007ull;
    Mpz z;
    ToMpz(v, z);
    const double want = mpz_sgn(z.v) == 0 ? 0.0 : MpfrQuotient(z, den);
    const Rounded got = roundedQuotient(v, den);
    ASSERT_EQ(std::memcmp(&got.value, &want, 8), 0) << i << " " << got.value << " vs " << want;
    ASSERT_EQ(got.overflow, std::isinf(want));
  }
}

TEST(Exact, StoredForm) {
  EXPECT_EQ(encodeExact(ExactInt()), "\x00"s);
  // 4 × 2^1074 units... as the increase 4.0: m = 1, t = 1076.
  const std::string four = encodeExact(ExactInt::finiteUnits(4.0));
  EXPECT_EQ(four, "\x01\xe8\x10\x01"s);
  const std::string neg = encodeExact(ExactInt(-6));
  EXPECT_EQ(neg, "\x01\x03\x03"s);
  for (const std::string& form : {four, neg, "\x00"s, encodeExact(ExactInt::finiteUnits(1e300))}) {
    auto v = exactValue(form);
    ASSERT_TRUE(v);
    EXPECT_EQ(encodeExact(*v), form);
  }
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"\x01\x02\x00"s, "corrupt metrics data: exact summary magnitude"},
      {"\x01\x02\x02"s, "corrupt metrics data: exact summary magnitude"},
      {"\x02\x00\x00\x01"s, "corrupt metrics data: exact summary magnitude"},
      {"\x81\x00\x02\x03"s, "corrupt metrics data: noncanonical exact summary"},
      {"\x80\x00"s, "corrupt metrics data: noncanonical exact summary"},
      {"\x01\xf4\x20\x01"s, "corrupt metrics data: exact summary exponent"},
      {"\x01\xf2\x20\x03"s, "corrupt metrics data: exact summary magnitude bound"},
      {"\x89\x02"s, "corrupt metrics data: binary size exceeds limit"},
      {"\x01\x02"s, "corrupt metrics data: truncated binary field"},
      {"\x01\x02\x03\x00"s, "corrupt metrics data: trailing binary fields"},
  };
  for (const auto& k : cases) {
    auto r = exactValue(k.bytes);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().Text(), k.text);
    EXPECT_TRUE(Is(r.error(), errMetricsCorrupt));
  }
}

}  // namespace
}  // namespace quernhold::metrics
