/*
 * Encodes a stream's records into a checksummed block and decodes them back. EncodeBlock sorts
 * each record's pieces into per-slot columns held in Encoder::State scratch buffers and builds
 * trace and id filters. It then lays out a version byte, the row count, each slot's payload
 * length, the payloads and a checksum. OpenBlock checks that frame and reads the directory of
 * shapes, names and times. Other columns are decoded on demand through IntColumn, TextColumn,
 * ValueColumn or Records, which rebuilds Record values whose fields live in an arena owned by the
 * returned RecordSet. A row's shape decides which slots hold a value for it.
 */
#include <algorithm>
#include <deque>
#include <map>

#include "quernhold/records/coder.h"
#include "quernhold/records/ints.h"
#include "quernhold/records/schema.h"
#include "quernhold/records/texts.h"
#include "quernhold/records/values.h"

namespace quernhold::records {
namespace {

// At most 1024 rows are read from a block, and decoding its texts and values may expand to at most
// 4 MiB.
constexpr std::int64_t kMaxRows = 1024;
constexpr std::int64_t kBlockExpansion = 4 * 1024 * 1024;
// Bounds used when reading field lists: 128 fields, and 262144 bytes per key or value. Arena
// chunks hold at least 4096 fields.
constexpr std::int64_t kMaxFields = 128;
constexpr std::int64_t kMaxText = 262144;
constexpr std::size_t kArenaChunk = 4096;

std::string_view IdView(std::span<const std::uint8_t> id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

}  // namespace

// Layout: a uvarint field count, then the key and value texts in field order.
void AppendFields(std::string& out, std::span<const Field> fields) {
  AppendUvarint(out, fields.size());
  for (const Field& f : fields) {
    AppendText(out, f.Key);
    AppendText(out, f.Value);
  }
}

// Returns the count read, or 0 if the cursor failed; the loop stops at the first failure.
std::size_t AppendReadFields(ByteCursor& c, std::vector<Field>& out) {
  const std::uint64_t n = c.Count(kMaxFields);
  for (std::uint64_t i = 0; i < n && !c.failed(); ++i) {
    Field f;
    f.Key = c.String(kMaxText);
    f.Value = c.String(kMaxText);
    out.push_back(f);
  }
  return c.failed() ? 0 : static_cast<std::size_t>(n);
}

// Reads one field list and returns the cursor's Finish error if reading failed.
Result<std::vector<Field>> ParseFields(std::string_view text) {
  ByteCursor c(text);
  std::vector<Field> out;
  AppendReadFields(c, out);
  if (Error e = c.Finish()) return Fail(e);
  return out;
}

namespace {

// The filters of one block: for each attribute key, in bytewise order, its
// values (those of its columns in column order, then those of whole
// attribute lists in row order) get a filter when they look like ids. The
// distinct values are hashed once, for counting and for the filter alike.
void IdFilters(Encoder::State& e, const Schema::Data& s, std::span<const Record> records,
               std::span<const std::int64_t> shapes, EncodedBlock& b) {
  // Column indexes are sorted stably by key, so columns sharing a key stay adjacent and in column
  // order.
  auto& by_key = e.key_columns;
  by_key.resize(s.columns);
  for (std::size_t c = 0; c < s.columns; ++c) by_key[c] = c;
  std::stable_sort(by_key.begin(), by_key.end(),
                   [&](std::size_t x, std::size_t y) { return s.column_keys[x] < s.column_keys[y]; });
  // Whole attribute lists, by key, in row order (rare: shapes past the
  // segment's bounds).
  std::map<std::string_view, std::vector<std::string_view>> whole;
  // Only rows whose shape keeps attributes as a whole list are collected here.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (s.shapes[shapes[i]].presence & kAttrsWhole)
      for (const Field& f : records[i].Attrs) whole[f.Key].push_back(f.Value);
  TextIndex& distinct = e.filter_values;
  auto filter = [&](std::string_view key, std::span<const std::size_t> columns,
                    const std::vector<std::string_view>* more) {
    std::size_t total = more ? more->size() : 0;
    for (std::size_t c : columns) total += e.attr_values[c].size();
    // A key with fewer than 16 values in all gets no filter.
    if (total < 16) return;
    distinct.Clear();
    distinct.Reserve(total);
    // A key fails as soon as a value is not id-like, or as soon as so many
    // values repeat that even distinct values from here on would leave it
    // under 90 % distinct.
    std::size_t seen = 0;
    auto add = [&](std::string_view v) {
      if (!IdLikeValue(v)) return false;
      const std::uint64_t h = BloomHash(v);
      if (distinct.Find(v, h) < 0) distinct.Add(v, h);
      ++seen;
      // Stops once even all-distinct remaining values cannot reach 90 %. With 20 values at least
      // 18 must be distinct, so the third repeat gives 17·10 = 170 < 180 and the key fails.
      return (distinct.size() + (total - seen)) * 10 >= total * 9;
    };
    for (std::size_t c : columns)
      for (std::string_view v : e.attr_values[c])
        if (!add(v)) return;
    if (more)
      for (std::string_view v : *more)
        if (!add(v)) return;
    // The final test uses the same 90 % bound on the distinct count, and the filter is built from
    // the hashes already computed.
    if (distinct.size() * 10 >= total * 9) b.filters.push_back({std::string(key), BloomOfHashes(distinct.hashes())});
  };
  auto next_whole = whole.begin();
  for (std::size_t at = 0; at < by_key.size();) {
    const std::string_view key = s.column_keys[by_key[at]];
    std::size_t end = at + 1;
    while (end < by_key.size() && s.column_keys[by_key[end]] == key) ++end;
    // A merge walk: keys found only in whole lists are filtered before the next larger column key,
    // which keeps the filters in bytewise key order.
    for (; next_whole != whole.end() && next_whole->first < key; ++next_whole)
      filter(next_whole->first, {}, &next_whole->second);
    const std::vector<std::string_view>* more = nullptr;
    if (next_whole != whole.end() && next_whole->first == key) more = &(next_whole++)->second;
    filter(key, std::span(by_key).subspan(at, end - at), more);
    at = end;
  }
  // Handles the whole-list keys after the last column key.
  for (; next_whole != whole.end(); ++next_whole) filter(next_whole->first, {}, &next_whole->second);
}

}  // namespace

// times, names, shapes and contexts run parallel to records with one entry per row, and a negative
// context means the row has none. times must not be empty, because its minimum and maximum are
// dereferenced.
EncodedBlock EncodeBlock(Encoder::State& e, const Schema::Data& s, std::span<const Record> records,
                         std::span<const std::int64_t> times, std::span<const std::int64_t> names,
                         std::span<const std::int64_t> shapes, std::span<const std::int64_t> contexts) {
  const std::size_t n = records.size();
  EncodedBlock b;
  b.count = static_cast<std::int64_t>(n);
  auto& ctx = e.block_contexts;
  auto& levels = e.block_levels;
  auto& body_times = e.body_times;
  auto& bodies = e.bodies;
  auto& traces = e.traces;
  auto& spans = e.spans;
  auto& free_views = e.free_views;
  auto& free_lists = e.free_lists;
  auto& free_ends = e.free_ends;
  // The scratch buffers of e are reused across calls and cleared here. attr_values grows to the
  // schema's column count but is never shrunk.
  for (auto* v : {&ctx, &levels, &body_times}) v->clear();
  for (auto* v : {&bodies, &traces, &spans, &free_views}) v->clear();
  free_lists.clear();
  free_ends.clear();
  auto& attr_values = e.attr_values;
  auto& attr_times = e.attr_times;
  if (attr_values.size() < s.columns) {
    attr_values.resize(s.columns);
    attr_times.resize(s.columns);
  }
  for (std::size_t c = 0; c < s.columns; ++c) {
    attr_values[c].clear();
    attr_times[c].clear();
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Record& r = records[i];
    const std::int64_t t = times[i];
    if (contexts[i] >= 0) ctx.push_back(contexts[i]);
    if (r.Level) {
      levels.push_back(*r.Level);
      b.levels |= LevelBit(*r.Level);
    }
    if (r.Body) {
      bodies.push_back(*r.Body);
      body_times.push_back(t);
    }
    if (!ZeroId(r.TraceID)) traces.push_back(IdView(r.TraceID));
    if (!ZeroId(r.SpanID)) spans.push_back(IdView(r.SpanID));
    const Shape& sh = s.shapes[shapes[i]];
    // Rows whose shape keeps attributes whole are serialized with AppendFields into one string.
    // Otherwise attribute a goes to the column the shape maps it to.
    if (sh.presence & kAttrsWhole) {
      AppendFields(free_lists, r.Attrs);
      free_ends.push_back(free_lists.size());
    } else {
      for (std::size_t a = 0; a < r.Attrs.size(); ++a) {
        attr_values[sh.columns[a]].push_back(r.Attrs[a].Value);
        attr_times[sh.columns[a]].push_back(t);
      }
    }
  }
  // Views are cut only after all lists are appended, since appending may reallocate free_lists and
  // move earlier bytes.
  std::size_t from = 0;
  for (std::size_t end : free_ends) {
    free_views.push_back(std::string_view(free_lists).substr(from, end - from));
    from = end;
  }
  const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
  b.first = *lo;
  b.last = *hi;
  if (!traces.empty()) b.traces = BloomOf(traces);
  IdFilters(e, s, records, shapes, b);

  std::string& payloads = e.payloads;
  auto& ends = e.payload_ends;
  payloads.clear();
  ends.clear();
  // Slots are written in schema order. A slot with no values writes nothing, so its length is
  // zero.
  for (std::size_t i = 0; i < s.slots.size(); ++i) {
    std::string& out = payloads;
    const Slot slot = s.slots[i];
    switch (slot.kind) {
      case kSlotTime: AppendInts(e, out, times); break;
      case kSlotName: AppendInts(e, out, names); break;
      case kSlotShape: AppendInts(e, out, shapes); break;
      case kSlotContext: if (!ctx.empty()) AppendInts(e, out, ctx); break;
      case kSlotLevel: if (!levels.empty()) AppendInts(e, out, levels); break;
      case kSlotTrace: if (!traces.empty()) AppendTexts(e, out, traces); break;
      case kSlotSpan: if (!spans.empty()) AppendTexts(e, out, spans); break;
      case kSlotFree: if (!free_views.empty()) AppendTexts(e, out, free_views); break;
      case kSlotAttr:
        if (!attr_values[slot.column].empty())
          AppendValues(e, out, attr_values[slot.column], &attr_times[slot.column]);
        break;
      case kSlotBody: if (!bodies.empty()) AppendValues(e, out, bodies, &body_times); break;
    }
    ends.push_back(payloads.size());
  }
  // Layout: version 1, the row count, one uvarint length per slot, the payloads, then the
  // checksum. The lengths are differences of the cumulative ends.
  b.body.reserve(payloads.size() + 3 * ends.size() + 16);
  b.body.push_back(1);
  AppendUvarint(b.body, n);
  from = 0;
  for (std::size_t end : ends) {
    AppendUvarint(b.body, end - from);
    from = end;
  }
  b.body += payloads;
  AppendCrc(b.body);
  return b;
}

// Holds the decoding state of one opened block. schema_owner keeps the schema alive behind the raw
// schema pointer, and payloads are views of each slot's bytes.
struct OpenedBlock::State {
  std::shared_ptr<const Schema::Data> schema_owner;
  const Schema::Data* schema = nullptr;
  Decoder::State* dec = nullptr;
  std::int64_t count = 0;
  std::vector<std::string_view> payloads;
  // counts holds, per slot, the number of rows whose shape includes it. budget is shared by every
  // text and value read of the block and caps their expansion at 4 MiB.
  std::vector<std::size_t> counts;
  std::vector<std::int64_t> shapes, names, times;
  Expansion budget{0, kBlockExpansion};
  std::map<std::size_t, std::vector<std::int64_t>> slot_times;

