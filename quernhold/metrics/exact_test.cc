#include "quernhold/metrics/exact.h"

#include <gmp.h>
#include <mpfr.h>
#include <gtest/gtest.h>

#include <bit>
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

// The window holds want exactly, and rounds it as the stored exact value
// rounds.
void ExpectHolds(const exactWindow& w, const Mpz& want, const char* what) {
  Mpz got;
  ToMpz(w.total(), got);
  EXPECT_EQ(mpz_cmp(got.v, want.v), 0) << what;
  const Rounded r = w.rounded(), wide = roundedExact(w.total());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value), std::bit_cast<std::uint64_t>(wide.value)) << what;
}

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

// The 128-bit window of a running sum against GMP: values whose exponents
// spread past the window (it spills into the wide integer), that cancel to
// zero, subnormals, sums that overflow the float range, more values than the
// window takes before it must spill, and windows joined at every split.
TEST(Exact, WindowAgreesWithGmpAcrossSpreadsAndCancellation) {
  std::mt19937_64 rng(31);
  const double max = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  struct Step {
    double x;
    bool negate;
  };
  std::vector<std::vector<Step>> cases = {
      {{1.0, false}, {1.0, true}},                                            // cancels to +0
      {{-0.0, false}, {0.0, true}, {-0.0, false}},                            // zeros only
      {{0.1, false}, {0.2, false}, {0.3, true}},                              // one exponent
      {{1e300, false}, {1e-300, false}, {1e300, true}},                       // spread, then cancel
      {{tiny, false}, {max, false}, {max, false}, {tiny, true}, {max, true}},  // the whole range, overflow
      {{1.0, false}, {std::ldexp(1.0, 32), false}, {std::ldexp(1.0, 33), false},  // the window's edges
       {std::ldexp(1.0, -32), false}, {std::ldexp(1.0, -33), false}, {std::ldexp(1.0, 64), true}},
      {{tiny, false}, {std::ldexp(1.0, -1022), false}, {std::ldexp(3.0, -1060), true}},  // subnormal grid
      // 65 bits inside one window: the guard bit alone is a tie (to even),
      // with a sticky bit below it the sum rounds up.
      {{1.0, false}, {std::ldexp(1.0, 32), false}, {std::ldexp(1.0, -21), false}},
      {{1.0, false}, {std::ldexp(1.0, 32), false}, {std::ldexp(1.0, -21), false}, {std::ldexp(1.0, -32), false}},
      {{1.0, true}, {std::ldexp(1.0, 32), true}, {std::ldexp(3.0, -21), true}, {std::ldexp(1.0, -32), false}},
  };
  std::vector<Step> near, spread, random;
  for (int i = 0; i < 1000; ++i)  // past 256 values in one window, all of one magnitude
    near.push_back({1000 + static_cast<double>(rng() % 100'000) / 100, i % 7 == 0});
  for (int i = 0; i < 600; ++i)  // every value far from the one before
    spread.push_back({std::ldexp(1.0 + static_cast<double>(rng() % 1024) / 1024, (i % 2 ? 1 : -1) * static_cast<int>(rng() % 1000)),
                      (rng() & 1) != 0});
  for (int i = 0; i < 2000; ++i) {
    const double x = Bits(rng());
    if (std::isfinite(x)) random.push_back({x, (rng() & 1) != 0});
  }
  cases.push_back(near);
  cases.emplace_back(near.begin(), near.begin() + 200);  // rounded inside the window, unspilled
  cases.push_back(spread);
  cases.push_back(random);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::vector<Step>& steps = cases[c];
    exactWindow w;
    Mpz want, unit, got;
    for (const auto [x, negate] : steps) {
      if (negate) w.sub(x);
      else w.add(x);
      UnitsMpz(x, unit);
      if (negate) mpz_sub(want.v, want.v, unit.v);
      else mpz_add(want.v, want.v, unit.v);
    }
    const ExactInt total = w.total();
    ToMpz(total, got);
    ASSERT_EQ(mpz_cmp(got.v, want.v), 0) << "case " << c;
    const Rounded r = w.rounded(), wide = roundedExact(total);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value), std::bit_cast<std::uint64_t>(wide.value)) << "case " << c;
    EXPECT_EQ(r.overflow, wide.overflow) << "case " << c;
    if (!r.overflow) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value), std::bit_cast<std::uint64_t>(MpfrQuotient(want, 1))) << "case " << c;
    }
    // Two windows over the halves, joined, hold the same sum.
    for (std::size_t split : {std::size_t{0}, steps.size() / 3, steps.size()}) {
      exactWindow a, b;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        exactWindow& into = i < split ? a : b;
        if (steps[i].negate) into.sub(steps[i].x);
        else into.add(steps[i].x);
      }
      a.join(b);
      EXPECT_TRUE(a.total() == total) << "case " << c << ", split " << split;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.rounded().value), std::bit_cast<std::uint64_t>(r.value)) << "case " << c;
    }
    w.clear();
    EXPECT_TRUE(w.total().isZero());
    EXPECT_FALSE(w.spilled());
  }
}

