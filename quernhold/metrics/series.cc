/*
 * Builds the text form of a series from its name and labels, and wraps one series' ingest failure
 * with that text.
 */
#include "quernhold/metrics/series.h"

#include "quernhold/base/format.h"

namespace quernhold::metrics {

std::string formatSeries(std::string_view name, const Labels& labels) {
  std::string out(name);
  if (labels.empty()) return out;
  out += '{';
  bool first = true;
  for (const auto& [n, v] : labels) {  // std::map: byte order of the names
    if (!first) out += ',';
    first = false;
    out += n;
    out += '=';
    // Names are written as they are; only values are quoted and escaped.
    AppendQuote(out, v);
  }
  out += '}';
  return out;
}

std::string Series::String() const { return formatSeries(Name, Labels); }

Error SeriesError::Wrap() const {
  std::string text = "series " + formatSeries(Name, Labels) + ": " + Err.Text();
  // Err stays the wrapped cause, so Is still finds it, and the SeriesError itself is kept for As.
  return Error::Typed(*this, std::move(text), {Err});
}

}  // namespace quernhold::metrics
