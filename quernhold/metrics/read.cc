// Read and the plans of ExplainRead and ExplainAggregate, over the shared
// query pipeline: a plan runs the very fetch a query runs, with nothing
// decoded, so what it reports is what the query would spend.
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/metrics/aggregate.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/fetch.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

// Every sample of the fetched series inside [start, to), series by series.
Error yieldResults(const Context& ctx, detail::State& s, const preparedRange& p, std::vector<seriesRead>& reads,
                   std::vector<ReadResult>& out) {
  // output counts kept samples across every series, so OutputSamples caps the whole result rather
  // than each series.
  std::int64_t output = 0;
  const std::int64_t limit = p.limits.OutputSamples;
  const valueCodecs codecs = s.codecs();
  for (seriesRead& read : reads) {
    std::vector<Sample> samples;
    auto keep = [&](std::int64_t at, double value) -> Error {
      if (at < p.start || at >= p.to) return {};
      // Only an in-range sample can trip the limit, and it reports the count it would reach: with
      // a limit of 1000, the 1001st kept sample fails with 1001.
      if (output == limit) return queryLimit("output samples", output + 1, limit);
      // Blocks are visited before the head, so across both the times must rise strictly; an equal
      // or earlier time means stored data overlaps and is reported as corruption.
      if (!samples.empty() && at <= samples.back().At) return Errorf("%w: overlapping samples", errMetricsCorrupt);
      samples.push_back({at, value});
      ++output;
      return {};
    };
    for (const storedBlock& b : read.blocks)
      if (Error err = visitBlock(ctx, codecs, keep, b)) return err;
    if (Error err = visitHead(ctx, codecs.decoder, keep, read.head)) return err;
    // A series with no sample inside the range adds no entry at all.
    if (!samples.empty()) out.push_back({seriesOf(read.series), std::move(samples)});
  }
  return {};
}

// Takes a read slot like Read but reserves no memory; an empty range returns a plan holding only
// the limits.
Result<Plan> explain(detail::State& s, const Context& ctx, preparedRange& p) {
  detail::Call call(*s.life);
  auto slot = s.admit(call, ctx, s.readSlots);
  if (!slot) return Fail(slot.error());
  Plan plan;
  plan.Limits = p.limits;
  if (p.start >= p.to) return plan;
  // p is taken by reference, so setting planOnly here changes how the shared fetch below spends
  // the budget.
  p.planOnly = true;
  queryBudget budget(p.limits);
  auto reads = fetchSnapshotSpending(s, ctx, p, budget);
  if (!reads) {
    // A limit stop is not a failure for a plan: it is recorded in Stops and the counts spent up to
    // that point are still reported, while any other error fails.
    const LimitError* stop = As<LimitError>(reads.error());
    if (!stop) return Fail(reads.error());
    plan.Stops = *stop;
  }
  plan.Series = budget.series;
  plan.Blocks = budget.blocks;
  plan.Summarized = budget.summarized;
  plan.Bytes = budget.bytes;
  plan.Decoded = budget.decoded;
  return plan;
}

}  // namespace

// Order matters: admit a read slot, validate the range, return early on an empty range before
// reserving memory sized from the limits, then fetch and decode; queried only grows on success.
Result<std::vector<ReadResult>> Store::Read(const Context& ctx, const Range& r) {
  detail::State& s = *state_;
  detail::Call call(*s.life);
  auto slot = s.admit(call, ctx, s.readSlots);
  if (!slot) return Fail(slot.error());
  auto p = checkRange(s, r);
  if (!p) return Fail(p.error());
  if (p->start >= p->to) return std::vector<ReadResult>();
  auto memory = s.reserve(call, ctx, [&] { return readReservation(p->limits); });
  if (!memory) return Fail(memory.error());
  queryBudget budget(p->limits);
  auto reads = fetchSnapshotSpending(s, ctx, *p, budget);
  if (!reads) return Fail(reads.error());
  std::vector<ReadResult> out;
  if (Error err = yieldResults(ctx, s, *p, *reads, out)) return Fail(err);
  s.queried.fetch_add(1, std::memory_order_relaxed);
  return out;
}

Result<Plan> Store::ExplainRead(const Context& ctx, const Range& r) {
  // The range is checked before explain takes its read slot, so a malformed request never waits
  // for one.
  auto p = checkRange(*state_, r);
  if (!p) return Fail(p.error());
  return explain(*state_, ctx, *p);
}

Result<Plan> Store::ExplainAggregate(const Context& ctx, const AggregateRange& a) {
  auto c = checkAggregate(*state_, a);
  if (!c) return Fail(c.error());
  // Only the checked range is planned, so the plan reports the fetch an aggregate would make.
  return explain(*state_, ctx, c->range);
}

}  // namespace quernhold::metrics
