// Label matching: conditions checked, exact pairs and conditions resolved
// against the dictionary's posting counts, one filter statement over the
// postings that starts from the rarest part, and the matched series read
// with their label lists and labels, all charged to the query's budget.
#include "quernhold/metrics/matching.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/metrics/errors.h"

namespace quernhold::metrics {
namespace {

// Checked by checkWhere: a name's byte length, each condition's value count after validation, and
// each value's byte length.
constexpr std::size_t kMaxConditionName = 256;
constexpr std::size_t kMaxConditionValues = 1000;
constexpr std::size_t kMaxConditionValue = 4096;
// Ids bound per dictionary query in fillLabels.
constexpr std::size_t kDictionaryChunk = 256;
// A selection is one SQL statement: every condition adds a term to its
// chain of tests, and each listed value may add an argument. These bounds
// keep that statement well inside SQLite's default limits (an expression
// depth of 1,000, with up to 128 exact labels beside the conditions, and
// 32,766 arguments).
constexpr std::int64_t kMaxConditions = 256;
// The total number of values across all conditions, counted after duplicates are removed.
constexpr std::int64_t kMaxWhereValues = 16'384;

// SQLite reads "\u0000" in a JSON text as the end of the string, so a text
// holding a NUL byte never travels inside the JSON lists: it is bound as an
// argument of its own, where every byte arrives.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct matcherPosting {
  std::int64_t labelID = 0;
  // Taken from posting_count. It stays zero when resolveMatcher reads the pair, since a single
  // pair is never ranked.
  std::int64_t seriesCount = 0;
};

// One part of a selection with conditions.
struct postingSet {
  // For a Prefix condition, ids stay empty and prefix points into the caller's conditions, so the
  // set must not outlive that vector. count sums the posting counts and is used for ranking and
  // for finding empty sets.
  std::vector<std::int64_t> ids;
  const condition* prefix = nullptr;
  std::int64_t count = 0;
};

// A filter statement and its arguments; the strings the arguments view
// live in `texts`.
struct filter {
  std::string sql;
  std::vector<sq::Arg> args;
  std::deque<std::string> texts;
  bool none = false;  // nothing can match

  // A deque does not move existing elements when it grows at the end, so the views already placed
  // in args stay valid.
  void text(std::string s) { args.emplace_back(std::string_view(texts.emplace_back(std::move(s)))); }
};

// Builds a JSON array of canonically encoded strings; an empty list gives "[]".
std::string JSONStrings(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    appendCanonicalString(out, values[i]);
  }
  out += ']';
  return out;
}

// Builds [[name,value],...], which the statement reads back with json_extract at $[0] and $[1].
std::string JSONPairs(const std::vector<label>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += '[';
    appendCanonicalString(out, labels[i].Name);
    out += ',';
    appendCanonicalString(out, labels[i].Value);
    out += ']';
  }
  out += ']';
  return out;
}

// One pair by a point read; its posting count is not read.
Result<std::optional<matcherPosting>> resolveMatcher(const Context& ctx, sq::Reader& r, const label& l) {
  std::int64_t id = 0;
  Error err = sq::QueryRowByKey(ctx, r, "select id from label_values where name=? and value=?", {l.Name, l.Value})
                  .Scan(id);
  if (Is(err, sq::ErrNoRows)) return std::optional<matcherPosting>();
  if (err) return Fail(Errorf("resolve matcher %q: %w", l.Name, err));
  return std::optional<matcherPosting>(matcherPosting{id, 0});
}