  // The times of the rows that hold a slot, in row order.
  const std::vector<std::int64_t>* SlotTimes(std::size_t slot) {
    // Built once per slot on first use; map nodes do not move, so the returned pointer stays
    // valid.
    auto [it, fresh] = slot_times.try_emplace(slot);
    if (fresh)
      for (std::int64_t row = 0; row < count; ++row)
        for (std::size_t sl : schema->shape_slots[shapes[row]])
          if (sl == slot) it->second.push_back(times[row]);
    return &it->second;
  }

  Error Ints(std::size_t slot, std::vector<std::int64_t>& out) {
    ByteCursor c(payloads[slot]);
    out.clear();
    // A slot no row uses is read as empty without touching its bytes, and Finish still reports any
    // cursor failure.
    if (counts[slot] > 0) ReadInts(*dec, c, counts[slot], out);
    return c.Finish();
  }

  Error Texts(std::size_t slot, std::size_t width, Buffers& keep, std::vector<std::string_view>& out) {
    ByteCursor c(payloads[slot], &budget);
    out.clear();
    if (counts[slot] > 0) ReadTexts(*dec, c, counts[slot], keep, out);
    if (Error e = c.Finish()) return e;
    // A nonzero width requires every text to be exactly that long.
    if (width > 0)
      for (std::string_view t : out)
        if (t.size() != width) return Corrupt("fixed id width");
    return {};
  }

