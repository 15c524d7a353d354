// Aggregate: buckets aligned on the range's start, one accumulator live per
// series, blocks that lie inside one bucket answered from their exact
// summaries, groups joined bucket by bucket.
#include "quernhold/metrics/aggregate.h"

#include <algorithm>
#include <cmath>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::size_t kMaxGroupLabels = 128;
constexpr std::size_t kMaxGroupLabel = 256;
constexpr std::int64_t kExactCount = std::int64_t{1} << 53;

constexpr std::pair<std::string_view, aggregateOp> kOps[] = {
    {"avg", aggregateOp::avg}, {"count", aggregateOp::count}, {"delta", aggregateOp::delta},
    {"increase", aggregateOp::increase}, {"max", aggregateOp::max}, {"min", aggregateOp::min},
    {"rate", aggregateOp::rate}, {"sum", aggregateOp::sum}};

std::string_view OpName(aggregateOp op) {
  for (const auto& [name, o] : kOps)
    if (o == op) return name;
  return {};
}

// x as a value of this series: counters refuse what cannot be a count.
Error CheckValue(bool counter, double x) {
  if (counter && (!std::isfinite(x) || x < 0)) return errInvalidCounterInput;
  if (!std::isfinite(x)) return errNonfiniteAggregateInput;
  return {};
}

void Extremes(bucketAccumulator& a, double lo, double hi) {
  if (a.count == 0) {
    a.minimum = lo;
    a.maximum = hi;
    return;
  }
  if (lo < a.minimum || (lo == 0 && a.minimum == 0 && std::signbit(lo))) a.minimum = lo;
  if (hi > a.maximum || (hi == 0 && a.maximum == 0 && !std::signbit(hi))) a.maximum = hi;
}

// The step of a counter from the bucket's last value to x.
void Step(bucketAccumulator& a, double x) {
  if (a.count > 0) {
    if (x < a.previousValue) {
      a.exact.addUnits(x);
      ++a.resets;
    } else {
      a.exact.addUnits(x);
      a.exact.addUnits(a.previousValue, true);
    }
  }
  a.previousValue = x;
}

bool GroupLabelOK(const std::string& l) {
  return !l.empty() && !l.starts_with("__") && l.size() <= kMaxGroupLabel && ValidUTF8(l);
}

}  // namespace

std::optional<aggregateOp> parseOp(std::string_view op) {
  for (const auto& [name, o] : kOps)
    if (name == op) return o;
  return std::nullopt;
}

Error bucketAccumulator::add(aggregateOp op, bool counter, double x) {
  if (Error err = CheckValue(counter, x)) return err;
  Extremes(*this, x, x);
  switch (op) {
    case aggregateOp::avg:
    case aggregateOp::sum: exact.addUnits(x); break;
    case aggregateOp::delta:
      if (count == 0) firstValue = x;
      previousValue = x;
      break;
    case aggregateOp::increase:
    case aggregateOp::rate: Step(*this, x); break;
    default: break;
  }
  ++count;
  return {};
}

Error bucketAccumulator::mergeSummary(aggregateOp op, bool counter, const storedBlock& block) {
  const blockSummary& s = block.summary;
  std::int64_t total;
  if (__builtin_add_overflow(count, static_cast<std::int64_t>(block.head.Count), &total))
    return Errorf("%w: aggregate summary count", errMetricsResourceLimit);
  if (Error err = CheckValue(counter, block.head.First)) return err;
  if (Error err = CheckValue(counter, s.last)) return err;
  Extremes(*this, s.min, s.max);
  switch (op) {
    case aggregateOp::avg:
    case aggregateOp::sum: {
      auto sum = exactValue(s.exactSum);
      if (!sum) return sum.error();
      exact += *sum;
      break;
    }
    case aggregateOp::delta:
      if (count == 0) firstValue = block.head.First;
      previousValue = s.last;
      break;
    case aggregateOp::increase:
    case aggregateOp::rate: {
      Step(*this, block.head.First);
      auto increase = exactValue(s.exactIncrease);
      if (!increase) return increase.error();
      if (increase->negative()) return Errorf("%w: negative exact increase", errMetricsCorrupt);
      exact += *increase;
      resets += s.resets;
      previousValue = s.last;
      break;
    }
    default: break;
  }
  count = total;
  return {};
}

Error bucketAccumulator::join(const bucketAccumulator& o) {
  std::int64_t total;
  if (__builtin_add_overflow(count, o.count, &total))
    return Errorf("%w: aggregate group count", errMetricsResourceLimit);
  Extremes(*this, o.minimum, o.maximum);
  count = total;
  resets += o.resets;
  exact += o.exact;
  return {};
}

