// Aggregate: buckets aligned on the range's start, one accumulator live per
// series, blocks that lie inside one bucket answered from their exact
// summaries, groups joined bucket by bucket.
#include "quernhold/metrics/aggregate.h"

#include <algorithm>
#include <bit>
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
    a.exact.add(x);
    if (x < a.previousValue) ++a.resets;
    else a.exact.sub(a.previousValue);
  }
  a.previousValue = x;
}

// The steps of step from t that stay below end (end > t).
std::uint64_t StepsBelow(std::int64_t t, std::int64_t end, std::uint64_t step) {
  const std::uint64_t gap = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(t);
  return gap / step + (gap % step != 0);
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
    case aggregateOp::sum: exact.add(x); break;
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
      exact.add(*sum);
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
      exact.add(*increase);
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
  exact.join(o.exact);
  return {};
}

void bucketAccumulator::addValues(aggregateOp op, std::span<const double> xs) {
  if (xs.empty()) return;
  switch (op) {
    case aggregateOp::avg:
    case aggregateOp::sum: exact.addAll(xs); break;
    case aggregateOp::delta:
      if (count == 0) firstValue = xs.front();
      previousValue = xs.back();
      break;
    case aggregateOp::increase:
    case aggregateOp::rate: {
      // The steps telescope: the increase from start to the last value is
      // their difference plus the value before each reset.
      std::size_t i = count == 0 ? 1 : 0;
      const double start = count == 0 ? xs.front() : previousValue;
      double prev = start;
      for (; i < xs.size(); ++i) {
        if (xs[i] < prev) {
          exact.add(prev);
          ++resets;
        }
        prev = xs[i];
      }
      exact.add(prev);
      exact.sub(start);
      previousValue = prev;
      break;
    }
    case aggregateOp::max:
    case aggregateOp::min:
      for (const double x : xs) {
        Extremes(*this, x, x);
        ++count;
      }
      return;
    case aggregateOp::count: break;
  }
  count += static_cast<std::int64_t>(xs.size());
}

void bucketAccumulator::addRise(std::span<const double> xs) {
  if (xs.empty()) return;
  exact.add(xs.back());
  exact.sub(count == 0 ? xs.front() : previousValue);
  previousValue = xs.back();
  count += static_cast<std::int64_t>(xs.size());
}

bool risingClean(double before, std::span<const double> xs) {
  // A sign bit, or an exponent of all ones (which its increment carries
  // into the sign's place), is unclean; among clean values a fall is a
  // plain comparison.
  const auto b = std::bit_cast<std::uint64_t>(before);
  std::uint64_t unclean = b | (b + (std::uint64_t{1} << 52));
  if (xs.empty()) return !(unclean >> 63);
  bool falls = xs[0] < before;
  for (const double x : xs) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    unclean |= bits | (bits + (std::uint64_t{1} << 52));
  }
  for (std::size_t i = 1; i < xs.size(); ++i) falls |= xs[i] < xs[i - 1];
  return !(unclean >> 63) && !falls;
}

void bucketAccumulator::clear() {
  from = to = count = resets = 0;
  minimum = maximum = firstValue = previousValue = 0;
  exact.clear();
}

std::size_t firstUnfit(bool counter, std::span<const double> xs) {
  // Counters refuse NaN, infinities and negatives (but -0); gauges NaN and
  // infinities. One pass without branches finds whether any is there.
  constexpr std::uint64_t kInfBits = 0x7ff0000000000000, kNegZero = 0x8000000000000000;
  // Positive finite values, the common run, fit either kind: no sign bit,
  // and no exponent of all ones (its increment carries into the sign's
  // place), in a loop the compiler vectorizes.
  std::uint64_t unclean = 0;
  for (const double x : xs) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    unclean |= bits | (bits + (std::uint64_t{1} << 52));
  }
  if (!(unclean >> 63)) return xs.size();
  bool any = false;
  if (counter)
    for (const double x : xs) {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
      any |= bits >= kInfBits && bits != kNegZero;
    }
  else
    for (const double x : xs) any |= (std::bit_cast<std::uint64_t>(x) << 1) >= (kInfBits << 1);
  if (!any) return xs.size();
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (CheckValue(counter, xs[i])) return i;
  return xs.size();
}

