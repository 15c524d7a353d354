// Queries: the checks that turn a Query into a checked one, the record
// test, and the row filters that rule rows of a block out from a few decoded
// columns before any record is rebuilt.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "quernhold/base/utf8.h"
#include "quernhold/json/json.h"
#include "quernhold/records/read.h"
#include "quernhold/records/schema.h"

namespace quernhold::records::detail {
namespace {

// Fixed extra bytes added to every read's Reservation, on top of the per-record share and the byte
// budget.
constexpr std::int64_t kScanSlack = 2097152;

// Maps A–Z to a–z and leaves every other ASCII byte as it is. LowerInto uses it for its
// single-byte path.
constexpr std::array<char, 128> kAsciiLower = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

// Whether needle occurs in haystack, at a cost linear in the haystack
// whatever the needle (glibc's memmem; two-way for long needles), where a
// plain find compares the needle anew at every place that starts like it
// and can cost their lengths' product.
bool Contains(std::string_view haystack, std::string_view needle) {
  // An empty needle always matches, and a needle longer than the haystack never can, so memmem is
  // called only when a match is possible.
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// A field matches only when both its key and its value are equal to the condition's.
bool HasField(std::span<const Field> fields, const QueryField& want) {
  for (const Field& f : fields)
    if (f.Key == want.Key && f.Value == want.Value) return true;
  return false;
}

// Narrows flags by mask: a flag stays only where the mask holds too.
void Narrow(std::vector<std::uint8_t>& flags, const std::vector<std::uint8_t>& mask) {
  // mask must be at least as long as flags. Clear and KeepRows size it to match.
  for (std::size_t i = 0; i < flags.size(); ++i) flags[i] &= mask[i];
}

// Returns the first slot of the given kind, or nullopt when the schema has none.
std::optional<std::size_t> SlotOfKind(const Schema::Data& s, std::uint8_t kind) {
  for (std::size_t i = 0; i < s.slots.size(); ++i)
    if (s.slots[i].kind == kind) return i;
  return std::nullopt;
}

// The row filters of one block: its schema, its directory and the flags.
struct RowFilter {
  OpenedBlock& block;
  const Schema::Data& s;
  const CheckedQuery& q;
  std::vector<std::uint8_t>& flags;
  Buffers& keep;
  std::vector<std::uint8_t> mask;
  std::vector<std::string_view> texts;
  std::vector<std::int64_t> ints;
  // Packing row and condition into one integer lets a single sort group the hits by row and a
  // unique drop repeats.
  std::vector<std::uint64_t> hits;  // a row (high half) holding a condition (low half)

  // Calls fn(row, index) for every row whose shape holds slot, in row
  // order, with the running index of the slot's values.
  template <class F>
  void EachValue(std::size_t slot, F&& fn) {
    // Whether each shape holds the slot is worked out once per shape, not once per row.
    std::vector<std::uint8_t> holds(s.shapes.size());
    for (std::size_t sh = 0; sh < s.shapes.size(); ++sh) {
      const auto& slots = s.shape_slots[sh];
      holds[sh] = std::find(slots.begin(), slots.end(), slot) != slots.end();
    }
    const auto shapes = block.shapes();
    std::size_t index = 0;
    for (std::size_t row = 0; row < shapes.size(); ++row)
      if (holds[shapes[row]]) fn(row, index++);
  }

  void Clear() { mask.assign(flags.size(), 0); }

  // The integer column of slot through test, into mask.
  template <class T>
  Error ByInts(std::size_t slot, T&& test) {
    Clear();
    if (Error e = IntColumn(block, slot, ints)) return e;
    // Rows past the end of the decoded values get a zero mask, so they are ruled out.
    EachValue(slot, [&](std::size_t row, std::size_t i) { mask[row] = i < ints.size() && test(ints[i]); });
    return {};
  }

  Error Levels() {
    if (!q.asked.MinLevel) return {};
    const std::int64_t min = *q.asked.MinLevel;
    if (auto slot = SlotOfKind(s, kSlotLevel)) {
      if (Error e = ByInts(*slot, [&](std::int64_t level) { return level >= min; })) return e;
    } else {
      // Without a level column no row can meet MinLevel, just as MayMatch rejects records that
      // have no level.
      Clear();
    }
    Narrow(flags, mask);
    return {};
  }

  void Names() {
    if (q.asked.Names.empty()) return;
    // The answer for each name index is cached, so NameAsked runs at most once per distinct name.
    std::vector<std::int8_t> wanted(s.names.size(), -1);  // -1: not decided yet
    const auto names = block.names();
    for (std::size_t row = 0; row < flags.size(); ++row) {
      // Rows already ruled out are skipped and stay out.
      if (!flags[row]) continue;
      std::int8_t& w = wanted[names[row]];
      if (w < 0) w = q.NameAsked(s.names[names[row]]);
      flags[row] = w;
    }
  }

  Error Trace() {
    // A zero trace id means no trace filter. Otherwise the filter compares the column's 16 bytes,
    // and a block with no trace column keeps no rows.
    if (ZeroId(q.asked.TraceID)) return {};
    Clear();
    if (auto slot = SlotOfKind(s, kSlotTrace)) {
      if (Error e = TextColumn(block, *slot, 16, keep, texts)) return e;
      const std::string_view want(reinterpret_cast<const char*>(q.asked.TraceID.data()), 16);
      EachValue(*slot, [&](std::size_t row, std::size_t i) { mask[row] = i < texts.size() && texts[i] == want; });
    }
    Narrow(flags, mask);
    return {};
  }

  // A row is kept when it keeps its attributes whole (left to the record
  // test) or its columns hold every distinct condition. Each column of an
  // asked key is decoded once and each of its values looked up among that
  // key's conditions, so a block costs what it holds, not the list's
  // length; a row is then kept when it holds as many distinct conditions as
  // there are.
  Error Attrs() {
    if (q.attrs.empty()) return {};
    const auto shapes = block.shapes();
    for (std::size_t row = 0; row < flags.size(); ++row)
      mask[row] = (s.shapes[shapes[row]].presence & kAttrsWhole) != 0;
    hits.clear();
    for (std::size_t c = 0; c < s.columns; ++c) {
      // ConditionsOf depends on attrs being sorted by key and then by value, which SetNames
      // guarantees.
      const auto asked = ConditionsOf(q.attrs, s.column_keys[c]);
      if (asked.empty()) continue;
      const std::size_t slot = s.attr_slot + c;
      if (Error e = ValueColumn(block, slot, keep, texts)) return e;
      EachValue(slot, [&](std::size_t row, std::size_t i) {
        if (i >= texts.size()) return;
        // Within one key the conditions are sorted by value, so a binary search finds the match.
        const auto it = std::ranges::lower_bound(asked, texts[i], {},
                                                 [](const QueryField* f) { return std::string_view(f->Value); });
        if (it != asked.end() && (*it)->Value == texts[i])
          hits.push_back(static_cast<std::uint64_t>(row) << 32 |
                         static_cast<std::uint64_t>(&*it - q.attrs.data()));
      });
    }
    std::ranges::sort(hits);
    // Removing repeats stops a condition found twice in a row from counting twice toward the
    // total.
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    for (std::size_t at = 0; at < hits.size();) {
      const std::uint64_t row = hits[at] >> 32;
      std::size_t held = 0;
      for (; at < hits.size() && hits[at] >> 32 == row; ++at) ++held;
      // attrs holds distinct conditions, so a row with two conditions is kept only when both were
      // found, because held reaches 2.
      if (held == q.attrs.size()) mask[row] = 1;
    }
    Narrow(flags, mask);
    return {};
  }

  Error Contexts() {
    if (q.context.empty()) return {};
    std::vector<std::uint8_t> holds(s.contexts.size());
    // Whether each context holds every condition is computed once. The context column stores an
    // index into s.contexts, and any out-of-range index fails.
    for (std::size_t c = 0; c < s.contexts.size(); ++c) holds[c] = HoldsAll(s.contexts[c], q.context);
    if (auto slot = SlotOfKind(s, kSlotContext)) {
      if (Error e = ByInts(*slot, [&](std::int64_t c) {
            return c >= 0 && static_cast<std::uint64_t>(c) < holds.size() && holds[c];
          }))
        return e;
    } else {
      Clear();
    }
    Narrow(flags, mask);
    return {};
  }

  // The search, from the body column and the names alone.
  Error Search(std::string& scratch) {
    // The search runs last and is skipped when it is unset or when no row is left.
    if (q.search.empty() || std::find(flags.begin(), flags.end(), 1) == flags.end()) return {};
    // -1 marks rows whose shape has no body value.
    std::vector<std::int32_t> body_of(flags.size(), -1);
    if (auto slot = SlotOfKind(s, kSlotBody)) {
      if (Error e = ValueColumn(block, *slot, keep, texts)) return e;
      EachValue(*slot, [&](std::size_t row, std::size_t i) { body_of[row] = static_cast<std::int32_t>(i); });
    }
    std::vector<std::int8_t> name_holds(s.names.size(), -1);
    const auto names = block.names();
    for (std::size_t row = 0; row < flags.size(); ++row) {
      if (!flags[row]) continue;
      const std::int32_t b = body_of[row];
      if (b >= 0 && static_cast<std::size_t>(b) < texts.size()) {
        LowerInto(texts[b], scratch);
        // A body match keeps the row. Otherwise the row falls back to its name, whose result is
        // cached per name index.
        if (Contains(scratch, q.search)) continue;
      }
      std::int8_t& n = name_holds[names[row]];
      if (n < 0) {
        LowerInto(s.names[names[row]], scratch);
        n = Contains(scratch, q.search);
      }
      flags[row] = n;
    }
    return {};
  }
};

}  // namespace

// ASCII text is lowered byte by byte through the table. From the first byte of 0x80 or above, out
// is cut back to that point and the rest is decoded rune by rune with u_tolower, because a lowered
// rune can have a different encoded length.
void LowerInto(std::string_view text, std::string& out) {
  out.resize(text.size());
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) break;
    out[i] = kAsciiLower[c];
  }
  if (i == text.size()) return;
  out.resize(i);
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(kAsciiLower[c]);
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(text.substr(i));
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += static_cast<std::size_t>(d.size);
  }
}

