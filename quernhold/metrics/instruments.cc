// The instrument registry and its flush, the engine's Report, and the
// store's self metrics written through the engine's own ingest.
#include "quernhold/metrics/instruments.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "quernhold/base/format.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/ingest.h"
#include "quernhold/metrics/instrument_registry.h"
#include "quernhold/metrics/labels.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {

namespace detail {

// A gauge or counter. value holds a double's bits in an atomic word, so Set and Add need no lock.
// When read is set, Flush writes what it returns instead of value. Once ingest refuses the series,
// refused makes Flush skip it, and warned limits the log to one warning.
struct instrument {
  Series series;
  std::atomic<std::uint64_t> value{0};  // the bits of a float
  std::shared_ptr<const GaugeReader> read;  // set once at registration
  std::atomic<bool> warned{false};
  std::atomic<bool> refused{false};
  // This keeps the last reader error text, so a reader failing the same way each flush is logged
  // once.
  std::string lastRead;  // only the flush, under the registry's flushing lock
};

// Observations since registration are kept as count and sum, and the largest since the last flush
// as longest. Flush writes them as the series _count, _sum and _max.
struct timer {
  Series series;  // the base name, kind and labels
  std::mutex mu;
  std::uint64_t count = 0;
  double sum = 0;
  double longest = 0;
  // measured is false until an observation arrives after a flush. It tells whether longest holds a
  // real maximum or the 0 that Flush reset it to.
  bool measured = false;
  std::atomic<bool> warned{false};
  std::atomic<bool> refused{false};
};

}  // namespace detail

namespace {

using detail::instrument;
using detail::timer;

double Load(const std::atomic<std::uint64_t>& a) { return std::bit_cast<double>(a.load(std::memory_order_relaxed)); }

// compare_exchange_weak reloads old when another thread changed the word or when it fails
// spuriously, so the sum is recomputed from the fresh bits until the swap succeeds.
void AddTo(std::atomic<std::uint64_t>& a, double delta) {
  std::uint64_t old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + delta),
                                  std::memory_order_relaxed)) {
  }
}

// The larger of a and b, NaN when either is.
double Larger(double a, double b) {
  // std::max(a, b) returns a or b by comparison, which drops a NaN in some argument orders.
  // Checking NaN first makes it stick.
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  return std::max(a, b);
}

// A timer's maximum taken by a Flush, kept so it can be put back if the write fails.
struct longestTaken {
  std::shared_ptr<timer> t;
  double longest = 0;
};

// The three series a timer writes. NewTimer, Refuse and Flush all build them from these suffixes.
const std::string_view kTimerSuffixes[] = {"_count", "_sum", "_max"};

}  // namespace

void Gauge::Set(double v) noexcept { i_->value.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }
void Gauge::Add(double delta) noexcept { AddTo(i_->value, delta); }
double Gauge::Value() const noexcept { return Load(i_->value); }

void Counter::Add(double delta) noexcept {
  // A negative or NaN delta fails the test and is dropped without error, so Add never lowers a
  // counter.
  if (!(delta >= 0)) return;
  AddTo(i_->value, delta);
}
double Counter::Value() const noexcept { return Load(i_->value); }

void Timer::Observe(double v) {
  std::lock_guard lock(t_->mu);
  ++t_->count;
  t_->sum += v;
  // The first observation after a flush replaces longest outright. Otherwise the 0 Flush left
  // there would outrank negative observations.
  t_->longest = t_->measured ? Larger(t_->longest, v) : v;
  t_->measured = true;
}

// One part per label plus one for the name. The parts are sorted byte-wise before joining, so the
// order the labels are given in does not change the key.
std::string seriesKey(std::string_view name, const Labels& labels) {
  std::vector<std::string> parts;
  parts.reserve(labels.size() + 1);
  parts.push_back(std::string(kNameLabel) + '\xFF' + std::string(name));
  for (const auto& [n, v] : labels) parts.push_back(n + '\xFF' + v);
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) key += '\xFE';
    key += parts[i];
  }
  return key;
}