// Each pair by a point read with its posting count; none when one is
// missing or carried by no series.
Result<std::optional<std::vector<matcherPosting>>> countEachMatcher(const Context& ctx, sq::Reader& r,
                                                                    const std::vector<label>& labels) {
  // Stops at the first missing pair, or the first pair with no series, since either means nothing
  // can match.
  std::vector<matcherPosting> out;
  out.reserve(labels.size());
  for (const label& l : labels) {
    matcherPosting p;
    Error err = sq::QueryRowByKey(ctx, r, "select id,posting_count from label_values where name=? and value=?",
                                  {l.Name, l.Value})
                    .Scan(p.labelID, p.seriesCount);
    if (Is(err, sq::ErrNoRows)) return std::optional<std::vector<matcherPosting>>();
    if (err) return Fail(Errorf("rank matcher %q: %w", l.Name, err));
    if (p.seriesCount == 0) return std::optional<std::vector<matcherPosting>>();
    out.push_back(p);
  }
  return std::optional<std::vector<matcherPosting>>(std::move(out));
}

// Every pair at once through one statement over a JSON text.
Result<std::optional<std::vector<matcherPosting>>> countMatchersAtOnce(const Context& ctx, sq::Reader& r,
                                                                       const std::vector<label>& labels) {
  const std::string pairs = JSONPairs(labels);
  // The left join yields one row per input pair, with nulls for a missing pair. Ordering by the
  // array index keeps the input order.
  auto rows = r.QueryContext(ctx,
                             "\n\tselect v.id, v.posting_count"
                             "\n\tfrom json_each(?) j"
                             "\n\tleft join label_values v on v.name = json_extract(j.value, '$[0]') and v.value = "
                             "json_extract(j.value, '$[1]')"
                             "\n\torder by cast(j.key as integer)",
                             {std::string_view(pairs)});
  if (!rows) return Fail(Errorf("resolve matchers: %w", rows.error()));
  std::vector<matcherPosting> out;
  bool none = false;
  Error err;
  while (rows->Next()) {
    std::optional<std::int64_t> id, count;
    if (Error e = rows->Scan(id, count)) {
      err = Errorf("read matcher: %w", e);
      break;
    }
    // A missing or empty pair marks the result as none, but reading goes on so that read errors
    // still surface.
    if (!id || !count || *count == 0) none = true;
    else if (*count < 0) {
      err = Errorf("%w: posting count", errMetricsCorrupt);
      break;
    } else {
      out.push_back({*id, *count});
    }
  }
  if (!err && rows->Err()) err = Errorf("iterate matchers: %w", rows->Err());
  Error closed = rows->Close();
  if (err) return Fail(err);
  if (closed) return Fail(Errorf("iterate matchers: %w", closed));
  if (none) return std::optional<std::vector<matcherPosting>>();
  // A row count other than the number of pairs is treated as damaged data.
  if (out.size() != labels.size()) return Fail(Errorf("%w: matcher resolution count", errMetricsCorrupt));
  return std::optional<std::vector<matcherPosting>>(std::move(out));
}

// The exact pairs ranked fewest series first; none when nothing can match.
Result<std::optional<std::vector<matcherPosting>>> rankMatchers(const Context& ctx, sq::Reader& r,
                                                                const std::vector<label>& labels) {
  // A single pair needs no ranking, so it is read without its count. A pair carried by no series
  // then simply matches nothing later.
  if (labels.size() == 1) {
    auto one = resolveMatcher(ctx, r, labels.front());
    if (!one) return Fail(one.error());
    if (!*one) return std::optional<std::vector<matcherPosting>>();
    return std::optional<std::vector<matcherPosting>>(std::vector<matcherPosting>{**one});
  }
  const bool nul = std::any_of(labels.begin(), labels.end(),
                               [](const label& l) { return HasNul(l.Name) || HasNul(l.Value); });
  // Fewer than eight pairs, or any NUL byte, use one point read per pair; otherwise one JSON
  // statement reads them all. The stable sort keeps input order among equal counts.
  auto ranked =
      labels.size() < 8 || nul ? countEachMatcher(ctx, r, labels) : countMatchersAtOnce(ctx, r, labels);
  if (!ranked || !*ranked) return ranked;
  std::stable_sort((*ranked)->begin(), (*ranked)->end(),
                   [](const matcherPosting& a, const matcherPosting& b) { return a.seriesCount < b.seriesCount; });
  return ranked;
}