bool CheckedQuery::FiltersRows() const {
  return !asked.Names.empty() || asked.MinLevel || !ZeroId(asked.TraceID) || !asked.Attrs.empty() ||
         !asked.Context.empty() || !asked.Search.empty();
}

// With a limit of 100 and a Bytes budget of 16777216, this gives 102400 + 16777216 + 2097152 =
// 18976768.
std::int64_t CheckedQuery::Reservation() const { return limit * 1024 + budget.Bytes + kScanSlack; }

// search was already lowered in CheckQuery. The body is tried first, and the name is tried only
// when the body does not match.
bool CheckedQuery::Holds(const Record& r, std::string& scratch) const {
  if (r.Body) {
    LowerInto(*r.Body, scratch);
    if (Contains(scratch, search)) return true;
  }
  LowerInto(r.Name, scratch);
  return Contains(scratch, search);
}

void CheckedQuery::SetNames() {
  names.assign(asked.Names.begin(), asked.Names.end());
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // attrs and context end up as pointers into asked's lists, sorted by (Key, Value) with
  // duplicates removed. Their keys lists hold each distinct key once, in the same order.
  for (const auto& [list, out, keys] : {std::tuple{&asked.Attrs, &attrs, &attr_keys},
                                        std::tuple{&asked.Context, &context, &context_keys}}) {
    out->clear();
    for (const QueryField& f : *list) out->push_back(&f);
    std::ranges::sort(*out, [](const QueryField* a, const QueryField* b) {
      return std::tie(a->Key, a->Value) < std::tie(b->Key, b->Value);
    });
    out->erase(std::unique(out->begin(), out->end(), [](const QueryField* a, const QueryField* b) { return *a == *b; }),
               out->end());
    keys->clear();
    for (const QueryField* f : *out)
      if (keys->empty() || keys->back() != f->Key) keys->push_back(f->Key);
  }
}