namespace detail {

// mu guards all three maps. all holds gauges and counters by their key. timers holds each timer by
// its base name's key. timed maps each of a timer's three suffixed keys to it, so a gauge cannot
// take those keys and a refusal of one finds its timer.
struct registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<instrument>> all;
  std::unordered_map<std::string, std::shared_ptr<timer>> timers;
  std::unordered_map<std::string, std::shared_ptr<timer>> timed;
};

std::shared_ptr<registry> newRegistry() { return std::make_shared<registry>(); }

}  // namespace detail

namespace {

// The name and labels checked as a series of the store.
Error CheckSeries(std::string_view name, const Labels& labels) {
  // Only the errors of keptLabels and orderedLabels matter here; their results are discarded.
  auto kept = keptLabels(name, labels);
  if (!kept) return kept.error();
  auto ordered = orderedLabels(*kept, true);
  if (!ordered) return ordered.error();
  return {};
}

Error Taken(const Series& s) {
  return Errorf("%w: instrument %s is registered already as another kind", errInvalidMetricsRequest, s.String());
}

// The checks run before the lock is taken. Under the lock, a key held by a timer is refused. An
// existing instrument is returned only when neither it nor the new one has a reader and their
// kinds match, so two NewCounter calls with one series share one value, while a GaugeFunc never
// shares.
Result<std::shared_ptr<instrument>> Register(detail::registry& reg, Series series,
                                             std::shared_ptr<const GaugeReader> reader) {
  if (Error err = CheckSeries(series.Name, series.Labels)) return Fail(err);
  const std::string key = seriesKey(series.Name, series.Labels);
  std::lock_guard lock(reg.mu);
  if (reg.timed.contains(key)) return Fail(Taken(series));
  auto it = reg.all.find(key);
  if (it != reg.all.end()) {
    if (reader || it->second->read || it->second->series.Kind != series.Kind) return Fail(Taken(series));
    return it->second;
  }
  auto i = std::make_shared<instrument>();
  i->series = std::move(series);
  i->read = std::move(reader);
  reg.all.emplace(key, i);
  return i;
}

}  // namespace

Result<std::shared_ptr<Gauge>> Store::NewGauge(std::string name, Labels labels) {
  auto i = Register(*state_->instruments, Series{std::move(name), std::string(kGauge), std::move(labels)}, nullptr);
  if (!i) return Fail(i.error());
  return std::make_shared<Gauge>(std::move(*i));
}

Result<std::shared_ptr<Counter>> Store::NewCounter(std::string name, Labels labels) {
  auto i = Register(*state_->instruments, Series{std::move(name), std::string(kCounter), std::move(labels)}, nullptr);
  if (!i) return Fail(i.error());
  return std::make_shared<Counter>(std::move(*i));
}

// An empty reader is refused before anything is registered.
Error Store::GaugeFunc(std::string name, Labels labels, GaugeReader read) {
  if (!read) return Errorf("%w: a gauge reader is required", errInvalidMetricsRequest);
  auto i = Register(*state_->instruments, Series{std::move(name), std::string(kGauge), std::move(labels)},
                    std::make_shared<const GaugeReader>(std::move(read)));
  return i ? Error() : i.error();
}

// All three suffixed names are checked before locking. A timer already registered under the base
// key is returned as it is. Otherwise each suffixed key must be free of gauges, counters and other
// timers before all three are claimed together.
Result<std::shared_ptr<Timer>> Store::NewTimer(std::string name, Labels labels) {
  for (std::string_view suffix : kTimerSuffixes)
    if (Error err = CheckSeries(name + std::string(suffix), labels)) return Fail(err);
  detail::registry& reg = *state_->instruments;
  const std::string key = seriesKey(name, labels);
  std::lock_guard lock(reg.mu);
  if (auto it = reg.timers.find(key); it != reg.timers.end()) return std::make_shared<Timer>(it->second);
  auto t = std::make_shared<timer>();
  t->series = Series{name, std::string(kGauge), labels};
  for (std::string_view suffix : kTimerSuffixes) {
    const std::string k = seriesKey(name + std::string(suffix), labels);
    if (reg.all.contains(k) || reg.timed.contains(k))
      return Fail(Taken(Series{name + std::string(suffix), "", labels}));
  }
  for (std::string_view suffix : kTimerSuffixes) reg.timed.emplace(seriesKey(name + std::string(suffix), labels), t);
  reg.timers.emplace(key, t);
  return std::make_shared<Timer>(std::move(t));
}