  Error Values(std::size_t slot, Buffers& keep, std::vector<std::string_view>& out) {
    ByteCursor c(payloads[slot], &budget);
    out.clear();
    // Row times are fetched only if the value reader asks for them.
    if (counts[slot] > 0) ReadValues(*dec, c, counts[slot], [&] { return SlotTimes(slot); }, keep, out);
    return c.Finish();
  }
};

struct RecordSet::Storage {
  std::shared_ptr<const Schema::Data> schema;
  Buffers keep;
  std::deque<std::vector<Field>> arena;

  // A run of n fields cut from the arena.
  std::span<Field> Fields(std::size_t n) {
    // A new chunk starts whenever the last one lacks room, so a chunk never grows past its
    // reserved capacity and spans handed out earlier keep pointing at valid fields. Adding at the
    // deque's end does not move existing chunks.
    if (arena.empty() || arena.back().capacity() - arena.back().size() < n) {
      arena.emplace_back();
      arena.back().reserve(std::max(kArenaChunk, n));
    }
    auto& chunk = arena.back();
    const std::size_t at = chunk.size();
    chunk.resize(at + n);
    return std::span<Field>(chunk).subspan(at, n);
  }
};

RecordSet::RecordSet() : storage_(std::make_unique<Storage>()) {}
RecordSet::~RecordSet() = default;
RecordSet::RecordSet(RecordSet&&) noexcept = default;
RecordSet& RecordSet::operator=(RecordSet&&) noexcept = default;

OpenedBlock::OpenedBlock(std::unique_ptr<State> s) : state_(std::move(s)) {}
OpenedBlock::OpenedBlock(OpenedBlock&&) noexcept = default;
OpenedBlock& OpenedBlock::operator=(OpenedBlock&&) noexcept = default;
OpenedBlock::~OpenedBlock() = default;
std::int64_t OpenedBlock::count() const { return state_->count; }
std::span<const std::int64_t> OpenedBlock::times() const { return state_->times; }
std::span<const std::int64_t> OpenedBlock::names() const { return state_->names; }
std::span<const std::int64_t> OpenedBlock::shapes() const { return state_->shapes; }

Result<OpenedBlock> OpenBlock(Decoder& dec, const Schema& schema, std::string_view body) {
  auto st = std::make_unique<OpenedBlock::State>();
  const Schema::Data& s = schema.data();
  st->schema = &s;
  st->schema_owner = schema.shared();
  st->dec = &dec.state();
  Error err;
  // CheckedBody checks the version and the checksum, and fills err on failure.
  auto inner = CheckedBody(body, err, "block version", "block checksum");
  if (!inner) return Fail(err);
  ByteCursor c(*inner);
  // The row count is capped at kMaxRows and each slot length at the body size. Payload views are
  // cut only after all lengths are read.
  st->count = static_cast<std::int64_t>(c.Count(kMaxRows));
  std::vector<std::uint64_t> lengths;
  for (std::size_t i = 0; i < s.slots.size() && !c.failed(); ++i)
    lengths.push_back(c.Count(static_cast<std::int64_t>(body.size())));
  for (std::size_t i = 0; i < s.slots.size() && !c.failed(); ++i) st->payloads.push_back(c.Take(lengths[i]));
  if (Error e = c.Finish()) return Fail(e);
  // A block of zero rows is refused as corrupt.
  if (st->count == 0) return Fail(Corrupt("empty block"));

  // The directory: shape and name of every row, then the row times.
  for (auto [kind, bound, out] : {std::tuple{kSlotShape, s.shapes.size(), &st->shapes},
                                  std::tuple{kSlotName, s.names.size(), &st->names}}) {
    auto slot = std::find_if(s.slots.begin(), s.slots.end(), [&](const Slot& x) { return x.kind == kind; });
    // A schema without a shape or name slot gives every row id 0.
    if (slot == s.slots.end()) {
      out->assign(st->count, 0);
      continue;
    }
    ByteCursor ids(st->payloads[slot - s.slots.begin()]);
    ReadInts(*st->dec, ids, st->count, *out);
    bool ok = ids.Finish().ok();
    // Every id must index the schema's shapes or names, so later lookups stay in range.
    for (std::size_t i = 0; ok && i < out->size(); ++i)
      ok = (*out)[i] >= 0 && static_cast<std::uint64_t>((*out)[i]) < bound;
    if (!ok) return Fail(Corrupt("block shape or name ids"));
  }
  st->counts.assign(s.slots.size(), 0);
  for (std::int64_t sh : st->shapes)
    for (std::size_t slot : s.shape_slots[sh]) ++st->counts[slot];
  // Slot 0 is read as the row times, the same slot IntColumn serves from this cache.
  if (Error e = st->Ints(0, st->times)) return Fail(e);
  return OpenedBlock(std::move(st));
}

Error IntColumn(OpenedBlock& block, std::size_t slot, std::vector<std::int64_t>& out) {
  // Slot 0 copies the times decoded when the block was opened.
  if (slot == 0) {
    out.assign(block.times().begin(), block.times().end());
    return {};
  }
  return block.state().Ints(slot, out);
}

Error TextColumn(OpenedBlock& block, std::size_t slot, std::size_t width, Buffers& keep,
                 std::vector<std::string_view>& out) {
  return block.state().Texts(slot, width, keep, out);
}

Error ValueColumn(OpenedBlock& block, std::size_t slot, Buffers& keep, std::vector<std::string_view>& out) {
  return block.state().Values(slot, keep, out);
}

Result<RecordSet> OpenedBlock::Records(const std::function<bool(std::size_t)>& keep) {
  State& st = *state_;
  const Schema::Data& s = *st.schema;
  RecordSet set;
  auto& store = *set.storage_;
  store.schema = st.schema_owner;
  const std::size_t nslots = s.slots.size();
  std::vector<std::vector<std::int64_t>> ints(nslots);
  std::vector<std::vector<std::string_view>> texts(nslots);
  // All needed columns are decoded before any row is built. Names and shapes come from the
  // directory, and the default case covers attribute and body slots.
  for (std::size_t i = 0; i < nslots; ++i) {
    Error err;
    switch (s.slots[i].kind) {
      case kSlotTime: ints[i] = st.times; break;
      case kSlotName: case kSlotShape: break;
      case kSlotContext: err = st.Ints(i, ints[i]); break;
      case kSlotLevel:
        err = st.Ints(i, ints[i]);
        // A level outside 32 bits marks the block corrupt, the same range CheckRecord enforces on
        // append.
        for (std::int64_t l : ints[i])
          if (!err && (l < INT32_MIN || l > INT32_MAX)) err = Corrupt("level out of range");
        break;
      // Trace ids must be 16 bytes and span ids 8, so the fixed-length copies below stay in
      // bounds.
      case kSlotTrace: err = st.Texts(i, 16, store.keep, texts[i]); break;
      case kSlotSpan: err = st.Texts(i, 8, store.keep, texts[i]); break;
      case kSlotFree: err = st.Texts(i, 0, store.keep, texts[i]); break;
      default: err = st.Values(i, store.keep, texts[i]);
    }
    if (err) return Fail(err);
  }
  std::vector<std::size_t> next(nslots, 0);
  std::vector<Field> parsed;
  // next counts, per slot, the values consumed so far; a row's value in a slot is the next one.
  for (std::int64_t row = 0; row < st.count; ++row) {
    const auto& slots = s.shape_slots[st.shapes[row]];
    // Skipped rows still advance every slot they use, so the rows after them read their own
    // values.
    if (keep && !keep(static_cast<std::size_t>(row))) {
      for (std::size_t slot : slots) ++next[slot];
      continue;
    }
    const Shape& sh = s.shapes[st.shapes[row]];
    Record r;
    r.Stream = s.stream;
    r.Name = s.names[st.names[row]];
    std::span<Field> attrs;
    // Column attributes get one arena field per key of the shape.
    if (!(sh.presence & kAttrsWhole)) attrs = store.Fields(sh.keys.size());
    std::size_t attr = 0;
    for (std::size_t slot : slots) {
      const std::size_t at = next[slot]++;
      switch (s.slots[slot].kind) {
        case kSlotTime: r.At = TimeOf(ints[slot][at]); break;
        case kSlotContext: {
          const std::int64_t ci = ints[slot][at];
          if (ci < 0 || static_cast<std::uint64_t>(ci) >= s.contexts.size()) return Fail(Corrupt("context reference"));
          const auto& ctx = s.contexts[ci];
          // Context fields are copied from the schema into the set's arena.
          auto copy = store.Fields(ctx.size());
          std::copy(ctx.begin(), ctx.end(), copy.begin());
          r.Context = copy;
          break;
        }
        case kSlotLevel: r.Level = ints[slot][at]; break;
        case kSlotBody: r.Body = texts[slot][at]; break;
        case kSlotTrace: std::copy_n(texts[slot][at].begin(), 16, r.TraceID.begin()); break;
        case kSlotSpan: std::copy_n(texts[slot][at].begin(), 8, r.SpanID.begin()); break;
        case kSlotFree: {
          ByteCursor c(texts[slot][at]);
          parsed.clear();
          AppendReadFields(c, parsed);
          if (Error e = c.Finish()) return Fail(e);
          auto copy = store.Fields(parsed.size());
          std::copy(parsed.begin(), parsed.end(), copy.begin());
          r.Attrs = copy;
          break;
        }
        case kSlotAttr:
          // Pairs the shape's attr-th key with the attr-th attribute slot met, which relies on the
          // shape's attribute slots following its key order.
          attrs[attr] = Field{sh.keys[attr], texts[slot][at]};
          ++attr;
          break;
        default: break;
      }
    }
    // Whole-list rows already set Attrs from their free slot.
    if (!(sh.presence & kAttrsWhole)) r.Attrs = attrs;
    set.records_.push_back(r);
  }
  return set;
}

}  // namespace quernhold::records