std::span<const QueryField* const> ConditionsOf(std::span<const QueryField* const> conditions, std::string_view key) {
  // equal_range needs conditions sorted by key, and SetNames provides that order.
  const auto [lo, hi] = std::ranges::equal_range(conditions, key, {},
                                                 [](const QueryField* f) { return std::string_view(f->Key); });
  return {lo, hi};
}

bool HoldsAll(std::span<const Field> fields, std::span<const QueryField* const> conditions) {
  // A field holds one distinct condition at most.
  if (conditions.size() > fields.size()) return false;
  for (const QueryField* c : conditions)
    if (!HasField(fields, *c)) return false;
  return true;
}

// names is sorted and free of duplicates, so a binary search is enough.
bool CheckedQuery::NameAsked(std::string_view name) const { return std::ranges::binary_search(names, name); }

bool CheckedQuery::MayMatch(const Record& r) const {
  const std::int64_t at = UnixNanos(r.At);
  // The bounds are inclusive: first and last are the first and last instants in range.
  if (at < first || at > last) return false;
  if (!asked.Names.empty() && !NameAsked(r.Name)) return false;
  // When a level floor is set, a record without a level never matches.
  if (asked.MinLevel && (!r.Level || *r.Level < *asked.MinLevel)) return false;
  return ZeroId(asked.TraceID) || r.TraceID == asked.TraceID;
}

