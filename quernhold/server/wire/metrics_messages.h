// The metrics engine's messages: ingest, read, aggregate, drop and explain.
// Samples and buckets travel as columns: one bin per field of raw 8-byte
// little-endian values.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/msgpack_writer.h"

namespace quernhold::server::wire {

class Decoder;

// One column: a bin of the smallest header, each value's 8 bytes least
// significant first (a float's bits unchanged: NaN payloads, -0).
void AppendInts(std::string& dst, std::span<const std::int64_t> values);
void AppendFloats(std::string& dst, std::span<const double> values);
// Reads one column; "a column of %d bytes, which holds no whole number of
// eight-byte values" when its length is not a multiple of 8.
std::vector<std::int64_t> ReadInts(Decoder& d);
std::vector<double> ReadFloats(Decoder& d);

// One series with its samples: an item of a read, a series of an ingest.
// Equal compares values bit for bit.
struct MetricsSeries {
  NameMap Labels;                  // 1, always: "__name__" carries the name
  std::string Kind;                // 2: "gauge" or "counter"; empty: gauge
  std::vector<std::int64_t> Times;  // 3, always: ms since the epoch
  std::vector<double> Values;      // 4, always

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  void decode(Decoder& d);
  friend bool operator==(const MetricsSeries& a, const MetricsSeries& b);
};
// Writes a series straight from the engine's arrays.
void AppendMetricsSeries(std::string& dst, const NameMap& labels, std::string_view kind,
                         std::span<const std::int64_t> times, std::span<const double> values);

// The ingest request.
struct MetricsBatch {
  std::vector<MetricsSeries> Series;  // 1

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const MetricsBatch&, const MetricsBatch&) = default;
};

// One series of an ingest read in place: the labels and kind owned, the two
// columns left in the body (8 bytes a value, least significant first).
struct MetricsSeriesView {
  NameMap Labels;
  std::string Kind;
  std::string_view Times;
  std::string_view Values;

  std::size_t size() const noexcept { return Times.size() / 8; }
  std::int64_t Time(std::size_t i) const noexcept {
    std::int64_t v;
    std::memcpy(&v, Times.data() + i * 8, 8);
    return v;
  }
  double Value(std::size_t i) const noexcept {
    double v;
    std::memcpy(&v, Values.data() + i * 8, 8);
    return v;
  }
};

// The ingest request read in place, valid while the body lives: takes and
// refuses what MetricsBatch::Decode does, with the same texts, without
// copying the columns.
struct MetricsBatchView {
  std::vector<MetricsSeriesView> Series;

  quernhold::Error Decode(std::string_view body);
};

// One label condition of a range.
struct MetricsCondition {
  std::string Label;                // 1
  std::string Kind;                 // 2: "one_of", "none_of" or "prefix"
  std::vector<std::string> Values;  // 3
  friend bool operator==(const MetricsCondition&, const MetricsCondition&) = default;
};

// A query's ceilings; 0 leaves the store's.
struct MetricsLimits {
  std::uint64_t Series = 0;
  std::uint64_t Blocks = 0;
  std::uint64_t PayloadBytes = 0;
  std::uint64_t DecodedSamples = 0;
  std::uint64_t OutputSamples = 0;
  friend bool operator==(const MetricsLimits&, const MetricsLimits&) = default;
};

// The request of read, aggregate and explain.
struct MetricsRange {
  NameMap Labels;                                  // 1
  std::int64_t From = 0;                           // 2
  std::int64_t To = 0;                             // 3
  MetricsLimits Limits;                            // 4 to 8
  std::chrono::milliseconds Width{};               // 9
  std::string Op;                                  // 10
  std::vector<MetricsCondition> Where;             // 11
  std::optional<std::vector<std::string>> By;      // 12: present, even empty, groups
  std::optional<std::vector<std::string>> Without;  // 13

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const MetricsRange&, const MetricsRange&) = default;
};

// One bucket of an aggregate.
struct MetricsBucket {
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::int64_t Count = 0;
  std::int64_t Resets = 0;
  double Value = 0;
  bool Overflow = false;
  bool Partial = false;
  friend bool operator==(const MetricsBucket& a, const MetricsBucket& b);
};

// The buckets of one group, in columns: an item of an aggregate.
struct MetricsBuckets {
  NameMap Labels;                      // 1, always
  std::string Kind;                    // 2
  std::vector<MetricsBucket> Buckets;  // 3 to 8, always

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const MetricsBuckets&, const MetricsBuckets&) = default;
};

// The drop request.
struct MetricsLabels {
  NameMap Labels;  // 1

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const MetricsLabels&, const MetricsLabels&) = default;
};

// The answer of a drop.
struct MetricsDropped {
  bool Found = false;                  // 1
  std::uint64_t UnreadableGroups = 0;  // 2

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const MetricsDropped&, const MetricsDropped&) = default;
};

// The answer of an explain.
struct MetricsPlan {
  std::uint64_t Series = 0;           // 1
  std::uint64_t Blocks = 0;           // 2
  std::uint64_t Summarized = 0;       // 3
  std::uint64_t Bytes = 0;            // 4
  std::uint64_t Decoded = 0;          // 5
  MetricsLimits Limits;               // 6 to 10
  std::optional<wire::Error> Stops;   // 11: the limit that would stop the query

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const MetricsPlan&, const MetricsPlan&) = default;
};

}  // namespace quernhold::server::wire