namespace {

// exchange sets the flag and returns its old value, so only the first caller logs.
void WarnOnce(const detail::State& s, std::atomic<bool>& warned, const Series& series, const Error& cause) {
  if (warned.exchange(true)) return;
  s.log().Warn("instrument refused", LogAttr("series", series.String()), LogAttr("error", cause));
}

// The keys to drop from this flush for a refused series.
std::set<std::string> Refuse(detail::State& s, const SeriesError& refused) {
  // The maps are read under the lock; the flag and the log are set after it is released.
  detail::registry& reg = *s.instruments;
  const std::string key = seriesKey(refused.Name, refused.Labels);
  std::shared_ptr<instrument> i;
  std::shared_ptr<timer> t;
  {
    std::lock_guard lock(reg.mu);
    if (auto it = reg.all.find(key); it != reg.all.end()) i = it->second;
    else if (auto tt = reg.timed.find(key); tt != reg.timed.end()) t = tt->second;
  }
  if (i) {
    i->refused.store(true);
    WarnOnce(s, i->warned, i->series, refused.Err);
    return {key};
  }
  // A refused timer drops all three of its series, not just the one ingest named.
  if (t) {
    t->refused.store(true);
    WarnOnce(s, t->warned, t->series, refused.Err);
    std::set<std::string> keys;
    for (std::string_view suffix : kTimerSuffixes)
      keys.insert(seriesKey(t->series.Name + std::string(suffix), t->series.Labels));
    return keys;
  }
  // A key matching no instrument is still returned, so the offending batch is dropped and the next
  // attempt progresses.
  return {key};
}

// Ingest fails a whole call on one refused series, so that series is marked refused, its batches
// are dropped and the rest are sent again. The loop ends on success, on an error that names no
// series, or when the batches run out.
Error IngestInstruments(Store& store, detail::State& s, const Context& ctx, std::vector<Batch>& batches) {
  while (!batches.empty()) {
    Error err = store.Ingest(ctx, batches);
    const SeriesError* refused = err ? As<SeriesError>(err) : nullptr;
    if (!refused) return err;
    const std::set<std::string> keys = Refuse(s, *refused);
    const std::size_t before = batches.size();
    std::erase_if(batches, [&](const Batch& b) { return keys.contains(seriesKey(b.Series.Name, b.Series.Labels)); });
    // Nothing matched the refused series. Retrying the same batches would fail the same way
    // forever.
    if (batches.size() == before) return err;
  }
  return {};
}

}  // namespace

