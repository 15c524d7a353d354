// In-process instruments: gauges, counters and timers that an application
// updates on its own threads and that the engine samples every Flush
// interval (the periodic job "metrics instruments") and once when it
// closes, writing one sample per series at the flush's time.
//
//   auto requests = m->NewCounter("http_requests", {{"route", "/"}});
//   (*requests)->Add(1);                     // lock-free
//   auto latency = m->NewTimer("http_latency_seconds");
//   (*latency)->Observe(0.012);              // writes _count, _sum and _max
//
// A series the store refuses (a name or labels it rejects, a kind other
// than the stored one) leaves the flushes for good, with one warning.
#pragma once

#include <functional>
#include <memory>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"

namespace quernhold::metrics {

// Reads a gauge's value at flush time; a failure skips that flush.
using GaugeReader = std::function<Result<double>(const Context&)>;

namespace detail {
struct instrument;
struct timer;
}  // namespace detail

// A value set or moved by the application; the last value is written.
class Gauge {
 public:
  explicit Gauge(std::shared_ptr<detail::instrument> i) : i_(std::move(i)) {}
  void Set(double v) noexcept;
  void Add(double delta) noexcept;
  double Value() const noexcept;

 private:
  std::shared_ptr<detail::instrument> i_;
};

// A running total that only grows: a delta below zero, or not a number, is
// ignored.
class Counter {
 public:
  explicit Counter(std::shared_ptr<detail::instrument> i) : i_(std::move(i)) {}
  void Add(double delta) noexcept;
  double Value() const noexcept;

 private:
  std::shared_ptr<detail::instrument> i_;
};

// Observations (durations, sizes): each flush writes the count and the sum
// so far (counters named with "_count" and "_sum"), and the largest
// observation since the last flush that stored one (a gauge named "_max").
class Timer {
 public:
  explicit Timer(std::shared_ptr<detail::timer> t) : t_(std::move(t)) {}
  void Observe(double v);

 private:
  std::shared_ptr<detail::timer> t_;
};

}  // namespace quernhold::metrics
