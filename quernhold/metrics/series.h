// Series as callers name them: a name, labels and a kind; the batches that
// Ingest takes; and SeriesError, the refusal of one series of a call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/codec/codec.h"

namespace quernhold::metrics {

// Label name to value. Names beginning with "__" belong to the store; the
// one in use is "__name__", which carries the series name.
using Labels = std::map<std::string, std::string>;

// "gauge" or "counter"; Ingest reads an empty kind as "gauge".
using Kind = std::string;
inline constexpr std::string_view kGauge = "gauge";
inline constexpr std::string_view kCounter = "counter";

// One sample: milliseconds since the Unix epoch and a value.
using Sample = codec::Sample;

struct Series {
  std::string Name;
  metrics::Kind Kind;
  metrics::Labels Labels;

  // The name alone without labels; else name{a="x",b="y"}, the labels in
  // byte order of their names, each value quoted with Go's escapes.
  std::string String() const;
};

// The text form of a series of this name and labels (the kind plays no part).
std::string formatSeries(std::string_view name, const Labels& labels);

// Samples of one series. Several batches of one call may name the same
// series; their samples are combined.
struct Batch {
  metrics::Series Series;
  std::vector<Sample> Samples;
};

// The refusal of one series of an ingest call: "series cpu{host=\"a\"}: "
// and the cause. Unwraps to Err; find it with As<SeriesError>.
struct SeriesError {
  std::string Name;
  metrics::Labels Labels;
  Error Err;

  Error Wrap() const;
};

}  // namespace quernhold::metrics
