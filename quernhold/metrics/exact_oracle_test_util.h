// GMP and MPFR as an independent oracle of exact sums in tests: a float's
// units of 2^-1074 as a GMP integer, and a quotient of units rounded as the
// engine rounds (53 significant bits, then the float grid).
#pragma once

#include <gmp.h>
#include <mpfr.h>

#include <cmath>

namespace quernhold::metrics::oracle {

// GMP's units of a finite float.
inline void UnitsMpz(double x, mpz_t out) {
  int e = 0;
  const double m = std::frexp(x, &e);  // x = m * 2^e, |m| in [0.5, 1)
  mpz_set_d(out, std::ldexp(m, 53));
  const int shift = e - 53 + 1074;
  if (shift >= 0)
    mpz_mul_2exp(out, out, static_cast<unsigned long>(shift));
  else
    mpz_tdiv_q_2exp(out, out, static_cast<unsigned long>(-shift));
}

// MPFR's num / den units rounded to 53 significant bits, then down to the
// float grid with its subnormals, ties to even both times.
inline double RoundedUnits(const mpz_t num, unsigned long den) {
  mpfr_t n, q;
  mpfr_init2(n, 8192);  // holds any sum of the engine's exactly
  mpfr_init2(q, 53);
  mpfr_set_z(n, num, MPFR_RNDN);
  mpfr_div_ui(q, n, den, MPFR_RNDN);
  mpfr_mul_2si(q, q, -1074, MPFR_RNDN);
  const double d = mpfr_get_d(q, MPFR_RNDN);
  mpfr_clear(n);
  mpfr_clear(q);
  return d;
}

}  // namespace quernhold::metrics::oracle