AggregateBucket bucketAccumulator::result(aggregateOp op) const {
  AggregateBucket b{.From = from, .To = to, .Count = count};
  Rounded r;
  switch (op) {
    case aggregateOp::avg: r = roundedQuotient(exact, static_cast<std::uint64_t>(count)); break;
    case aggregateOp::sum:
    case aggregateOp::delta:
    case aggregateOp::increase: r = roundedExact(exact); break;
    case aggregateOp::rate: {
      ExactInt scaled = exact;
      scaled.mulSmall(1000);
      r = roundedQuotient(scaled, static_cast<std::uint64_t>(to - from));
      break;
    }
    case aggregateOp::max: r.value = maximum; break;
    case aggregateOp::min: r.value = minimum; break;
    case aggregateOp::count: r.value = static_cast<double>(count); break;
  }
  b.Value = r.value;
  if (op == aggregateOp::sum || op == aggregateOp::delta || op == aggregateOp::increase || op == aggregateOp::rate)
    b.Resets = resets;
  if (op != aggregateOp::max && op != aggregateOp::min && op != aggregateOp::count) b.Overflow = r.overflow;
  return b;
}

Result<checkedAggregate> checkAggregate(const detail::State& s, const AggregateRange& a) {
  const std::int64_t width = a.Width.count();
  if (width < kMillisecond || width % kMillisecond != 0)
    return Fail(Errorf("%w: aggregate bucket width", errInvalidMetricsRequest));
  auto op = parseOp(a.Op);
  if (!op) return Fail(Errorf("%w: aggregate operation", errInvalidMetricsRequest));
  if (a.By && a.Without)
    return Fail(Errorf("%w: an aggregate groups by labels or without them, not both", errInvalidMetricsRequest));
  const auto& grouping = a.By ? a.By : a.Without;
  if (grouping) {
    for (const std::string& l : *grouping)
      if (!GroupLabelOK(l)) return Fail(Errorf("%w: group by label %q", errInvalidMetricsRequest, l));
    if (grouping->size() > kMaxGroupLabels)
      return Fail(Errorf("%w: a grouping of more than %d labels", errInvalidMetricsRequest,
                         static_cast<int>(kMaxGroupLabels)));
  }
  auto range = checkRange(s, a.Range);
  if (!range) return Fail(range.error());
  checkedAggregate c{std::move(*range), *op};
  c.range.selection = aggregateSelection{c.range.from, width / kMillisecond};
  return c;
}

struct aggregation::seriesBuckets {
  bool counter = false;
  bucketAccumulator acc;
  std::int64_t last = 0;
  bool folded = false;
  std::vector<AggregateBucket> buckets;
  bucketGroup* group = nullptr;
};

aggregation::aggregation(const AggregateRange& a, const checkedAggregate& c)
    : op_(c.op),
      origin_(c.range.selection->origin),
      width_(c.range.selection->width),
      from_(c.range.start),
      to_(c.range.to),
      limit_(c.range.limits.OutputSamples),
      by_(a.By),
      without_(a.Without) {}

Error aggregation::check(const bucketAccumulator& acc) const {
  if (op_ == aggregateOp::count && acc.count > kExactCount)
    return Errorf("%w: exact count representation", errMetricsResourceLimit);
  return {};
}

// Flushes the series' accumulator into its buckets or its group.
Error aggregation::emit(seriesBuckets& sb) {
  bucketAccumulator& acc = sb.acc;
  if (acc.count == 0) return {};
  if (op_ == aggregateOp::delta) {
    acc.exact = ExactInt();
    acc.exact.addUnits(acc.previousValue);
    acc.exact.addUnits(acc.firstValue, true);
  }
  Error err;
  if (sb.group) {
    auto it = sb.group->buckets.find(acc.from);
    if (it == sb.group->buckets.end()) {
      if (output_ == limit_) return queryLimit("output buckets", output_ + 1, limit_);
      ++output_;
      bucketAccumulator empty;
      empty.from = acc.from;
      empty.to = acc.to;
      it = sb.group->buckets.emplace(acc.from, empty).first;
    }
    err = it->second.join(acc);
  } else if (!(err = check(acc))) {
    if (output_ == limit_) return queryLimit("output buckets", output_ + 1, limit_);
    AggregateBucket b = acc.result(op_);
    b.Partial = b.From < from_;
    sb.buckets.push_back(b);
    ++output_;
  }
  acc = bucketAccumulator();
  return err;
}

aggregation::bucketGroup* aggregation::groupOf(const seriesRead& read) {
  Series s = seriesOf(read.series);
  Labels kept;
  for (const auto& [name, value] : s.Labels) {
    bool named = false;
    const auto& list = by_ ? *by_ : *without_;
    for (const std::string& l : list)
      if (l == name) named = true;
    if (by_ ? named : !named) kept.emplace(name, value);
  }
  std::string key = s.Kind + " " + formatSeries(s.Name, kept);
  auto [it, added] = groups_.try_emplace(std::move(key));
  if (added) it->second.series = Series{s.Name, s.Kind, std::move(kept)};
  return &it->second;
}

