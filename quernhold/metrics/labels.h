// Series identity: the ordered label list of a series with its bounds, the
// canonical label text and its SHA-256 identity (both stored for ever, so
// byte-exact), the encoded label ids that confirm every identity match, and
// the dictionary, postings and registration of series in metrics.db.
// Package-private.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/metrics/options.h"
#include "quernhold/metrics/series.h"

namespace quernhold::metrics {

namespace sq = internal::sqlite;

// One label pair. A series' labels travel as an ordered list of these.
struct label {
  std::string Name;
  std::string Value;
  friend bool operator==(const label&, const label&) = default;
};

inline constexpr std::string_view kNameLabel = "__name__";
inline constexpr std::size_t kMaxLabels = 128;

// A series as matching and reading carry it.
struct registeredSeries {
  std::int64_t id = 0;
  std::vector<label> labels;     // ordered
  std::vector<std::int64_t> ids;  // its dictionary ids, ascending
  Kind kind;
};

// The ordered labels of a series and their canonical text.
struct canonicalSet {
  std::vector<label> labels;
  std::string text;
};

// ("__name__", name) when name is not empty, then the map's pairs. A map
// name of two bytes or more beginning with "__" is refused.
Result<std::vector<label>> keptLabels(std::string_view name, const Labels& labels);
// The pairs sorted by name in byte order, with their bounds checked; with
// needName, a "__name__" with a value is required.
Result<std::vector<label>> orderedLabels(const std::vector<label>& labels, bool needName);
// orderedLabels, then the canonical text: [["name","value"],...] with the
// escapes of the stored form.
Result<canonicalSet> canonicalLabels(const std::vector<label>& labels, bool needName);
// Appends the JSON string of s with the escapes of canonical label texts.
void appendCanonicalString(std::string& out, std::string_view s);
// "@" and the unpadded base64url SHA-256 of the canonical text.
std::string seriesIdentity(std::string_view text);

// The ids, sorted in place, as a uvarint count and uvarint gaps.
std::string encodeLabelIDs(std::vector<std::int64_t>& ids);
// Errors wrap errMetricsCorrupt: "%w: label identifier count", "%w: label
// identifier", "%w: trailing label identifiers", and the field reader's.
Result<std::vector<std::int64_t>> decodeLabelIDs(std::string_view encoded);

// The ids of the pairs the dictionary holds, ascending, and whether it holds
// them all.
struct labelLookup {
  std::vector<std::int64_t> ids;
  bool complete = false;
};
Result<labelLookup> lookupLabelIDs(const Context& ctx, sq::Reader& r, const std::vector<label>& labels);
// The ids of every pair, adding those the dictionary lacks.
Result<std::vector<std::int64_t>> registerLabels(const Context& ctx, sq::Writer& w, const std::vector<label>& labels);
// Nothing, or "%w: series digest collision" (errMetricsStateChanged) when the
// stored encoding does not name exactly these pairs.
Error confirmIdentity(const Context& ctx, sq::Reader& r, std::string_view stored, const std::vector<label>& labels);

// A series found or registered by resolveSeries.
struct resolvedSeries {
  std::int64_t id = 0;
  bool registered = false;
};
// Finds the series of a canonical text inside the ingest's transaction, or
// registers it with the time of its earliest sample of the call.
Result<resolvedSeries> resolveSeries(const Context& ctx, sq::Writer& w, const canonicalSet& set, std::string_view kind,
                                     std::int64_t first_ts, const Options& opts);

// err wrapped in a SeriesError when it is one of the engine's own refusals
// (invalid request, resource limit, expired, ahead, state changed, corrupt,
// suspended); any other error unchanged.
Error refusedSeries(std::string_view name, const Labels& labels, const Error& err);
// The same for an ordered list: the name from "__name__", the rest as labels.
Error seriesError(const std::vector<label>& labels, const Error& err);

}  // namespace quernhold::metrics