bool CheckedQuery::Matches(const Record& r, std::string& scratch) const {
  if (!MayMatch(r)) return false;
  if (!search.empty() && !Holds(r, scratch)) return false;
  return HoldsAll(r.Attrs, attrs) && HoldsAll(r.Context, context);
}

Result<std::int64_t> CheckLimit(std::int64_t limit) {
  // A limit of 0 selects the default, and any other value must lie between 1 and kMaxLimit.
  if (limit == 0) return kDefaultLimit;
  if (limit < 1 || limit > kMaxLimit)
    return Fail(Errorf("%w: a limit of %d records, not 1 to %d", ErrInvalidRequest, limit, kMaxLimit));
  return limit;
}

Result<CheckedQuery> CheckQuery(const State& s, const Query& q, Time now) {
  CheckedQuery c;
  c.asked = q;
  Query& a = c.asked;
  // Since is turned into From = now − Since and then cleared. Giving both Since and From is an
  // error.
  if (a.Since != Duration::zero()) {
    if (a.Since < Duration::zero() || !a.From.IsZero())
      return Fail(Errorf("%w: a range starts Since before now or at From, not both", ErrInvalidRequest));
    a.From = now.Add(-a.Since);
    a.Since = Duration::zero();
  }
  auto limit = CheckLimit(a.Limit);
  if (!limit) return Fail(limit.error());
  c.limit = *limit;
  auto budget = Narrow(s.opts.Budget, a.Budget);
  if (!budget) return Fail(budget.error());
  c.budget = *budget;
  for (const auto* list : {&a.Attrs, &a.Context})
    for (const QueryField& f : *list)
      if (!json::Valid(f.Value))
        return Fail(Errorf("%w: the value of %q is not JSON: %.64q", ErrInvalidRequest, f.Key, f.Value));
  if (a.MinLevel && (*a.MinLevel < INT32_MIN || *a.MinLevel > INT32_MAX))
    return Fail(Errorf("%w: level %d is past 32 bits", ErrInvalidRequest, *a.MinLevel));
  if (static_cast<std::int64_t>(a.Search.size()) > kMaxSearch || !ValidUTF8(a.Search))
    return Fail(Errorf("%w: a search is UTF-8 text of %d bytes at most", ErrInvalidRequest, kMaxSearch));

  if (!a.From.IsZero() && !a.To.IsZero() && a.To < a.From)
    return Fail(Errorf("%w: the range ends before it starts", ErrInvalidRequest));
  c.first = a.From.IsZero() ? INT64_MIN : UnixNanos(a.From);
  // The start can never reach back past the retention cutoff.
  c.first = std::max(c.first, UnixNanos(now.Add(-s.opts.Retention)));
  if (a.To.IsZero()) {
    c.last = INT64_MAX;
  } else if (a.To <= TimeOf(INT64_MIN)) {
    c.first = 1;
    c.last = 0;
  } else {
    // To is exclusive, so the last instant in range is one nanosecond before it.
    c.last = UnixNanos(a.To) - 1;
  }

  if (a.MinLevel) {
    const std::int64_t bit = LevelBit(*a.MinLevel);
    // This keeps the floor's bit and every bit above it. If LevelBit gives 0x04, for example,
    // levels becomes 0xFC.
    c.levels = 0xFF & ~(bit - 1);
  }
  LowerInto(a.Search, c.search);
  c.SetNames();
  if (a.Streams) {
    c.streams.emplace();
    // Stream names the store does not know are dropped. If none are known, the set is empty and
    // the query is marked nothing.
    for (const std::string& name : *a.Streams)
      if (auto id = s.streams.Id(name)) c.streams->insert(*id);
  }
  c.nothing = c.last < c.first || (c.streams && c.streams->empty());
  return c;
}

Error KeepRows(OpenedBlock& block, const Schema& schema, const CheckedQuery& q, std::vector<std::uint8_t>& flags,
               Buffers& keep) {
  const auto times = block.times();
  flags.resize(times.size());
  // Rows start out flagged when their time lies in [first, last], and each filter after this can
  // only clear flags.
  for (std::size_t row = 0; row < times.size(); ++row) flags[row] = times[row] >= q.first && times[row] <= q.last;
  RowFilter f{block, schema.data(), q, flags, keep, {}, {}, {}};
  f.mask.assign(flags.size(), 0);
  // The cheap column filters run first. Search comes last because it skips all work once no flag
  // remains.
  if (Error e = f.Levels()) return e;
  f.Names();
  if (Error e = f.Trace()) return e;
  if (Error e = f.Attrs()) return e;
  if (Error e = f.Contexts()) return e;
  std::string scratch;
  return f.Search(scratch);
}

}  // namespace quernhold::records::detail