// Runs of values folded at once (as a bucket's run is) hold the sum GMP
// gives, whatever their signs, exponents and lengths, and however many runs
// share one window.
TEST(Exact, RunsAgreeWithGmp) {
  std::mt19937_64 rng(77);
  const double tiny = std::numeric_limits<double>::denorm_min(), max = std::numeric_limits<double>::max();
  auto counter = [&](int n, double from) {  // one exponent, mostly
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(from += static_cast<double>(rng() % 2'000) / 100);
    return v;
  };
  std::vector<double> mixed, random, edge = {1.0};  // then 64 bits above the window's base
  edge.insert(edge.end(), 1'100, std::nextafter(std::ldexp(1.0, 33), 0.0));
  for (int i = 0; i < 300; ++i) mixed.push_back(std::ldexp(1.0 + static_cast<double>(rng() % 1024) / 1024, static_cast<int>(rng() % 200) - 100));
  while (random.size() < 600)
    if (const double x = Bits(rng()); std::isfinite(x)) random.push_back(x);
  struct Case {
    const char* what;
    std::vector<double> values;
    std::vector<std::size_t> runs;  // run lengths, repeated to the end
  };
  const std::vector<Case> cases = {
      {"one exponent, one run", {1.5, 1.25, 1.75, 1.0}, {4}},
      {"one exponent, many runs past 256 values", counter(2'000, 1'100'000), {20}},
      {"crossing a power of two", counter(400, 1'000), {7, 20, 64}},
      {"far from the window's base", {1.0, 1.5, std::ldexp(1.0, 80), std::ldexp(1.5, 80), 1.0, 1.25}, {2}},
      {"zeros and negative zeros", {0.0, -0.0, 3.0, 3.5, -0.0, 0.0, 3.25}, {3, 4}},
      {"negatives cancel", {5.0, -5.0, 2.5, -2.5, 1.0, -3.0}, {2, 4}},
      {"subnormals", {tiny, tiny, 3 * tiny, std::ldexp(1.0, -1022), tiny}, {5, 2}},
      {"one run of 300", counter(300, 10), {300}},
      {"the window's top edge, past 256 values", edge, {1, 20}},
      {"the largest values", {max, max, max, -max, max}, {3, 2}},
      {"spread exponents", mixed, {1, 16, 256, 27}},
      {"random bits", random, {5, 240, 31}},
  };
  for (const Case& c : cases) {
    exactWindow w;
    Mpz want, unit;
    std::size_t at = 0;
    for (std::size_t r = 0; at < c.values.size(); ++r) {
      const std::size_t n = std::min(c.runs[r % c.runs.size()], c.values.size() - at);
      w.addAll(std::span(c.values).subspan(at, n));
      at += n;
    }
    for (const double x : c.values) {
      UnitsMpz(x, unit);
      mpz_add(want.v, want.v, unit.v);
    }
    ExpectHolds(w, want, c.what);
  }
}

// A run added only when clean: runs of non-negative finite values are added
// (the sum GMP gives); a run holding a negative value, a negative zero, an
// infinity or a NaN is declined and leaves the sum as it was.
TEST(Exact, CleanRunsAgreeWithGmp) {
  std::mt19937_64 rng(91);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min(), max = std::numeric_limits<double>::max();
  std::vector<double> counter;
  for (double v = 1'100'000; counter.size() < 700;) counter.push_back(v += static_cast<double>(rng() % 2'000) / 100);
  struct Case {
    const char* what;
    std::vector<double> values;
    bool clean;
  };
  std::vector<Case> cases = {
      {"one exponent", {1.5, 1.25, 1.75, 1.0}, true},
      {"a counter's runs", {}, true},
      {"zeros, subnormals and the largest", {0.0, tiny, 3 * tiny, max, 0.0, max}, true},
      {"spread exponents", {std::ldexp(1.0, 80), 1.0, std::ldexp(1.0, -900), 7.0}, true},
      {"a negative", {1.0, 2.0, -3.0, 4.0}, false},
      {"a negative zero", {1.0, -0.0, 2.0}, false},
      {"an infinity", {1.0, inf}, false},
      {"a NaN", {nan, 1.0}, false},
      {"exponents or-ed to all ones", {std::ldexp(1.0, 1023), std::ldexp(1.0, -1022), 1.0, 2.0}, true},
      {"the largest NaN's bits", {Bits(0x7fffffffffffffff)}, false},
  };
  for (std::size_t at = 0; at < counter.size(); at += 20)
    cases[1].values.insert(cases[1].values.end(), counter.begin() + static_cast<std::ptrdiff_t>(at),
                           counter.begin() + static_cast<std::ptrdiff_t>(at + 20));
  for (const Case& c : cases) {
    // Each run twice over a window that already holds a sum, in runs of 20.
    exactWindow w;
    w.add(2.5);
    Mpz want, unit;
    UnitsMpz(2.5, want);
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t at = 0; at < c.values.size(); at += 20) {
        const auto run = std::span(c.values).subspan(at, std::min<std::size_t>(20, c.values.size() - at));
        EXPECT_EQ(w.addAllClean(run), c.clean) << c.what;
        if (!c.clean) continue;
        for (const double x : run) {
          UnitsMpz(x, unit);
          mpz_add(want.v, want.v, unit.v);
        }
      }
    ExpectHolds(w, want, c.what);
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
      {"\x01\x82\x00\x03"s, "corrupt metrics data: noncanonical exact summary"},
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
