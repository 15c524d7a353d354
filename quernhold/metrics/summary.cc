// Block summaries: the float summary every block carries and the exact sums
// that let aggregates answer a whole block without decoding it.
#include <cmath>

#include "quernhold/metrics/exact.h"
#include "quernhold/metrics/sealed.h"

namespace quernhold::metrics {
namespace {

// The minimum of a and b: -inf decides first, then a NaN (the one already
// kept, else the new one, bits and all), then -0 below +0.
double Minimum(double a, double b) {
  if (std::isinf(a) && a < 0) return a;
  if (std::isinf(b) && b < 0) return b;
  if (std::isnan(a)) return a;
  if (std::isnan(b)) return b;
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return b < a ? b : a;
}

// Mirror of Minimum: +inf decides first, then a NaN (a before b, so the kept one stays), then +0
// above -0.
double Maximum(double a, double b) {
  if (std::isinf(a) && a > 0) return a;
  if (std::isinf(b) && b > 0) return b;
  if (std::isnan(a)) return a;
  if (std::isnan(b)) return b;
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return b > a ? b : a;
}

bool Finite(double v) { return std::isfinite(v); }

}  // namespace

// Samples must not be empty, since front and back are read first. Any kind other than "gauge" is
// summed as a counter, whose min and max stay at the first value.
blockSummary summarize(std::span<const codec::Sample> samples, std::string_view kind) {
  blockSummary s;
  s.last = samples.back().Value;
  s.min = s.max = samples.front().Value;
  s.valid = true;
  const bool gauge = kind == "gauge";
  unsigned resets = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double v = samples[i].Value;
    if (!Finite(v)) s.valid = false;
    if (gauge) {
      s.min = Minimum(s.min, v);
      s.max = Maximum(s.max, v);
      s.sum = v + s.sum;
    } else {
      if (v < 0) s.valid = false;
      if (i > 0) {
        const double p = samples[i - 1].Value;
        // A drop counts as a reset with the counter restarted from zero, so v itself is the
        // increase: 3, 5, 2, 4 gives 2 + 2 + 2 = 6 with one reset.
        if (p > v) {
          ++resets;
          s.increase = v + s.increase;
        } else {
          s.increase = (v - p) + s.increase;
        }
      }
    }
  }
  s.resets = static_cast<std::uint16_t>(resets);
  // Finite samples can still sum to infinity, for example 1e308 twice.
  if (!Finite(s.sum) || !Finite(s.increase)) s.valid = false;
  return s;
}

// Recomputes min and max for both kinds (-0 below +0) and adds the exact sum and increase in
// ExactInt units. A non-finite value, or a negative counter value, returns the float summary as it
// is.
blockSummary exactSummarize(std::span<const codec::Sample> samples, std::string_view kind) {
  blockSummary s = summarize(samples, kind);
  const bool counter = kind != "gauge";
  ExactInt sum, increase, previous;
  double min = 0, max = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double v = samples[i].Value;
    if (!Finite(v) || (counter && v < 0)) return s;
    const ExactInt units = ExactInt::finiteUnits(v);
    sum += units;
    if (i == 0) {
      min = max = v;
    } else {
      if (v < min || (v == 0 && min == 0 && std::signbit(v))) min = v;
      if (v > max || (v == 0 && max == 0 && !std::signbit(v))) max = v;
      if (counter) {
        // Same reset rule as summarize, in exact units; previous holds the prior sample's units.
        if (v < samples[i - 1].Value) {
          increase += units;
        } else {
          increase += units;
          increase -= previous;
        }
      }
    }
    previous = units;
  }
  s.min = min;
  s.max = max;
  s.exactSum = encodeExact(sum);
  s.exactIncrease = encodeExact(increase);
  return s;
}

}  // namespace quernhold::metrics