void postingsFilter(filter& f, const std::vector<matcherPosting>& ranked) {
  // The rarest pair drives the scan, and each other pair is an exists probe per row. Example:
  // counts 5 and 900 scan 5 postings and probe the 900-series label 5 times. ranked must be
  // non-empty.
  f.sql = "select p.series_id as series_id from postings p where p.label_id=?";
  f.args.emplace_back(ranked.front().labelID);
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    f.sql += " and exists(select 1 from postings q where q.label_id=? and q.series_id=p.series_id)";
    f.args.emplace_back(ranked[i].labelID);
  }
}

Result<postingSet> resolveCondition(const Context& ctx, sq::Reader& r, const condition& c) {
  postingSet set;
  // A prefix is resolved as the range [prefix, prefixEnd), e.g. "ab" gives value >= "ab" and value
  // < "ac". Only the summed count is read.
  if (c.kind == kPrefix) {
    set.prefix = &c;
    const std::string end = prefixEnd(c.values.front());
    Error err = sq::QueryRowByKey(ctx, r,
                                  "select coalesce(sum(posting_count), 0) from label_values"
                                  "\n\twhere name=? and value>=? and value<?",
                                  {c.name, c.values.front(), end})
                    .Scan(set.count);
    if (err) return Fail(Errorf("resolve the prefix of %q: %w", c.name, err));
    return set;
  }
  std::vector<std::string> listed;
  for (const std::string& v : c.values) {
    if (!HasNul(v)) {
      listed.push_back(v);
      continue;
    }
    std::int64_t id = 0, count = 0;
    Error err = sq::QueryRowByKey(ctx, r, "select id,posting_count from label_values where name=? and value=?",
                                  {c.name, v})
                    .Scan(id, count);
    // A listed value that does not exist is skipped. A condition whose values all miss ends with
    // count 0.
    if (Is(err, sq::ErrNoRows)) continue;
    if (err) return Fail(Errorf("resolve the values of %q: %w", c.name, err));
    set.ids.push_back(id);
    set.count += count;
  }
  if (listed.empty()) return set;
  // A cross join keeps the listed values outside: the planner would
  // otherwise walk every value of the name and scan the list for each.
  const std::string values = JSONStrings(listed);
  auto rows = r.QueryContext(ctx,
                             "select v.id, v.posting_count from json_each(?) j"
                             "\n\tcross join label_values v on v.name=? and v.value=j.value",
                             {std::string_view(values), c.name});
  if (!rows) return Fail(Errorf("resolve the values of %q: %w", c.name, rows.error()));
  Error err;
  while (rows->Next()) {
    std::int64_t id = 0, count = 0;
    if (Error e = rows->Scan(id, count)) {
      err = Errorf("read a value of %q: %w", c.name, e);
      break;
    }
    set.ids.push_back(id);
    set.count += count;
  }
  if (!err) err = rows->Err();
  Error closed = rows->Close();
  if (!err) err = closed;
  if (err) return Fail(err);
  return set;
}

// The sets series must carry (rarest first) and must not carry; none when
// nothing can match.
struct selection {
  std::vector<postingSet> carry, exclude;
};

// Each exact pair becomes a one-id carry set. A NoneOf set is kept only if some of its values
// exist. A carry set with count 0 makes the whole selection none.
Result<std::optional<selection>> resolveSelection(const Context& ctx, sq::Reader& r, const std::vector<label>& labels,
                                                  const std::vector<condition>& conditions) {
  selection sel;
  if (!labels.empty()) {
    auto counted = countEachMatcher(ctx, r, labels);
    if (!counted) return Fail(counted.error());
    if (!*counted) return std::optional<selection>();
    for (const matcherPosting& p : **counted) sel.carry.push_back({{p.labelID}, nullptr, p.seriesCount});
  }
  for (const condition& c : conditions) {
    auto set = resolveCondition(ctx, r, c);
    if (!set) return Fail(set.error());
    if (c.kind == kNoneOf) {
      if (!set->ids.empty()) sel.exclude.push_back(std::move(*set));
      continue;
    }
    if (set->count == 0) return std::optional<selection>();
    sel.carry.push_back(std::move(*set));
  }
  std::stable_sort(sel.carry.begin(), sel.carry.end(),
                   [](const postingSet& a, const postingSet& b) { return a.count < b.count; });
  return std::optional<selection>(std::move(sel));
}

