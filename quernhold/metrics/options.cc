/*
 * Fills unset engine options and query limits with defaults and refuses out-of-range values as
 * errInvalidMetricsRequest. It also sizes the shared work reservation for reads, aggregates,
 * ingest and maintenance. normalizeOptions normalises the store limits through normalize, and
 * narrowLimits clamps each query's limits to those. The reservation helpers add and multiply with
 * overflow checks, and any overflow becomes errMetricsResourceLimit.
 */
#include "quernhold/metrics/options.h"

#include <chrono>
#include <limits>

#include "quernhold/base/format.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/series.h"

namespace quernhold::metrics {
namespace {

using namespace std::chrono_literals;

// A limit equal to this is refused rather than taken as a capacity.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMaxConcurrent = 65'536;
constexpr std::int64_t kMaxHeadSamplesBound = 1'048'576;
constexpr std::int64_t kMaxHeadBytesBound = 16'777'216;

// Retention, lateness, skew and block span must be a whole multiple of 1'000'000 ticks.
bool WholeMs(Duration d) { return d.count() % 1'000'000 == 0; }

Error Invalid(std::string_view what) { return Errorf("%w: %s", errInvalidMetricsRequest, what); }

Error Overflow() { return Errorf("%w: shared work reservation overflow", errMetricsResourceLimit); }

// Zero means unset, so an explicit zero cannot be requested. Negative values pass through
// unchanged and are refused by the callers.
void Default(std::int64_t& v, std::int64_t d) {
  if (v == 0) v = d;
}
void Default(Duration& v, Duration d) {
  if (v == Duration::zero()) v = d;
}

}  // namespace

// Each field that is negative or exactly INT64_MAX is refused. A zero field takes its default, so
// for example Series 0 becomes 1'000.
Error normalize(Limits& l) {
  struct Field {
    std::int64_t* v;
    std::int64_t d;
  };
  const Field fields[] = {{&l.Series, 1'000},
                          {&l.Blocks, 4'096},
                          {&l.PayloadBytes, 16'777'216},
                          {&l.DecodedSamples, 1'048'576},
                          {&l.OutputSamples, 100'000}};
  for (const Field& f : fields) {
    if (*f.v < 0 || *f.v == kMaxInt) return Invalid("query capacity");
    Default(*f.v, f.d);
  }
  return {};
}

// Defaults are applied before the checks, so a zero MaxBlockSpan becomes 24h before the 1 ms test.
// Lateness has no default, and zero is a valid value for it.
Result<Options> normalizeOptions(Options o) {
  Default(o.Retention, 30 * 24h);
  Default(o.SnapshotTimeout, 5s);
  Default(o.MaintenanceInterval, 1min);
  Default(o.Flush, 15s);
  Default(o.MaxBlockSpan, 24h);
  Default(o.ClockSkew, 10min);
  if (o.MaxBlockSpan < 1ms || !WholeMs(o.MaxBlockSpan)) return Fail(Invalid("block span"));
  if (o.Retention <= Duration::zero() || o.Lateness < Duration::zero() || o.ClockSkew < Duration::zero() ||
      !WholeMs(o.Retention) || !WholeMs(o.Lateness) || !WholeMs(o.ClockSkew) ||
      o.SnapshotTimeout < Duration::zero() || o.MaintenanceInterval < Duration::zero() ||
      o.Flush < Duration::zero())
    return Fail(Invalid("durations"));

  struct Capacity {
    std::int64_t* v;
    std::int64_t d;
  };
  const Capacity capacities[] = {{&o.MaxSeries, 100'000},       {&o.MaxHeadSamples, 4'096},
                                 {&o.MaxBatchSamples, 10'000},  {&o.MaxBatchBytes, 4'194'304},
                                 {&o.MaintenanceSeries, 64},    {&o.MaxReaders, 2}};
  for (const Capacity& c : capacities) {
    if (*c.v < 0) return Fail(Invalid("negative capacity"));
    Default(*c.v, c.d);
  }

  // The concurrency limits are checked before defaulting. MaxConcurrentReads then defaults to
  // MaxReaders, which the loop above has already set (2 if it was zero).
  if (o.MaxConcurrentReads < 0 || o.MaxConcurrentReads > kMaxConcurrent || o.MaxConcurrentIngest < 0 ||
      o.MaxConcurrentIngest > kMaxConcurrent)
    return Fail(Invalid("concurrent work capacity"));
  Default(o.MaxConcurrentReads, o.MaxReaders);
  Default(o.MaxConcurrentIngest, 1);

  // MaxHeadSamples already got its default of 4'096 in the loop, so only its upper bound of
  // 1'048'576 is tested here.
  Default(o.MaxHeadBytes, 262'144);
  if (o.MaxHeadBytes < 1 || o.MaxHeadBytes > kMaxHeadBytesBound || o.MaxHeadSamples > kMaxHeadSamplesBound)
    return Fail(Invalid("mutable head capacity"));

  if (Error err = normalize(o.Limits)) return Fail(err);
  return o;
}

// A zero query field, or one above the store's value, takes the store value; a negative field is
// refused. For example, with a store Series of 1'000, query values 0, 5'000 and 10 give 1'000,
// 1'000 and 10.
Result<Limits> narrowLimits(const Limits& query, const Limits& store) {
  Limits out;
  std::int64_t Limits::*const fields[] = {&Limits::Series, &Limits::Blocks, &Limits::PayloadBytes,
                                           &Limits::DecodedSamples, &Limits::OutputSamples};
  for (auto f : fields) {
    const std::int64_t q = query.*f, s = store.*f;
    if (q < 0) return Fail(Errorf("%w: negative query limit", errInvalidMetricsRequest));
    out.*f = (q == 0 || q > s) ? s : q;
  }
  return out;
}

// Any negative term, or any overflow while adding, fails. A total of zero or less becomes 1, so a
// reservation is never empty.
Result<std::int64_t> reservation(std::span<const std::int64_t> values) {
  std::int64_t sum = 0;
  for (std::int64_t v : values) {
    if (v < 0 || __builtin_add_overflow(sum, v, &sum)) return Fail(Overflow());
  }
  return sum <= 0 ? 1 : sum;
}

// Zero in either factor gives 0, and a negative factor is refused.
Result<std::int64_t> reservedMultiple(std::int64_t count, std::int64_t unit) {
  std::int64_t p = 0;
  if (count < 0 || unit < 0 || __builtin_mul_overflow(count, unit, &p)) return Fail(Overflow());
  return p;
}

// Adds 4 per byte of the label name and of its value. For example, total 100 with host=a gives 100
// + 16 + 4 = 120.
Result<std::int64_t> reserveLabel(std::int64_t total, std::size_t name_bytes, std::size_t value_bytes) {
  auto name = reservedMultiple(static_cast<std::int64_t>(name_bytes), 4);
  if (!name) return name;
  auto value = reservedMultiple(static_cast<std::int64_t>(value_bytes), 4);
  if (!value) return value;
  const std::int64_t terms[] = {total, *name, *value};
  return reservation(terms);
}

// All three products are computed before any error is checked. The first failure is returned, in
// the order decoded, output, series. With default limits the total is 16'777'216 + 16'777'216 +
// 1'600'000 + 256'000 = 35'410'432.
Result<std::int64_t> readReservation(const Limits& l) {
  auto decoded = reservedMultiple(l.DecodedSamples, 16);
  auto output = reservedMultiple(l.OutputSamples, 16);
  auto series = reservedMultiple(l.Series, 256);
  if (!decoded) return decoded;
  if (!output) return output;
  if (!series) return series;
  const std::int64_t terms[] = {l.PayloadBytes, *decoded, *output, *series};
  return reservation(terms);
}

// The read reservation plus 64 per output sample and 2048 per series. With default limits this is
// 35'410'432 + 6'400'000 + 2'048'000 = 43'858'432.
Result<std::int64_t> aggregateReservation(const Limits& l) {
  auto read = readReservation(l);
  auto output = reservedMultiple(l.OutputSamples, 64);
  auto series = reservedMultiple(l.Series, 2048);
  if (!read) return read;
  if (!output) return output;
  if (!series) return series;
  const std::int64_t terms[] = {*read, *output, *series};
  return reservation(terms);
}

// Each batch adds 64 per sample, 64 per label plus one, and 4 per byte of each label name and
// value, with the series name paired with an 8-byte name. Twice MaxHeadBytes and a fixed 524'288
// are added once. For example, 10 samples of cpu{host=a} give 832, and 1'049'408 in total with
// default options.
Result<std::int64_t> ingestReservation(std::span<const Batch> batches, const Options& o) {
  std::int64_t total = 0;
  for (const Batch& b : batches) {
    auto samples = reservedMultiple(static_cast<std::int64_t>(b.Samples.size()), 64);
    if (!samples) return samples;
    auto labels = reservedMultiple(static_cast<std::int64_t>(b.Series.Labels.size()) + 1, 64);
    if (!labels) return labels;
    const std::int64_t terms[] = {total, *samples, *labels};
    auto t = reservation(terms);
    if (!t) return t;
    t = reserveLabel(*t, 8, b.Series.Name.size());  // "__name__"
    if (!t) return t;
    for (const auto& [name, value] : b.Series.Labels) {
      t = reserveLabel(*t, name.size(), value.size());
      if (!t) return t;
    }
    total = *t;
  }
  auto heads = reservedMultiple(o.MaxHeadBytes, 2);
  if (!heads) return heads;
  const std::int64_t terms[] = {total, *heads, 524'288};
  return reservation(terms);
}

// Twice MaxHeadBytes, a fixed 1'048'576, 128 per head sample and another 524'288. With default
// options this is 524'288 + 1'048'576 + 524'288 + 524'288 = 2'621'440.
Result<std::int64_t> maintenanceReservation(const Options& o) {
  auto heads = reservedMultiple(o.MaxHeadBytes, 2);
  auto samples = reservedMultiple(o.MaxHeadSamples, 128);
  if (!heads) return heads;
  if (!samples) return samples;
  const std::int64_t terms[] = {*heads, 1'048'576, *samples, 524'288};
  return reservation(terms);
}

}  // namespace quernhold::metrics
