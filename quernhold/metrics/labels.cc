/*
 * Turns a name and labels into a checked, sorted label list and a canonical text, a JSON array of
 * [name, value] pairs, and hashes that text into a series identity. Label pairs map to dictionary
 * ids, stored per series as a count and ascending gaps in varints. resolveSeries is the write
 * path: it looks the identity up, and either registers a new series (label ids, postings, posting
 * counts, series state, cardinality) or checks the stored kind and label ids to catch digest
 * collisions. refusedSeries and seriesError tag the store's own error kinds with the series' name
 * and labels.
 */
#include "quernhold/metrics/labels.h"

#include <algorithm>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/integer_rows.h"

namespace quernhold::metrics {
namespace {

// Byte budgets for one label name, one value, and the sum of every name and value in a set.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxValueBytes = 4096;
constexpr std::size_t kMaxLabelBytes = 16'384;

Error Invalid(std::string_view detail) { return Errorf("%w: %s", errInvalidMetricsRequest, detail); }
Error Corrupt(std::string_view detail) { return Errorf("%w: %s", errMetricsCorrupt, detail); }

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned c) {
  out += "\\u00";
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

// "(?,?),(?,?),..." for n pairs, or "?,?,..." for n values.
std::string Placeholders(std::size_t n, std::string_view one) {
  // For n = 3 and "?" the result is "?,?,?"; n = 0 gives an empty string.
  std::string s;
  s.reserve(n * (one.size() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += one;
  }
  return s;
}

}  // namespace

Result<std::vector<label>> keptLabels(std::string_view name, const Labels& labels) {
  std::vector<label> out;
  out.reserve(labels.size() + 1);
  // The name is added as one more label pair; an empty name adds none, which orderedLabels refuses
  // when a name is needed.
  if (!name.empty()) out.push_back({std::string(kNameLabel), std::string(name)});
  for (const auto& [n, v] : labels) {
    // Exactly "__" or anything longer starting with it is refused; a single leading underscore
    // passes.
    if (n.size() >= 2 && n.starts_with("__"))
      return Fail(Errorf("%w: label %q: a name beginning with __ is the store's own", errInvalidMetricsRequest, n));
    out.push_back({n, v});
  }
  return out;
}

Result<std::vector<label>> orderedLabels(const std::vector<label>& labels, bool needName) {
  if (labels.empty() || labels.size() > kMaxLabels)
    return Fail(Errorf("%w: expected 1..%d labels", errInvalidMetricsRequest, static_cast<int>(kMaxLabels)));
  std::vector<label> sorted = labels;
  // Sorting by name alone puts duplicate names next to each other, where the check below finds
  // them.
  std::sort(sorted.begin(), sorted.end(), [](const label& a, const label& b) { return a.Name < b.Name; });
  std::size_t sum = 0;
  bool named = false;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const label& l = sorted[i];
    if (l.Name.size() > kMaxNameBytes || l.Value.size() > kMaxValueBytes)
      return Fail(Errorf("%w: label %q is over its own budget", errInvalidMetricsRequest, l.Name));
    sum += l.Name.size() + l.Value.size();
    // The running sum is checked in sorted order, so which label trips the total depends on the
    // names, but the error is the same.
    if (sum > kMaxLabelBytes || l.Name.empty() || !ValidUTF8(l.Name) || !ValidUTF8(l.Value))
      return Fail(Invalid("label name, encoding or size"));
    if (i > 0 && l.Name == sorted[i - 1].Name)
      return Fail(Errorf("%w: duplicate label %q", errInvalidMetricsRequest, l.Name));
    // A name label with an empty value does not count as a name.
    if (l.Name == kNameLabel && !l.Value.empty()) named = true;
  }
  if (needName && !named) return Fail(Invalid("a series needs a name"));
  return sorted;
}

void appendCanonicalString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '<':
        case '>':
        case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) AppendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    // A lone bad byte reads as U+FFFD and advances one byte, so the text stays valid UTF-8; a
    // correctly encoded U+FFFD has size 3 and is copied as is.
    if (r.rune == kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";  // invalid UTF-8 reads as U+FFFD
    } else if (r.rune == 0x2028) {
      out += "\\u2028";
    } else if (r.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(r.size)));
    }
    i += static_cast<std::size_t>(r.size);
  }
  out += '"';
}

Result<canonicalSet> canonicalLabels(const std::vector<label>& labels, bool needName) {
  auto ordered = orderedLabels(labels, needName);
  if (!ordered) return Fail(ordered.error());
  canonicalSet set;
  set.labels = std::move(*ordered);
  // Per pair, 8 bytes cover two brackets, four quotes, the inner comma and a separating comma,
  // plus 2 for the outer brackets; escapes can still grow the text.
  std::size_t size = 2;
  for (const label& l : set.labels) size += l.Name.size() + l.Value.size() + 8;
  set.text.reserve(size);
  set.text += '[';
  for (std::size_t i = 0; i < set.labels.size(); ++i) {
    if (i) set.text += ',';
    set.text += '[';
    appendCanonicalString(set.text, set.labels[i].Name);
    set.text += ',';
    appendCanonicalString(set.text, set.labels[i].Value);
    set.text += ']';
  }
  set.text += ']';
  return set;
}