// A prefix set becomes a range subquery with three text arguments; a listed set becomes one
// placeholder per id. Only prefix and listed sets reach here non-empty.
void membership(filter& f, const postingSet& set, std::string_view column) {
  f.sql += column;
  if (set.prefix) {
    f.sql += " in (select id from label_values where name=? and value>=? and value<?)";
    f.text(set.prefix->name);
    f.text(set.prefix->values.front());
    f.text(prefixEnd(set.prefix->values.front()));
    return;
  }
  f.sql += " in (";
  for (std::size_t i = 0; i < set.ids.size(); ++i) {
    if (i) f.sql += ',';
    f.sql += '?';
    f.args.emplace_back(set.ids[i]);
  }
  f.sql += ')';
}

// The column a candidate series is tested on against a set: a few ids are
// probed on the postings' key; for a prefix or a longer list the unary plus
// keeps SQLite from probing every id of a set of thousands for each
// candidate, and it walks the candidate's own postings (at most 128)
// instead, testing each against the set built once.
const char* testedColumn(const postingSet& set) {
  return set.prefix || set.ids.size() > 8 ? "+q.label_id" : "q.label_id";
}

void selectionFilter(filter& f, const selection& sel) {
  // The rarest carry set drives the postings scan. Every other carry set must be present, and
  // every exclude set absent, for the same series.
  f.sql = "select p.series_id as series_id from postings p where ";
  membership(f, sel.carry.front(), "p.label_id");
  for (std::size_t i = 1; i < sel.carry.size(); ++i) {
    f.sql += " and exists(select 1 from postings q where ";
    membership(f, sel.carry[i], testedColumn(sel.carry[i]));
    f.sql += " and q.series_id=p.series_id)";
  }
  for (const postingSet& set : sel.exclude) {
    f.sql += " and not exists(select 1 from postings q where ";
    membership(f, set, testedColumn(set));
    f.sql += " and q.series_id=p.series_id)";
  }
}

Result<filter> matchFilter(const Context& ctx, sq::Reader& r, const std::vector<label>& labels,
                           const std::vector<condition>& conditions) {
  filter f;
  // Without conditions, the exact pairs are ranked, possibly in one JSON statement. With
  // conditions, each exact pair is counted on its own. none lets matchSeries skip the reads.
  if (conditions.empty()) {
    auto ranked = rankMatchers(ctx, r, labels);
    if (!ranked) return Fail(ranked.error());
    if (!*ranked) f.none = true;
    else postingsFilter(f, **ranked);
    return f;
  }
  auto sel = resolveSelection(ctx, r, labels, conditions);
  if (!sel) return Fail(sel.error());
  if (!*sel) f.none = true;
  else selectionFilter(f, **sel);
  return f;
}

