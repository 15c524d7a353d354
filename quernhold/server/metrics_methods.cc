// The metrics methods (0x0601 to 0x0605): ingest batches of samples, read
// the samples of the series a range selects, aggregate them into time
// buckets, drop one series, and explain what a read or an aggregate would
// spend. On the wire a series is named by its labels alone: "__name__"
// carries the series name. Samples and buckets are cut into items that fit
// the agreed body size, so a series of any length travels.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/query.h"
#include "quernhold/metrics/series.h"
#include "quernhold/server/call.h"
#include "quernhold/server/durations.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/wire/metrics_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

namespace {

// The label key that carries a series' name on the wire. IdentityOf and TakeIdentity lift it out
// of the labels, and WireLabels puts it back.
constexpr std::string_view kNameLabel = "__name__";

// Counts and limits from the wire reach the engine at most this large.
constexpr std::uint64_t kWireCap = std::numeric_limits<std::int32_t>::max();

// Clamps a wire count to int32 max before it becomes a signed engine limit. For example,
// 5,000,000,000 reaches the engine as 2,147,483,647, and no uint64 above int64 max turns negative
// in the cast.
std::int64_t Capped(std::uint64_t n) { return static_cast<std::int64_t>(std::min(n, kWireCap)); }
// Engine figures are signed and wire fields unsigned, so a negative figure is sent as 0 rather
// than wrapping to a huge number.
std::uint64_t NotBelowZero(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// The widest bucket in milliseconds whose nanoseconds a Duration holds.
constexpr std::int64_t kWidestBucket = std::numeric_limits<std::int64_t>::max() / 1'000'000;

// Samples and buckets per item: one per 32 or 82 bytes of the agreed body.
constexpr std::uint32_t kSampleShare = 32, kBucketShare = 82;

// Memory an answer holds beyond its samples or buckets.
constexpr std::int64_t kSeriesWeight = 32, kLabelWeight = 16, kSampleWeight = 16, kBucketWeight = 48;

// A wire label map split into the series name and the other labels.
struct Identity {
  // Empty when the wire labels hold no "__name__"; the engine then sees a series without a name.
  std::string name;
  metrics::Labels labels;
};

// Copies and leaves the caller's map unchanged, for requests that are only read, such as ranges
// and drops.
Identity IdentityOf(const wire::NameMap& wire_labels) {
  Identity id;
  for (const auto& [k, v] : wire_labels) {
    if (k == kNameLabel) id.name = v;
    else id.labels.emplace(k, v);
  }
  return id;
}

// The same, moving the labels out of a map the caller gives up.
Identity TakeIdentity(wire::NameMap& wire_labels) {
  Identity id;
  while (!wire_labels.empty()) {
    // Extracting each node and inserting it moves key and value without copying either. This
    // relies on metrics::Labels sharing wire::NameMap's node type, and it leaves wire_labels
    // empty.
    auto node = wire_labels.extract(wire_labels.begin());
    if (node.key() == kNameLabel) id.name = std::move(node.mapped());
    else id.labels.insert(std::move(node));
  }
  return id;
}

// A series' labels with "__name__" when it has a name.
wire::NameMap WireLabels(const metrics::Series& s) {
  wire::NameMap m(s.Labels.begin(), s.Labels.end());
  // A nameless series goes out without a "__name__" key, just as an unnamed series comes in.
  if (!s.Name.empty()) m[std::string(kNameLabel)] = s.Name;
  return m;
}

// The What map carries one entry keyed by detail, for example {"condition": "regex"} for an
// unknown condition kind.
wire::Error Unimplemented(std::string_view what, const std::string& value, const char* detail) {
  return wire::Error{.Code = "unimplemented",
                     .Message = Sprintf("metrics: %s %q, which this server does not have", what, value),
                     .What = {{detail, value}}};
}

Result<metrics::Where> WhereOf(const std::vector<wire::MetricsCondition>& conds) {
  metrics::Where where;
  for (const wire::MetricsCondition& c : conds) {
    // Checked before the kind, so a second condition on a label is refused whatever either kind
    // is.
    if (where.contains(c.Label))
      return Fail(Errorf("%w: metrics: label %q has two conditions", ErrInvalidRequest, c.Label));
    if (c.Kind == "one_of") {
      where.emplace(c.Label, metrics::OneOf(c.Values));
    } else if (c.Kind == "none_of") {
      where.emplace(c.Label, metrics::NoneOf(c.Values));
    } else if (c.Kind == "prefix") {
      // A prefix of zero or of two values is refused. By contrast, one_of and none_of pass their
      // value lists on as given, empty ones included.
      if (c.Values.size() != 1)
        return Fail(Errorf("%w: metrics: label %q: a prefix is one value", ErrInvalidRequest, c.Label));
      where.emplace(c.Label, metrics::Prefix(c.Values[0]));
    } else {
      // An unknown kind is answered as unimplemented rather than invalid, with the kind named
      // under "condition".
      return Fail(Unimplemented("a condition of kind", c.Kind, "condition").ToError());
    }
  }
  return where;
}

Result<metrics::Range> RangeOf(const wire::MetricsRange& w) {
  metrics::Range r;
  Identity id = IdentityOf(w.Labels);
  r.Name = std::move(id.name);
  r.Labels = std::move(id.labels);
  Result<metrics::Where> where = WhereOf(w.Where);
  if (!where) return Fail(where.error());
  r.Where = std::move(*where);
  r.From = w.From;
  r.To = w.To;
  r.Limits = {.Series = Capped(w.Limits.Series),
              .Blocks = Capped(w.Limits.Blocks),
              .PayloadBytes = Capped(w.Limits.PayloadBytes),
              .DecodedSamples = Capped(w.Limits.DecodedSamples),
              .OutputSamples = Capped(w.Limits.OutputSamples)};
  return r;
}

bool KnownOp(std::string_view op) {
  // The operations passed to the engine; any other non-empty name is answered as unimplemented.
  static constexpr std::array<std::string_view, 8> kOps{"count", "sum",      "min",  "max",
                                                        "avg",   "increase", "rate", "delta"};
  return std::find(kOps.begin(), kOps.end(), op) != kOps.end();
}

Result<metrics::AggregateRange> AggregateOf(const wire::MetricsRange& w) {
  // Checked before the conversion. The widest accepted width is 9,223,372,036,854 ms, because that
  // many ms times 1,000,000 still fits int64 nanoseconds; one more is refused as invalid.
  if (w.Width.count() > kWidestBucket)
    return Fail(Errorf("%w: metrics: buckets %d milliseconds wide, past what a duration holds", ErrInvalidRequest,
                       w.Width.count()));
  Result<Duration> width = FromMillis(w.Width);
  if (!width) return Fail(width.error());
  // The width is judged first, then the conditions, then the operation, so a request wrong in
  // several ways reports the first of these.
  Result<metrics::Range> r = RangeOf(w);
  if (!r) return Fail(r.error());
  // An empty operation passes here and is left for the engine to accept or refuse.
  if (!w.Op.empty() && !KnownOp(w.Op)) return Fail(Unimplemented("an aggregate operation", w.Op, "op").ToError());
  return metrics::AggregateRange{
      .Range = std::move(*r), .Width = *width, .Op = w.Op, .By = w.By, .Without = w.Without};
}

// The memory a result's series takes while the answer is sent.
std::int64_t SeriesWeight(const metrics::Series& s) {
  // A flat 32 per series and 16 per label on top of the text's bytes. For example, "cpu" with
  // host=a weighs 3 + 32 + 4 + 1 + 16 = 56.
  std::int64_t n = static_cast<std::int64_t>(s.Name.size()) + kSeriesWeight;
  for (const auto& [k, v] : s.Labels) n += static_cast<std::int64_t>(k.size() + v.size()) + kLabelWeight;
  return n;
}

// Items hold at most this many entries: at least one.
std::size_t PerItem(const Call& call, std::uint32_t share) { return std::max<std::size_t>(1, call.MaxBody() / share); }

// One item of a read: part of one series' samples, written straight from
// the engine's arrays.
struct SamplesItem {
  // A reference into the caller's map, so the item must be written while that map lives.
  const wire::NameMap& labels;
  std::string_view kind;
  // These spans point into the caller's reused buffers, so Append must run before those buffers
  // are refilled for the next item.
  std::span<const std::int64_t> times;
  std::span<const double> values;
  void Append(std::string& dst) const { wire::AppendMetricsSeries(dst, labels, kind, times, values); }
};

Error MetricsIngest(Call& call) {
  // The columns are read where they lie in the request body and written
  // once, straight into the engine's samples.
  wire::MetricsBatchView req;
  // The view decodes the columns in place. TakeIdentity below then moves the label strings out of
  // it, so req's labels are not read again.
  if (Error err = req.Decode(call.request())) return err;
  auto m = call.server().MetricsStore(call.ctx());
  if (!m) return m.error();
  std::vector<metrics::Batch> batches;
  batches.reserve(req.Series.size());
  for (wire::MetricsSeriesView& s : req.Series) {
    Identity id = TakeIdentity(s.Labels);
    metrics::Batch& b = batches.emplace_back(metrics::Batch{
        .Series = {.Name = std::move(id.name), .Kind = std::move(s.Kind), .Labels = std::move(id.labels)}});
    const std::size_t n = s.size();
    // Sized once and then filled by index, so each batch allocates its samples a single time.
    b.Samples.resize(n);
    for (std::size_t i = 0; i < n; i++) b.Samples[i] = {.At = s.Time(i), .Value = s.Value(i)};
  }
  // All series of the request go to the engine in one call. Any refusal becomes the call's answer;
  // only success sends the empty RESPONSE.
  if (Error err = (*m)->Ingest(call.ctx(), batches)) return err;
  return call.Respond(wire::Empty{});
}

Error MetricsRead(Call& call) {
  wire::MetricsRange req;
  if (Error err = req.Decode(call.request())) return err;
  auto m = call.server().MetricsStore(call.ctx());
  if (!m) return m.error();
  Result<metrics::Range> r = RangeOf(req);
  if (!r) return r.error();
  Result<std::vector<metrics::ReadResult>> results = (*m)->Read(call.ctx(), *r);
  if (!results) return results.error();
  // The answer's weight is reserved after the query and before anything is sent, and hold keeps it
  // until the handler returns. For 3,000 samples of cpu host=a the weight is 56 + 16 * 3000 =
  // 48,056.
  Result<Reservation> hold = call.HoldAnswer([&] {
    std::int64_t n = 0;
    for (const metrics::ReadResult& res : *results)
      n += SeriesWeight(res.Series) + kSampleWeight * static_cast<std::int64_t>(res.Samples.size());
    return n;
  });
  // When the reservation is refused, no RESPONSE has gone out yet, so the error alone answers the
  // call.
  if (!hold) return hold.error();
  call.Gather();
  if (Error err = call.Begin(wire::Empty{})) return err;
  // Each item holds at most MaxBody / 32 samples and at least one, so the loop always advances. A
  // 3,200-byte body gives 100, so 250 samples travel as 100, 100 and 50.
  const std::size_t per = PerItem(call, kSampleShare);
  std::vector<std::int64_t> times;
  std::vector<double> values;
  for (const metrics::ReadResult& res : *results) {
    // A series with no sample in the range sends no item, so an empty read is just the RESPONSE
    // and the trailer.
    if (res.Samples.empty()) continue;
    const wire::NameMap labels = WireLabels(res.Series);
    for (std::size_t first = 0; first < res.Samples.size(); first += per) {
      const std::size_t n = std::min(per, res.Samples.size() - first);
      // Both buffers are reused across items and series, holding one chunk's times and values as
      // separate columns.
      times.resize(n);
      values.resize(n);
      for (std::size_t i = 0; i < n; i++) {
        times[i] = res.Samples[first + i].At;
        values[i] = res.Samples[first + i].Value;
      }
      // A failed item ends the handler with that error, and the reservation is released on return.
      if (Error err = call.Item(SamplesItem{labels, res.Series.Kind, times, values})) return err;
    }
  }
  return call.Trailer(wire::Empty{});
}

Error MetricsAggregate(Call& call) {
  wire::MetricsRange req;
  if (Error err = req.Decode(call.request())) return err;
  auto m = call.server().MetricsStore(call.ctx());
  if (!m) return m.error();
  Result<metrics::AggregateRange> a = AggregateOf(req);
  if (!a) return a.error();
  Result<std::vector<metrics::AggregateResult>> results = (*m)->Aggregate(call.ctx(), *a);
  if (!results) return results.error();
  Result<Reservation> hold = call.HoldAnswer([&] {
    std::int64_t n = 0;
    for (const metrics::AggregateResult& res : *results)
      n += SeriesWeight(res.Series) + kBucketWeight * static_cast<std::int64_t>(res.Buckets.size());
    return n;
  });
  if (!hold) return hold.error();
  call.Gather();
  if (Error err = call.Begin(wire::Empty{})) return err;
  // At most MaxBody / 82 buckets go in an item. A 3,200-byte body gives 39, so 250 buckets travel
  // as six items of 39 and one of 16.
  const std::size_t per = PerItem(call, kBucketShare);
  for (const metrics::AggregateResult& res : *results) {
    if (res.Buckets.empty()) continue;
    // One item per series: its labels and kind are built once, while its buckets are cleared and
    // refilled for each chunk.
    wire::MetricsBuckets item{.Labels = WireLabels(res.Series), .Kind = res.Series.Kind};
    for (std::size_t first = 0; first < res.Buckets.size(); first += per) {
      const std::size_t n = std::min(per, res.Buckets.size() - first);
      item.Buckets.clear();
      for (std::size_t i = first; i < first + n; i++) {
        const metrics::AggregateBucket& b = res.Buckets[i];
        item.Buckets.push_back({.From = b.From,
                                .To = b.To,
                                .Count = b.Count,
                                .Resets = b.Resets,
                                .Value = b.Value,
                                .Overflow = b.Overflow,
                                .Partial = b.Partial});
      }
      if (Error err = call.Item(item)) return err;
    }
  }
  return call.Trailer(wire::Empty{});
}

Error MetricsDrop(Call& call) {
  wire::MetricsLabels req;
  if (Error err = req.Decode(call.request())) return err;
  auto m = call.server().MetricsStore(call.ctx());
  if (!m) return m.error();
  // Name and labels together pick one series; no conditions or time range apply.
  const Identity id = IdentityOf(req.Labels);
  Result<metrics::Dropped> dropped = (*m)->DropSeries(call.ctx(), id.name, id.labels);
  if (!dropped) return dropped.error();
  // Found is false when no such series existed, which is not an error. A negative unreadable count
  // is sent as 0.
  return call.Respond(
      wire::MetricsDropped{.Found = dropped->found, .UnreadableGroups = NotBelowZero(dropped->unreadable)});
}

Error MetricsExplain(Call& call) {
  wire::MetricsRange req;
  if (Error err = req.Decode(call.request())) return err;
  auto m = call.server().MetricsStore(call.ctx());
  if (!m) return m.error();
  Result<metrics::Plan> plan;
  // With an operation, this explains an aggregate and all of AggregateOf's checks apply. Without
  // one it explains a read, and Width, By and Without are never looked at.
  if (!req.Op.empty()) {
    Result<metrics::AggregateRange> a = AggregateOf(req);
    if (!a) return a.error();
    plan = (*m)->ExplainAggregate(call.ctx(), *a);
  } else {
    Result<metrics::Range> r = RangeOf(req);
    if (!r) return r.error();
    plan = (*m)->ExplainRead(call.ctx(), *r);
  }
  if (!plan) return plan.error();
  const metrics::Limits& l = plan->Limits;
  // Each figure and limit is clamped at zero for the unsigned wire fields; the limits are the
  // plan's, as the engine holds them.
  wire::MetricsPlan answer{.Series = NotBelowZero(plan->Series),
                           .Blocks = NotBelowZero(plan->Blocks),
                           .Summarized = NotBelowZero(plan->Summarized),
                           .Bytes = NotBelowZero(plan->Bytes),
                           .Decoded = NotBelowZero(plan->Decoded),
                           .Limits = {.Series = NotBelowZero(l.Series),
                                      .Blocks = NotBelowZero(l.Blocks),
                                      .PayloadBytes = NotBelowZero(l.PayloadBytes),
                                      .DecodedSamples = NotBelowZero(l.DecodedSamples),
                                      .OutputSamples = NotBelowZero(l.OutputSamples)}};
  // Set only when the plan foresees an error that would end the query. It is converted by Failure
  // for this call's context.
  if (plan->Stops) answer.Stops = Failure(call.ctx(), plan->Stops->Err());
  return call.Respond(answer);
}

}  // namespace

// Set clears each method's flags, but the table raises them again after all registration. So
// Explain stays quick, and Ingest, Read and Aggregate stay bulk.
void MetricsMethods(MethodTable& t) {
  t.Set(method::kMetricsIngest, &MetricsIngest);
  t.Set(method::kMetricsRead, &MetricsRead);
  t.Set(method::kMetricsAggregate, &MetricsAggregate);
  t.Set(method::kMetricsDrop, &MetricsDrop);
  t.Set(method::kMetricsExplain, &MetricsExplain);
}

}  // namespace quernhold::server::detail