std::string seriesIdentity(std::string_view text) {
  // Equal texts always give equal identities; different sets that share a digest are caught by
  // confirmIdentity.
  return "@" + internal::encoding::Base64URLEncode(internal::digest::Sum(text));
}

std::string encodeLabelIDs(std::vector<std::int64_t>& ids) {
  // Sorts the caller's vector in place, so the caller sees its ids ascending afterwards.
  std::sort(ids.begin(), ids.end());
  std::string out;
  out.reserve(ids.size() * 3 + 2);
  // The count comes first, then the gaps: ids {3, 5, 9} encode as 3, 3, 2, 4.
  appendUvarint(out, ids.size());
  std::int64_t prev = 0;
  for (std::int64_t id : ids) {
    appendUvarint(out, static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(prev));
    prev = id;
  }
  return out;
}

Result<std::vector<std::int64_t>> decodeLabelIDs(std::string_view encoded) {
  binaryReader r(encoded);
  const std::uint64_t n = r.uvarint();
  if (r.err()) return Fail(r.err());
  // A count of 0 or over kMaxLabels is corruption, and it bounds the reserve below.
  if (n == 0 || n > kMaxLabels) return Fail(Corrupt("label identifier count"));
  std::vector<std::int64_t> ids;
  ids.reserve(n);
  std::int64_t sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t gap = r.uvarint();
    if (r.err()) return Fail(r.err());
    // A zero gap would repeat an id, so decoded ids are strictly ascending from 1; the gap and the
    // running sum must also fit in int64.
    if (gap == 0 || gap > static_cast<std::uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(sum, static_cast<std::int64_t>(gap), &sum))
      return Fail(Corrupt("label identifier"));
    ids.push_back(sum);
  }
  // Bytes left after the last gap mean the blob is corrupt.
  if (r.remaining() != 0) return Fail(Corrupt("trailing label identifiers"));
  return ids;
}

Result<labelLookup> lookupLabelIDs(const Context& ctx, sq::Reader& r, const std::vector<label>& labels) {
  // Each pair searched in the dictionary's (name, value) index: the planner
  // serves "(name,value) in (values ...)" by scanning the whole dictionary.
  const std::string query = "select l.id from (values " + Placeholders(labels.size(), "(?,?)") +
                            ") v join label_values l on l.name=v.column1 and l.value=v.column2";
  std::vector<sq::Arg> args;
  args.reserve(labels.size() * 2);
  for (const label& l : labels) {
    args.emplace_back(std::string_view(l.Name));
    args.emplace_back(std::string_view(l.Value));
  }
  auto rows = r.QueryContext(ctx, query, args);
  if (!rows) return Fail(Errorf("look up label pairs: %w", rows.error()));
  auto ids = readIntegers(*rows, "read label pair: %w", "iterate label pairs: %w");
  if (!ids) return Fail(ids.error());
  labelLookup out;
  out.ids = std::move(*ids);
  // Sorted so that the ids compare equal to the ascending ids decoded from a stored series.
  std::sort(out.ids.begin(), out.ids.end());
  // Complete only when every pair found an id, which holds because names are unique within a set.
  out.complete = out.ids.size() == labels.size();
  return out;
}

Result<std::vector<std::int64_t>> registerLabels(const Context& ctx, sq::Writer& w, const std::vector<label>& labels) {
  auto found = lookupLabelIDs(ctx, w, labels);
  if (!found) return Fail(found.error());
  // When every pair is already known, nothing is written.
  if (found->complete) return std::move(found->ids);
  for (const label& l : labels) {
    // Every pair is inserted, known ones included; on conflict the existing row and its id stay.
    auto done = w.ExecContext(ctx, "insert into label_values(name,value) values(?,?) on conflict(name,value) do nothing",
                              {std::string_view(l.Name), std::string_view(l.Value)});
    if (!done) return Fail(Errorf("register label pair: %w", done.error()));
  }
  found = lookupLabelIDs(ctx, w, labels);
  if (!found) return Fail(found.error());
  // A pair still missing after its insert means the dictionary is inconsistent.
  if (!found->complete) return Fail(Corrupt("label dictionary"));
  return std::move(found->ids);
}

Error confirmIdentity(const Context& ctx, sq::Reader& r, std::string_view stored, const std::vector<label>& labels) {
  auto ids = decodeLabelIDs(stored);
  if (!ids) return ids.error();
  auto found = lookupLabelIDs(ctx, r, labels);
  if (!found) return found.error();
  // Same digest but other label ids means two label sets collided, reported as a state change.
  if (!found->complete || found->ids != *ids) return Errorf("%w: series digest collision", errMetricsStateChanged);
  return {};
}