Result<std::vector<registeredSeries>> readMatchedSeries(const Context& ctx, sq::Reader& r, filter& f,
                                                        queryBudget& budget) {
  const Limits& lim = budget.limits;
  const std::int64_t allowance = budget.bytesLeft();
  // label_ids are returned only if they fit the bytes left before the query; otherwise null with
  // their length.
  std::string sql = "select id,kind,length(label_ids),case when length(label_ids)<=? then label_ids else null end from (";
  sql += "\n\tselect s.id as id,s.kind as kind,s.label_ids as label_ids";
  sql += "\n\tfrom (";
  sql += f.sql;
  sql += ") m join series s on s.id=m.series_id";
  sql += "\n) order by id limit cast(? as integer)";
  std::vector<sq::Arg> args;
  args.reserve(f.args.size() + 2);
  args.emplace_back(allowance);
  args.insert(args.end(), f.args.begin(), f.args.end());
  // Asking for one row more than the limit lets the loop tell when the limit has been passed.
  // Example: a limit of 100 reads 101 rows and fails on the 101st.
  args.emplace_back(lim.Series + 1);
  auto rows = r.QueryContext(ctx, sql, args);
  if (!rows) return Fail(Errorf("match series: %w", rows.error()));
  std::vector<registeredSeries> out;
  Error err;
  std::int64_t position = 0;
  while (rows->Next()) {
    budget.series = ++position;
    if (position > lim.Series) {
      err = queryLimit("matched series", lim.Series + 1, lim.Series);
      break;
    }
    registeredSeries s;
    std::int64_t length = 0;
    std::optional<std::string> encoded;
    if (Error e = rows->Scan(s.id, s.kind, length, encoded)) {
      err = Errorf("read matched series: %w", e);
      break;
    }
    // Each row's label ids are charged to the budget. Because the check uses the bytes left, any
    // row that passes it also fitted the allowance bound into the query.
    if (length < 0 || length > budget.bytesLeft()) {
      err = queryLimit("fetched bytes", budget.bytes + length, lim.PayloadBytes);
      break;
    }
    budget.bytes += length;
    // A null list after that check, or a kind other than gauge or counter, is reported as damaged
    // metadata.
    if (!encoded || (s.kind != kGauge && s.kind != kCounter)) {
      err = Errorf("%w: series metadata", errMetricsCorrupt);
      break;
    }
    auto ids = decodeLabelIDs(*encoded);
    if (!ids) {
      err = ids.error();
      break;
    }
    s.ids = std::move(*ids);
    out.push_back(std::move(s));
  }
  if (!err && rows->Err()) err = Errorf("iterate matched series: %w", rows->Err());
  Error closed = rows->Close();
  if (err) return Fail(err);
  if (closed) return Fail(Errorf("iterate matched series: %w", closed));
  return out;
}

Error fillLabels(const Context& ctx, sq::Reader& r, std::vector<registeredSeries>& matched, queryBudget& budget) {
  std::vector<std::int64_t> ids;
  // Collects each label id once across all matched series, so each dictionary row is read and
  // charged once.
  for (const registeredSeries& s : matched) ids.insert(ids.end(), s.ids.begin(), s.ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return {};
  std::map<std::int64_t, label> dictionary;
  std::string sql;
  std::vector<sq::Arg> args;
  for (std::size_t at = 0; at < ids.size(); at += kDictionaryChunk) {
    const std::size_t n = std::min(kDictionaryChunk, ids.size() - at);
    sql = "select id,name,value from label_values where id in (";
    args.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (i) sql += ',';
      sql += '?';
      args.emplace_back(ids[at + i]);
    }
    sql += ')';
    auto rows = r.QueryContext(ctx, sql, args);
    if (!rows) return Errorf("read label dictionary: %w", rows.error());
    Error err;
    while (rows->Next()) {
      std::int64_t id = 0;
      label l;
      if (Error e = rows->Scan(id, l.Name, l.Value)) {
        err = Errorf("read label pair: %w", e);
        break;
      }
      // Each dictionary entry charges its name and value bytes to the same budget as the series
      // rows.
      const auto size = static_cast<std::int64_t>(l.Name.size() + l.Value.size());
      if (size > budget.bytesLeft()) {
        err = queryLimit("fetched bytes", budget.bytes + size, budget.limits.PayloadBytes);
        break;
      }
      budget.bytes += size;
      dictionary.emplace(id, std::move(l));
    }
    if (!err) err = rows->Err();
    Error closed = rows->Close();
    if (!err) err = closed;
    if (err) return err;
  }
  for (registeredSeries& s : matched) {
    std::vector<label> list;
    list.reserve(s.ids.size());
    for (std::int64_t id : s.ids) {
      auto it = dictionary.find(id);
      // Every id a series lists must exist in the dictionary with a non-empty name; otherwise the
      // series is reported as damaged.
      if (it == dictionary.end() || it->second.Name.empty())
        return Errorf("%w: label %d is missing from the dictionary", errMetricsCorrupt, id);
      list.push_back(it->second);
    }
    auto ordered = orderedLabels(list, true);
    if (!ordered) return Errorf("%w: registry labels: %w", errMetricsCorrupt, ordered.error());
    s.labels = std::move(*ordered);
  }
  return {};
}

}  // namespace