Result<std::vector<AggregateResult>> aggregation::fold(const Context& ctx, const valueCodecs& codecs,
                                                       std::vector<seriesRead>& reads) {
  std::vector<AggregateResult> out;
  const bool grouping = by_ || without_;
  for (seriesRead& read : reads) {
    const bool counter = read.series.kind == kCounter;
    if ((op_ == aggregateOp::increase || op_ == aggregateOp::rate) && !counter)
      return Fail(Errorf("%w: %s requires a counter series", errInvalidMetricsRequest, OpName(op_)));
    if (op_ == aggregateOp::delta && read.series.kind != kGauge)
      return Fail(Errorf("%w: delta requires a gauge series; a counter's is its increase", errInvalidMetricsRequest));
    seriesBuckets sb;
    sb.counter = counter;
    if (!grouping) {
      const std::uint64_t span = static_cast<std::uint64_t>(to_) - static_cast<std::uint64_t>(from_);
      sb.buckets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(span / static_cast<std::uint64_t>(width_) + 2, 4096)));
    }
    if (grouping) sb.group = groupOf(read);
    // Starts the accumulator of t's bucket, flushing the one before.
    auto enter = [&](std::int64_t t) -> Error {
      const std::int64_t b = static_cast<std::int64_t>(
          static_cast<std::uint64_t>(origin_) +
          (static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(origin_)) / static_cast<std::uint64_t>(width_) *
              static_cast<std::uint64_t>(width_));
      if (sb.acc.count > 0 && sb.acc.from != b)
        if (Error err = emit(sb)) return err;
      sb.acc.from = b;
      std::int64_t e;
      if (__builtin_add_overflow(b, width_, &e)) e = INT64_MAX;
      sb.acc.to = std::min(e, to_);
      return {};
    };
    auto sample = [&](std::int64_t t, double x) -> Error {
      if (t < from_ || t >= to_) return {};
      if (sb.folded && t <= sb.last) return Errorf("%w: overlapping samples", errMetricsCorrupt);
      sb.folded = true;
      sb.last = t;
      if (sb.acc.count == 0 || t >= sb.acc.to || t < sb.acc.from)
        if (Error err = enter(t)) return err;
      if (Error err = sb.acc.add(op_, counter, x)) return Errorf("aggregate sample at %d: %w", t, err);
      return {};
    };
    for (const storedBlock& b : read.blocks) {
      if (ctx.Done()) return Fail(ctx.Err());
      if (!b.summarized) {
        if (Error err = visitBlock(ctx, codecs, sample, b)) return Fail(err);
        continue;
      }
      if (counter && b.summary.min < 0) return Fail(errInvalidCounterInput);
      if (sb.folded && b.head.Start <= sb.last)
        return Fail(Errorf("%w: overlapping summary samples", errMetricsCorrupt));
      if (Error err = enter(b.head.Start)) return Fail(err);
      if (Error err = sb.acc.mergeSummary(op_, counter, b)) return Fail(err);
      sb.folded = true;
      sb.last = b.head.End;
    }
    if (Error err = visitHead(ctx, codecs.decoder, sample, read.head)) return Fail(err);
    if (Error err = emit(sb)) return Fail(err);
    if (!grouping && !sb.buckets.empty()) out.push_back({seriesOf(read.series), std::move(sb.buckets)});
  }
  if (!grouping) return out;
  for (auto& [key, g] : groups_) {
    if (g.buckets.empty()) continue;
    AggregateResult r{g.series, {}};
    for (const auto& [from, acc] : g.buckets) {
      if (Error err = check(acc)) return Fail(err);
      AggregateBucket b = acc.result(op_);
      b.Partial = b.From < from_;
      r.Buckets.push_back(b);
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<AggregateResult>> Store::Aggregate(const Context& ctx, const AggregateRange& a) {
  detail::State& s = *state_;
  detail::Call call(*s.life);
  auto slot = s.admit(call, ctx, s.readSlots);
  if (!slot) return Fail(slot.error());
  auto checked = checkAggregate(s, a);
  if (!checked) return Fail(checked.error());
  const preparedRange& p = checked->range;
  if (p.start >= p.to) return std::vector<AggregateResult>();
  auto memory = s.reserve(call, ctx, [&] { return aggregateReservation(p.limits); });
  if (!memory) return Fail(memory.error());
  queryBudget budget(p.limits);
  auto reads = fetchSnapshotSpending(s, ctx, p, budget);
  if (!reads) return Fail(reads.error());
  aggregation fold(a, *checked);
  auto out = fold.fold(ctx, s.codecs(), *reads);
  if (!out) return out;
  s.queried.fetch_add(1, std::memory_order_relaxed);
  return out;
}

}  // namespace quernhold::metrics