namespace {

Result<std::int64_t> registerSeries(const Context& ctx, sq::Writer& w, const canonicalSet& set,
                                    std::string_view identity, std::string_view kind, std::int64_t first_ts,
                                    const Options& opts) {
  std::int64_t count = 0;
  if (Error err = sq::QueryRowByKey(ctx, w, "select series_count from store_state where id=1").Scan(count))
    return Fail(Errorf("read cardinality: %w", err));
  // Refused before any write when the count has reached MaxSeries, so an equal count is already
  // full.
  if (count >= opts.MaxSeries) return Fail(Errorf("%w: series cardinality", errMetricsResourceLimit));
  auto ids = registerLabels(ctx, w, set.labels);
  if (!ids) return Fail(ids.error());
  const std::string encoded = encodeLabelIDs(*ids);
  auto inserted = w.ExecContext(ctx, "insert into series(identity, label_ids, kind) values(?, ?, ?)",
                                {identity, sq::Blob{encoded}, kind});
  if (!inserted) return Fail(Errorf("register series: %w", inserted.error()));
  // The new row's id becomes the series id used for postings and state.
  const std::int64_t id = inserted->last_insert_id;
  for (std::int64_t label_id : *ids) {
    auto posted = w.ExecContext(ctx, "insert into postings(label_id,series_id) values(?,?)", {label_id, id});
    if (!posted) return Fail(Errorf("index series label: %w", posted.error()));
  }
  const std::string counted_query =
      "update label_values set posting_count=posting_count+1 where id in (" + Placeholders(ids->size(), "?") + ")";
  std::vector<sq::Arg> args(ids->begin(), ids->end());
  auto counted = w.ExecContext(ctx, counted_query, args);
  if (!counted) return Fail(Errorf("count new series postings: %w", counted.error()));
  // Each label id must match one dictionary row; fewer rows means a label row has gone.
  if (counted->rows_affected != static_cast<std::int64_t>(ids->size()))
    return Fail(Corrupt("missing posting counter"));
  // The series state starts with the first sample's time as the largest time seen.
  auto state = w.ExecContext(ctx, "insert into series_state(series_id,max_seen_ts) values(?,?)", {id, first_ts});
  if (!state) return Fail(Errorf("initialize series state: %w", state.error()));
  auto cardinality = w.ExecContext(ctx, "update store_state set series_count=series_count+1 where id=1");
  if (!cardinality) return Fail(Errorf("increase cardinality: %w", cardinality.error()));
  return id;
}

}  // namespace

Result<resolvedSeries> resolveSeries(const Context& ctx, sq::Writer& w, const canonicalSet& set, std::string_view kind,
                                     std::int64_t first_ts, const Options& opts) {
  const std::string identity = seriesIdentity(set.text);
  std::int64_t id = 0;
  std::string stored_kind, stored_ids;
  Error err = sq::QueryRowByKey(ctx, w, "select id, kind, label_ids from series where identity = ?", {identity})
                  .Scan(id, stored_kind, stored_ids);
  // No row means a new series, marked by the true flag.
  if (Is(err, sq::ErrNoRows)) {
    auto registered = registerSeries(ctx, w, set, identity, kind, first_ts, opts);
    if (!registered) return Fail(registered.error());
    return resolvedSeries{*registered, true};
  }
  if (err) return Fail(Errorf("resolve series: %w", err));
  // The kind is checked before the label ids, so a kind clash is reported even for a digest
  // collision.
  if (stored_kind != kind) return Fail(Errorf("%w: a series cannot change kind", errMetricsStateChanged));
  if (Error confirm = confirmIdentity(ctx, w, stored_ids, set.labels)) return Fail(confirm);
  return resolvedSeries{id, false};
}

Error refusedSeries(std::string_view name, const Labels& labels, const Error& err) {
  // Only these error kinds get the series attached; others, such as I/O or context errors, pass
  // through unchanged.
  static const Error* const kOwn[] = {&errInvalidMetricsRequest, &errMetricsResourceLimit, &errSampleExpired,
                                      &errSampleAhead,           &errMetricsStateChanged,  &errMetricsCorrupt,
                                      &errMaintenanceSuspended};
  for (const Error* own : kOwn)
    if (Is(err, *own)) return SeriesError{std::string(name), labels, err}.Wrap();
  return err;
}

Error seriesError(const std::vector<label>& labels, const Error& err) {
  std::string name;
  Labels rest;
  for (const label& l : labels) {
    // The name label is split off into name and the rest become the labels, matching
    // refusedSeries' arguments.
    if (l.Name == kNameLabel) name = l.Value;
    else rest.emplace(l.Name, l.Value);
  }
  return refusedSeries(name, rest, err);
}

}  // namespace quernhold::metrics