std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  // Raises the last byte by one, so "ab" becomes "ac". The prefix must be non-empty, which
  // checkWhere enforces.
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

// Rejects names that start with "__", bad sizes or encodings, unknown kinds, empty or too long
// value lists, and names also matched exactly. Each condition's values are sorted and
// deduplicated, e.g. ["b","a","b"] becomes ["a","b"] and counts as 2, and conditions are sorted by
// name.
Result<std::vector<condition>> checkWhere(const Where& where, const std::vector<label>& exact) {
  if (static_cast<std::int64_t>(where.size()) > kMaxConditions)
    return Fail(queryLimit("conditions", static_cast<std::int64_t>(where.size()), kMaxConditions));
  std::vector<condition> out;
  out.reserve(where.size());
  std::int64_t values = 0;
  for (const auto& [name, c] : where) {
    if (name.size() >= 2 && name.starts_with("__"))
      return Fail(Errorf("%w: label %q: a name beginning with __ is the store's own", errInvalidMetricsRequest, name));
    if (name.empty() || name.size() > kMaxConditionName || !ValidUTF8(name))
      return Fail(Errorf("%w: a condition's label name, encoding or size", errInvalidMetricsRequest));
    if (c.kind < kOneOf || c.kind > kPrefix)
      return Fail(Errorf("%w: label %q: a condition is made by OneOf, NoneOf or Prefix", errInvalidMetricsRequest,
                         name));
    if (c.values.empty() || c.values.size() > kMaxConditionValues)
      return Fail(Errorf("%w: label %q: a condition lists 1 to %d values", errInvalidMetricsRequest, name,
                         static_cast<int>(kMaxConditionValues)));
    if (c.kind == kPrefix && c.values.front().empty())
      return Fail(Errorf("%w: label %q: a prefix of nothing", errInvalidMetricsRequest, name));
    for (const label& l : exact)
      if (l.Name == name) return Fail(Errorf("%w: label %q is matched and has a condition", errInvalidMetricsRequest, name));
    for (const std::string& v : c.values)
      if (v.size() > kMaxConditionValue || !ValidUTF8(v))
        return Fail(Errorf("%w: label %q: a condition's value encoding or size", errInvalidMetricsRequest, name));
    condition n{name, c.kind, c.values};
    std::sort(n.values.begin(), n.values.end());
    n.values.erase(std::unique(n.values.begin(), n.values.end()), n.values.end());
    values += static_cast<std::int64_t>(n.values.size());
    out.push_back(std::move(n));
  }
  if (values > kMaxWhereValues) return Fail(queryLimit("condition values", values, kMaxWhereValues));
  std::sort(out.begin(), out.end(), [](const condition& a, const condition& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<registeredSeries>> matchSeries(const Context& ctx, sq::Reader& r, const std::vector<label>& exact,
                                                  queryBudget& budget, const std::vector<condition>& conditions) {
  // Builds the filter, reads the matched series with their label ids, then fills in their labels.
  // All reads use the same reader and budget.
  auto f = matchFilter(ctx, r, exact, conditions);
  if (!f) return Fail(f.error());
  if (f->none) return std::vector<registeredSeries>();
  auto matched = readMatchedSeries(ctx, r, *f, budget);
  if (!matched) return Fail(matched.error());
  if (Error err = fillLabels(ctx, r, *matched, budget)) return Fail(err);
  return matched;
}

}  // namespace quernhold::metrics