// The flushing lock is held for the whole flush, so lastRead and the taking and restoring of timer
// maxima never run in two flushes at once. Instruments are collected under the registry lock, and
// readers are then called outside it. Every sample of one flush carries the same time.
Error Store::Flush(const Context& ctx) {
  detail::State& s = *state_;
  std::lock_guard flushing(s.flushing);
  const std::int64_t now = s.life->runtime().Now().UnixMilli();
  std::vector<std::shared_ptr<instrument>> instruments;
  std::vector<std::shared_ptr<timer>> timers;
  {
    std::lock_guard lock(s.instruments->mu);
    for (const auto& [key, i] : s.instruments->all)
      if (!i->refused.load()) instruments.push_back(i);
    for (const auto& [key, t] : s.instruments->timers)
      if (!t->refused.load()) timers.push_back(t);
  }
  if (instruments.empty() && timers.empty()) return {};
  std::vector<Batch> batches;
  for (const auto& i : instruments) {
    double value = Load(i->value);
    if (i->read) {
      auto got = (*i->read)(ctx);
      if (!got) {
        if (got.error().Text() != i->lastRead) {
          s.log().Warn("gauge read failed", LogAttr("series", i->series.String()), LogAttr("error", got.error()));
          i->lastRead = got.error().Text();
        }
        // A failing reader's series is skipped this flush, and the others are still written.
        continue;
      }
      i->lastRead.clear();
      value = *got;
    }
    batches.push_back({i->series, {{now, value}}});
  }
  std::vector<longestTaken> taken;
  for (const auto& t : timers) {
    std::uint64_t count;
    double sum, longest;
    bool measured;
    {
      // count and sum are cumulative and stay as they are. Only the maximum is taken and reset, so
      // each _max covers one flush interval.
      std::lock_guard lock(t->mu);
      count = t->count;
      sum = t->sum;
      longest = t->longest;
      measured = t->measured;
      t->longest = 0;
      t->measured = false;
    }
    const Series& base = t->series;
    batches.push_back({{base.Name + "_count", std::string(kCounter), base.Labels}, {{now, static_cast<double>(count)}}});
    batches.push_back({{base.Name + "_sum", std::string(kCounter), base.Labels}, {{now, sum}}});
    // No observation since the last flush means no _max sample this time.
    if (measured) {
      batches.push_back({{base.Name + "_max", std::string(kGauge), base.Labels}, {{now, longest}}});
      taken.push_back({t, longest});
    }
  }
  Error err = IngestInstruments(*this, s, ctx, batches);
  // On failure each taken maximum is merged back with anything observed since, so the next flush
  // still reports it.
  if (err)
    for (const longestTaken& lt : taken) {
      std::lock_guard lock(lt.t->mu);
      lt.t->longest = lt.t->measured ? Larger(lt.t->longest, lt.longest) : lt.longest;
      lt.t->measured = true;
    }
  return err;
}

std::vector<Measure> Store::Report() {
  const detail::State& s = *state_;
  auto m = [](const char* name, std::uint64_t v, bool counter) { return Measure{"metrics", name, v, counter}; };
  // quarantined is signed, and a negative reading is reported as 0.
  const std::int64_t quarantined = s.quarantined.load(std::memory_order_relaxed);
  return {m("ingested_samples_total", s.ingested.load(std::memory_order_relaxed), true),
          m("rejected_batches_total", s.rejected.load(std::memory_order_relaxed), true),
          m("queries_total", s.queried.load(std::memory_order_relaxed), true),
          m("sealed_blocks_total", s.sealed.load(std::memory_order_relaxed), true),
          m("expired_samples_total", s.expired.load(std::memory_order_relaxed), true),
          m("quarantined_series", quarantined < 0 ? 0 : static_cast<std::uint64_t>(quarantined), false),
          m("reclaimed_series_total", s.reclaimed.load(std::memory_order_relaxed), true)};
}

// Each measure becomes one sample at now, named "quernhold_" plus its name, with an "engine"
// label. Calls with more than 256 measures are refused.
Error Store::WriteSelf(const Context& ctx, const std::vector<Measure>& measures) {
  constexpr std::size_t kMaxMeasures = 256;
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  detail::State& s = *state_;
  if (measures.size() > kMaxMeasures) return Errorf("%w: self-metrics measurements", errMetricsResourceLimit);
  const std::int64_t now = s.life->runtime().Now().UnixMilli();
  // The window runs from the retention cutoff to now plus the clock skew, with saturating
  // addition. It is passed in rather than read by the inner ingest.
  const ingestWindow window{s.cutoff(now), detail::AddSaturating(now, detail::WholeMs(s.opts.ClockSkew))};
  std::vector<Batch> batches;
  batches.reserve(measures.size());
  for (const Measure& m : measures) {
    if (m.Engine.empty() || m.Engine.size() > 64 || m.Name.empty() || m.Name.size() > 64)
      return Errorf("%w: self-metrics name", errInvalidMetricsRequest);
    // Above 2^53 not every integer is exact as a double; for example, 2^53 + 1 would round. Such
    // values are refused.
    if (m.Value > kExact) return Errorf("%w: self-metrics integer", errMetricsResourceLimit);
    batches.push_back({{"quernhold_" + m.Name, std::string(m.Counter ? kCounter : kGauge), {{"engine", m.Engine}}},
                       {{now, static_cast<double>(m.Value)}}});
  }
  // With counted false, these writes do not raise the ingested or rejected counters that Report
  // reads.
  return ingest(s, ctx, batches, false, window);
}

}  // namespace quernhold::metrics