AggregateBucket bucketAccumulator::result(aggregateOp op) const {
  AggregateBucket b{.From = from, .To = to, .Count = count};
  Rounded r;
  switch (op) {
    case aggregateOp::avg: r = roundedQuotient(exact.total(), static_cast<std::uint64_t>(count)); break;
    case aggregateOp::sum:
    case aggregateOp::delta:
    case aggregateOp::increase: r = exact.rounded(); break;
    case aggregateOp::rate: {
      ExactInt scaled = exact.total();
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
  bool following = false;  // next is the start of the bucket after acc's
  std::int64_t next = 0;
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
    acc.exact.clear();
    acc.exact.add(acc.previousValue);
    acc.exact.sub(acc.firstValue);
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
  acc.clear();
  return err;
}

// Starts the accumulator of t's bucket, flushing the one before. The
// bucket after the last one entered needs no division: most times fall in it.
Error aggregation::enter(seriesBuckets& sb, std::int64_t t) {
  std::int64_t b;
  if (sb.following && t >= sb.next &&
      static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(sb.next) < static_cast<std::uint64_t>(width_))
    b = sb.next;
  else
    b = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(origin_) +
        (static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(origin_)) / static_cast<std::uint64_t>(width_) *
            static_cast<std::uint64_t>(width_));
  if (sb.acc.count > 0 && sb.acc.from != b)
    if (Error err = emit(sb)) return err;
  sb.acc.from = b;
  std::int64_t e;
  sb.following = !__builtin_add_overflow(b, width_, &e);
  if (!sb.following) e = INT64_MAX;
  sb.next = e;
  sb.acc.to = std::min(e, to_);
  return {};
}

// Evenly spaced values: the in-range ones cut into runs of one bucket each,
// every run checked and folded in one loop.
Error aggregation::foldEven(seriesBuckets& sb, std::int64_t start, std::uint64_t step, std::span<const double> values) {
  const std::uint64_t s = static_cast<std::uint64_t>(start), n = values.size();
  if (n == 0 || step == 0) return {};
  // The first index at or after t: ceil((t - start) / step).
  auto indexAt = [&](std::int64_t t) -> std::uint64_t {
    if (t <= start) return 0;
    const std::uint64_t gap = static_cast<std::uint64_t>(t) - s;
    return std::min<std::uint64_t>(n, gap / step + (gap % step != 0));
  };
  const std::uint64_t i0 = indexAt(from_), i1 = indexAt(to_);
  if (i0 >= i1) return {};
  if (sb.folded && static_cast<std::int64_t>(s + i0 * step) <= sb.last)
    return Errorf("%w: overlapping samples", errMetricsCorrupt);
  sb.folded = true;
  // A run from a time t inside a bucket to its end takes ceil((end - t) /
  // step) steps, at most k + 1 with k = width / step: mostly k or k + 1,
  // found by comparing, once k is known for this step.
  if (step != step_) {
    step_ = step;
    stepsInWidth_ = static_cast<std::uint64_t>(width_) / step;
  }
  const std::uint64_t k = stepsInWidth_, kSpan = k * step;
  for (std::uint64_t i = i0; i < i1;) {
    const std::int64_t t = static_cast<std::int64_t>(s + i * step);
    sb.last = t;
    if (sb.acc.count == 0 || t >= sb.acc.to || t < sb.acc.from)
      if (Error err = enter(sb, t)) return err;
    const std::uint64_t gap = static_cast<std::uint64_t>(sb.acc.to) - static_cast<std::uint64_t>(t);
    const std::uint64_t below = gap > kSpan ? k + 1 : k > 0 && gap > kSpan - step ? k : StepsBelow(t, sb.acc.to, step);
    const std::uint64_t j = i + std::min(i1 - i, below);
    const std::span<const double> run = values.subspan(i, j - i);
    // A counter's run that never falls adds its last value less the one
    // before it, with nothing to check after the pass that finds so.
    if ((op_ == aggregateOp::increase || op_ == aggregateOp::rate) &&
        risingClean(sb.acc.count == 0 ? run.front() : sb.acc.previousValue, run)) {
      sb.acc.addRise(run);
      sb.last = static_cast<std::int64_t>(s + (j - 1) * step);
      i = j;
      continue;
    }
    // A sum's pass over the run finds whether it is clean while adding it;
    // a gauge's run with a negative value is added in the signed pass that
    // finds whether every value is finite. A run that fails either way
    // fails the fold below, whatever the window then holds.
    if (op_ == aggregateOp::sum || op_ == aggregateOp::avg) {
      if (sb.acc.exact.addAllClean(run) || (!sb.counter && sb.acc.exact.addAllFinite(run))) {
        sb.acc.count += static_cast<std::int64_t>(run.size());
        sb.last = static_cast<std::int64_t>(s + (j - 1) * step);
        i = j;
        continue;
      }
    }
    if (const std::size_t bad = firstUnfit(sb.counter, run); bad < run.size()) {
      const std::int64_t at = static_cast<std::int64_t>(s + (i + bad) * step);
      return Errorf("aggregate sample at %d: %w", at, CheckValue(sb.counter, run[bad]));
    }
    sb.acc.addValues(op_, run);
    sb.last = static_cast<std::int64_t>(s + (j - 1) * step);
    i = j;
  }
  return {};
}

void aggregation::flushPending(seriesBuckets& sb) {
  sb.acc.addValues(op_, pending_);
  pending_.clear();
}

// Samples one at a time (times from a clock or a head): each checked as it
// comes, the values of one bucket gathered and folded together.
Error aggregation::foldSamples(seriesBuckets& sb, std::span<const Sample> samples) {
  pending_.clear();
  for (const Sample& x : samples) {
    const std::int64_t t = x.At;
    if (t < from_ || t >= to_) continue;
    if (sb.folded && t <= sb.last) return Errorf("%w: overlapping samples", errMetricsCorrupt);
    sb.folded = true;
    sb.last = t;
    if ((sb.acc.count == 0 && pending_.empty()) || t >= sb.acc.to || t < sb.acc.from) {
      flushPending(sb);
      if (Error err = enter(sb, t)) return err;
    }
    if (Error err = CheckValue(sb.counter, x.Value)) return Errorf("aggregate sample at %d: %w", t, err);
    pending_.push_back(x.Value);
  }
  flushPending(sb);
  return {};
}

Error aggregation::foldSummary(seriesBuckets& sb, const storedBlock& b) {
  if (sb.counter && b.summary.min < 0) return errInvalidCounterInput;
  if (sb.folded && b.head.Start <= sb.last) return Errorf("%w: overlapping summary samples", errMetricsCorrupt);
  if (Error err = enter(sb, b.head.Start)) return err;
  if (Error err = sb.acc.mergeSummary(op_, sb.counter, b)) return err;
  sb.folded = true;
  sb.last = b.head.End;
  return {};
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
    for (const storedBlock& b : read.blocks) {
      if (ctx.Done()) return Fail(ctx.Err());
      if (b.summarized) {
        if (Error err = foldSummary(sb, b)) return Fail(err);
        continue;
      }
      auto d = decodeSpans(codecs, b);
      if (!d) return Fail(d.error());
      if (Error err = d->even ? foldEven(sb, d->start, d->step, d->values) : foldSamples(sb, d->samples))
        return Fail(err);
    }
    if (ctx.Done()) return Fail(ctx.Err());
    auto head = decodeSelectedHead(ctx, codecs.decoder, read.head);
    if (!head) return Fail(head.error());
    if (Error err = foldSamples(sb, *head)) return Fail(err);
    // What the series fetched is folded: its memory goes back for the
    // results of the series after it.
    std::vector<storedBlock>().swap(read.blocks);
    read.head = headSnapshot();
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
