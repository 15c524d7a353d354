/*
 * Builds and reads the schema of a column segment. EncodeSegment sorts a batch of records by time
 * and passes each record through Interner, which gives it a name index, a shape (its presence bits
 * and attribute keys) and a context index. It then derives the column and slot layout, writes the
 * schema with a version byte and a CRC-32, collects the segment's keys, and cuts the records into
 * blocks by row count and weight for EncodeBlock. ParseSchema reads a stored schema back in the
 * same order, bounding every count, and runs the same Derive so that reader and encoder agree on
 * slots. Contexts are stored grouped by key list, with one value column per key position.
 */
#include "quernhold/records/schema.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "quernhold/records/coder.h"
#include "quernhold/records/ints.h"
#include "quernhold/records/values.h"

namespace quernhold::records {
namespace {

// Bounds on what the reader accepts. kBlockRows and kBlockWeight instead bound a single block.
constexpr std::int64_t kMaxRecords = 16384;
constexpr std::int64_t kMaxText = 262144;
constexpr std::int64_t kMaxShapes = 128;
constexpr std::int64_t kMaxKeys = 128;
constexpr std::int64_t kMaxCells = 1048576;
constexpr std::int64_t kBlockRows = 1024;
constexpr std::int64_t kBlockWeight = 262144;
// The schema reader's bound on decoded context values. Twice what the
// weight cut of a segment needs at worst: quoted hexadecimal values charge
// about 2.4 times their weight on reading.
constexpr std::int64_t kSchemaExpansion = 16 * 1024 * 1024;

// The identity of an attribute column: its key and occurrence.
std::string Identity(std::string_view key, std::size_t occurrence) {
  std::string id;
  // The length prefix keeps the key apart from the occurrence number. A key used twice in one list
  // therefore gets two identities, occurrence 0 and 1, and neither can equal an identity of
  // another key.
  AppendText(id, key);
  AppendUvarint(id, occurrence);
  return id;
}

// Compares by position, so the same keys in another order do not match.
bool SameKeys(std::span<const Field> a, std::span<const Field> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!SameText(a[i].Key, b[i].Key)) return false;
  return true;
}

// Keys and values are compared in order. Context uses this to reuse the previous record's context
// index.
bool SameFields(std::span<const Field> a, std::span<const Field> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!SameText(a[i].Key, b[i].Key) || !SameText(a[i].Value, b[i].Value)) return false;
  return true;
}

// An id counts as present only when some byte is nonzero, so an all-zero trace or span id is
// stored as absent.
std::uint8_t PresenceOf(const Record& r) {
  std::uint8_t presence = 0;
  if (r.Level) presence |= kHasLevel;
  if (r.Body) presence |= kHasBody;
  if (!ZeroId(r.TraceID)) presence |= kHasTrace;
  if (!ZeroId(r.SpanID)) presence |= kHasSpan;
  if (!r.Context.empty()) presence |= kHasContext;
  return presence;
}

// Interning keeps the previous record's name, shape and context beside the
// indexes: a run of records alike is interned by comparing with it, without
// building or hashing keys.
struct Interner {
  // Names and keys placed in the schema are views into the records, so the records must outlive
  // every use of the schema.
  Schema::Data& s;
  std::unordered_map<std::string_view, std::int64_t> names;
  std::unordered_map<std::string, std::int64_t> shapes;
  std::unordered_map<std::string, std::int64_t> contexts;
  std::unordered_set<std::string> identities;
  // Reused for both shape and context keys to spare an allocation per lookup. NewShapeOf
  // overwrites it, so callers must copy it before that.
  std::string key;  // the key being looked up
  std::string_view last_name;
  std::int64_t last_name_index = -1;
  // Its attribute keys are what the next record is compared against on the fast path.
  const Record* last_shape_record = nullptr;
  std::uint8_t last_presence = 0;
  std::int64_t last_shape = -1;
  std::span<const Field> last_context;
  std::int64_t last_context_index = -1;

  // Indexes follow first appearance, so the first name seen always gets index 0.
  std::int64_t Name(std::string_view n) {
    if (last_name_index >= 0 && SameText(n, last_name)) return last_name_index;
    auto [it, fresh] = names.emplace(n, static_cast<std::int64_t>(s.names.size()));
    if (fresh) s.names.push_back(n);
    last_name = n;
    last_name_index = it->second;
    return it->second;
  }

  std::int64_t Context(std::span<const Field> fields) {
    // -1 marks a record without context. Empty field lists are never stored, which is why
    // ParseContexts can reject an empty key list.
    if (fields.empty()) return -1;
    if (last_context_index >= 0 && SameFields(fields, last_context)) return last_context_index;
    // Keys and values are both length-prefixed, so two different field lists never build the same
    // key.
    key.clear();
    for (const Field& f : fields) {
      AppendText(key, f.Key);
      AppendText(key, f.Value);
    }
    std::int64_t index;
    if (auto it = contexts.find(key); it != contexts.end()) {
      index = it->second;
    } else {
      index = static_cast<std::int64_t>(s.contexts.size());
      contexts.emplace(key, index);
      s.contexts.emplace_back(fields.begin(), fields.end());
    }
    last_context = fields;
    last_context_index = index;
    return index;
  }

  // Adds the identities of attrs, or nothing at all if the total would pass kMaxColumns. Example:
  // attrs a, b, a give (a,0), (b,0), (a,1); with 1022 other identities known, 1025 > 1024 and the
  // shape is refused.
  bool FitColumns(std::span<const Field> attrs) {
    std::vector<std::string> fresh;
    std::map<std::string_view, std::size_t> seen;
    for (const Field& f : attrs) {
      // seen counts earlier uses of the key in this list, which gives the occurrence.
      std::string id = Identity(f.Key, seen[f.Key]++);
      if (!identities.contains(id) && std::find(fresh.begin(), fresh.end(), id) == fresh.end())
        fresh.push_back(std::move(id));
    }
    if (identities.size() + fresh.size() > kMaxColumns) return false;
    for (auto& id : fresh) identities.insert(std::move(id));
    return true;
  }

  // A run of records with the same presence and the same attribute keys in order skips the key
  // build.
  std::int64_t ShapeOf(const Record& r) {
    const std::uint8_t presence = PresenceOf(r);
    if (last_shape_record && presence == last_presence && SameKeys(r.Attrs, last_shape_record->Attrs))
      return last_shape;
    const std::int64_t index = NewShapeOf(r, presence);
    last_shape_record = &r;
    last_presence = presence;
    last_shape = index;
    return index;
  }

  std::int64_t NewShapeOf(const Record& r, std::uint8_t presence) {
    // The key is the presence byte, the key count and the length-prefixed keys, so shapes
    // differing in any of these get different entries.
    key.assign(1, static_cast<char>(presence));
    AppendUvarint(key, r.Attrs.size());
    for (const Field& f : r.Attrs) AppendText(key, f.Key);
    if (auto it = shapes.find(key); it != shapes.end()) return it->second;
    // A shape that does not fit now never will (shapes and columns only
    // grow): its key then names the shape of whole attributes.
    const std::string own = key;
    // The cap of 64 counts every shape. That allows at most 64 keyed shapes, plus at most 32 whole
    // ones, since a whole shape's key is only its presence value. The total of 96 stays within the
    // reader's kMaxShapes.
    const bool whole = s.shapes.size() >= 64 || !FitColumns(r.Attrs);
    std::int64_t index = -1;
    if (whole) {
      presence |= kAttrsWhole;
      // Every whole record with this presence shares one shape with no keys. Its attribute keys go
      // into the free slot instead of columns.
      key.assign(1, static_cast<char>(presence));
      AppendUvarint(key, 0);
      if (auto it = shapes.find(key); it != shapes.end()) index = it->second;
    }
    if (index < 0) {
      Shape shape;
      shape.presence = presence;
      if (!whole)
        for (const Field& f : r.Attrs) shape.keys.push_back(f.Key);
      index = static_cast<std::int64_t>(s.shapes.size());
      s.shapes.push_back(std::move(shape));
      shapes.emplace(key, index);
    }
    // Maps the record's own key list to the whole shape, so a later record with the same keys
    // finds it without calling FitColumns again.
    if (whole) shapes.emplace(own, index);
    return index;
  }
};

// Example: contexts {a=1,b=2}, {a=3} and {a=4,b=5} give lists [a,b] and [a], refs 0, 1, 0, and
// value columns (1,4), (2,5) and (3).
void AppendContexts(Encoder::State& e, std::string& out, const Schema::Data& s) {
  AppendUvarint(out, s.contexts.size());
  if (s.contexts.empty()) return;
  // Contexts grouped by key list once: each list's value columns then read
  // only its own contexts, so the cost is linear in the schema's size.
  std::map<std::vector<std::string_view>, std::int64_t> lists;
  std::vector<std::vector<std::string_view>> order;
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::int64_t> refs;
  // Lists are numbered by first appearance. members[l] records which contexts use list l, in
  // context order.
  for (std::size_t c = 0; c < s.contexts.size(); ++c) {
    std::vector<std::string_view> keys;
    for (const Field& f : s.contexts[c]) keys.push_back(f.Key);
    auto [it, fresh] = lists.emplace(keys, static_cast<std::int64_t>(order.size()));
    if (fresh) {
      order.push_back(std::move(keys));
      members.emplace_back();
    }
    refs.push_back(it->second);
    members[it->second].push_back(c);
  }
  AppendUvarint(out, order.size());
  for (const auto& keys : order) {
    AppendUvarint(out, keys.size());
    for (std::string_view k : keys) AppendText(out, k);
  }
  AppendInts(e, out, refs);
  std::vector<std::string_view> values;
  // The column order here, list by list and key position by position, is the order ParseContexts
  // reads.
  for (std::size_t l = 0; l < order.size(); ++l)
    for (std::size_t pos = 0; pos < order[l].size(); ++pos) {
      values.clear();
      for (std::size_t c : members[l]) values.push_back(s.contexts[c][pos].Value);
      AppendValues(e, out, values, nullptr);
    }
}

std::string AppendSchema(Encoder::State& e, const Schema::Data& s) {
  // Layout: version byte 1, count, stream, names, shapes (presence byte and keys), contexts, then
  // the CRC. Columns and slots are not stored; the reader derives them.
  std::string out(1, '\x01');
  AppendUvarint(out, s.count);
  AppendText(out, s.stream);
  AppendUvarint(out, s.names.size());
  for (std::string_view n : s.names) AppendText(out, n);
  AppendUvarint(out, s.shapes.size());
  for (const Shape& sh : s.shapes) {
    out.push_back(static_cast<char>(sh.presence));
    AppendUvarint(out, sh.keys.size());
    for (std::string_view k : sh.keys) AppendText(out, k);
  }
  AppendContexts(e, out, s);
  AppendCrc(out);
  return out;
}

// The segment's keys: its names, the attribute keys of its records (their
// shapes' keys, and the whole attribute lists' keys) and its contexts' keys,
// sorted by kind and key, without repeats.
std::vector<SegmentKey> KeysOf(const Schema::Data& s, std::span<const Record> records,
                               std::span<const std::int64_t> shapes) {
  // Kind 0 marks names, 1 attribute keys and 2 context keys. Pairs sort by kind first, then key.
  std::vector<std::pair<std::uint8_t, std::string_view>> keys;
  for (std::string_view n : s.names) keys.emplace_back(0, n);
  bool whole = false;
  for (const Shape& sh : s.shapes) {
    whole = whole || (sh.presence & kAttrsWhole);
    for (std::string_view k : sh.keys) keys.emplace_back(1, k);
  }
  // Whole shapes store no keys, so their records contribute their own attribute keys. shapes[i] is
  // the shape index of records[i].
  if (whole)
    for (std::size_t i = 0; i < records.size(); ++i)
      if (s.shapes[shapes[i]].presence & kAttrsWhole)
        for (const Field& f : records[i].Attrs) keys.emplace_back(1, f.Key);
  for (const auto& ctx : s.contexts)
    for (const Field& f : ctx) keys.emplace_back(2, f.Key);
  std::sort(keys.begin(), keys.end());
  // Sorting comes first so that unique removes every repeat, not only adjacent ones.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<SegmentKey> out;
  out.reserve(keys.size());
  for (const auto& [kind, key] : keys) out.push_back({kind, std::string(key)});
  return out;
}

// Mirrors AppendContexts. An empty context list leaves s.contexts empty.
void ParseContexts(Decoder::State& d, ByteCursor& c, Schema::Data& s) {
  const std::uint64_t n = c.Count(kMaxRecords);
  if (c.failed() || n == 0) return;
  // The writer never writes more key lists than contexts, since each list belongs to at least one
  // context.
  const std::uint64_t k = c.Count(static_cast<std::int64_t>(n));
  std::vector<std::vector<std::string_view>> lists;
  for (std::uint64_t i = 0; i < k && !c.failed(); ++i) {
    std::vector<std::string_view> keys;
    c.Strings(kMaxKeys, kMaxText, keys);
    lists.push_back(std::move(keys));
  }
  std::vector<std::int64_t> refs;
  ReadInts(d, c, n, refs);
  if (c.failed()) return;
  std::int64_t cells = 0;
  std::vector<std::vector<std::size_t>> members(lists.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const std::int64_t r = refs[i];
    // The writer never references an empty list, so a reference to one, or to a list past k, is
    // corrupt.
    if (r < 0 || static_cast<std::uint64_t>(r) >= k || lists[r].empty()) return c.Fail("context key list reference");
    cells += static_cast<std::int64_t>(lists[r].size());
    members[r].push_back(i);
  }
  // The total number of fields is checked before any per-context storage is reserved.
  if (cells > kMaxCells) return c.Fail("context cells");
  s.contexts.assign(n, {});
  for (std::size_t i = 0; i < n; ++i) s.contexts[i].reserve(lists[refs[i]].size());
  std::vector<std::string_view> values;
  for (std::size_t l = 0; l < lists.size(); ++l)
    for (std::size_t pos = 0; pos < lists[l].size(); ++pos) {
      // values[at] belongs to the at-th member of list l, and its key is the list's key at pos.
      ReadValues(d, c, members[l].size(), nullptr, s.keep, values);
      if (c.failed()) return;
      for (std::size_t at = 0; at < members[l].size(); ++at) s.contexts[members[l][at]].push_back({lists[l][pos], values[at]});
    }
}

}  // namespace

static std::uint32_t Crc(std::string_view b) {
  // zlib's CRC-32, seeded with 0.
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(b.data()), b.size()));
}

void AppendText(std::string& out, std::string_view s) {
  // Length-prefixed, so readers can take the text back without a terminator.
  AppendUvarint(out, s.size());
  out += s;
}

void AppendCrc(std::string& out) {
  // Covers everything appended so far, including the version byte. It is stored little-endian.
  const std::uint32_t crc = Crc(out);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
}

// Checks version and checksum of a stored body; the bytes between on success.
std::optional<std::string_view> CheckedBody(std::string_view body, Error& err, const char* version, const char* checksum) {
  // Needs the version byte plus the four CRC bytes. Four bytes or fewer cannot hold both.
  if (body.size() <= 4 || body[0] != 1) {
    err = Corrupt(version);
    return std::nullopt;
  }
  const std::string_view head = body.substr(0, body.size() - 4);
  std::uint32_t stored = 0;
  // Reads the CRC little-endian, the order AppendCrc writes it.
  for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(body[body.size() - 4 + i])) << (8 * i);
  if (Crc(head) != stored) {
    err = Corrupt(checksum);
    return std::nullopt;
  }
  // Drops the version byte. The result is what the cursor reads.
  return head.substr(1);
}

// Example: one name and shapes A{level; keys a,b} and B{body; key a} give slots time, shape,
// level, attr a, attr b, body, with attr_slot 3. A then owns slots 0 through 4, and B owns 0, 1, 3
// and 5.
bool Schema::Data::Derive() {
  std::unordered_map<std::string, std::size_t> numbers;
  column_keys.clear();
  std::uint8_t all = 0;
  for (Shape& sh : shapes) {
    all |= sh.presence;
    sh.columns.clear();
    std::map<std::string_view, std::size_t> seen;
    for (std::string_view key : sh.keys) {
      // Uses the same identity rule as FitColumns. On the encoder side that keeps columns at most
      // kMaxColumns.
      auto [it, fresh] = numbers.emplace(Identity(key, seen[key]++), column_keys.size());
      if (fresh) column_keys.push_back(key);
      sh.columns.push_back(it->second);
    }
  }
  columns = column_keys.size();
  if (columns > kMaxColumns) return false;
  slots.assign(1, Slot{kSlotTime, 0});
  // A name slot exists only when there is more than one name, and a shape slot only when there is
  // more than one shape.
  if (names.size() > 1) slots.push_back({kSlotName, 0});
  if (shapes.size() > 1) slots.push_back({kSlotShape, 0});
  // The slots that depend on a presence bit come in this fixed order. Encoder and reader produce
  // the same layout only because both run this code.
  for (auto [kind, bit] : {std::pair{kSlotContext, kHasContext}, std::pair{kSlotLevel, kHasLevel},
                           std::pair{kSlotTrace, kHasTrace}, std::pair{kSlotSpan, kHasSpan},
                           std::pair{kSlotFree, kAttrsWhole}})
    if (all & bit) slots.push_back({kind, 0});
  attr_slot = slots.size();
  for (std::size_t c = 0; c < columns; ++c) slots.push_back({kSlotAttr, c});
  if (all & kHasBody) slots.push_back({kSlotBody, 0});
  shape_slots.clear();
  for (const Shape& sh : shapes) {
    std::vector<std::size_t> mine;
    for (std::size_t i = 0; i < attr_slot; ++i) {
      const std::uint8_t kind = slots[i].kind;
      std::uint8_t bit = 0;
      switch (kind) {
        case kSlotContext: bit = kHasContext; break;
        case kSlotLevel: bit = kHasLevel; break;
        case kSlotTrace: bit = kHasTrace; break;
        case kSlotSpan: bit = kHasSpan; break;
        case kSlotFree: bit = kAttrsWhole; break;
        default: break;
      }
      // Time, name and shape slots carry no bit and belong to every shape. Other slots belong only
      // to shapes that have their bit set.
      if (bit == 0 || (sh.presence & bit)) mine.push_back(i);
    }
    for (std::size_t c : sh.columns) mine.push_back(attr_slot + c);
    // The body slot, when present, is always the last slot.
    if (sh.presence & kHasBody) mine.push_back(slots.size() - 1);
    shape_slots.push_back(std::move(mine));
  }
  return true;
}

// Example: -1 gives 1; levels 0 to 3 give 2; 9 gives 1 << 3 = 8; 20 to 23 give 64; 24 and above
// give 128.
std::int64_t LevelBit(std::int64_t level) noexcept {
  if (level < 0) return 1;
  if (level >= 24) return 128;
  return std::int64_t{1} << (level / 4 + 1);
}

namespace {

// BlockEnd over weights computed once.
std::size_t BlockEndOf(std::span<const std::int64_t> weights, std::size_t first) {
  // Example: weights 200000 and 100000 give a sum of 300000 at the second row, which passes
  // 262144, so that row starts the next block. The first row of a block is always taken, even when
  // it is heavy on its own.
  std::int64_t sum = 0;
  std::size_t i = first;
  for (; i < weights.size(); ++i) {
    if (static_cast<std::int64_t>(i - first) >= kBlockRows) break;
    sum += weights[i];
    if (i != first && sum > kBlockWeight) break;
  }
  return i;
}

// Sorts the records by time, equal times in their given order, and leaves
// their times in e.record_times. Records usually come in order already.
void SortByTime(Encoder::State& e, std::span<Record> records) {
  // Each buffer lives in e and is reused between segments.
  auto& times = e.record_times;
  const std::size_t n = records.size();
  times.resize(n);
  for (std::size_t i = 0; i < n; ++i) times[i] = UnixNanos(records[i].At);
  if (std::is_sorted(times.begin(), times.end())) return;
  auto& order = e.order;
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {times[i], static_cast<std::uint32_t>(i)};
  // Pairs compare time first and then input index, so equal times keep their input order.
  std::sort(order.begin(), order.end());  // the index breaks ties: stable
  auto& sorted = e.sorted;
  sorted.clear();
  sorted.reserve(n);
  for (const auto& [t, i] : order) sorted.push_back(records[i]);
  // Copies back over the caller's records, which EncodeSegment relies on.
  std::copy(sorted.begin(), sorted.end(), records.begin());
  for (std::size_t i = 0; i < n; ++i) times[i] = order[i].first;
  sorted.clear();
}

}  // namespace

std::size_t BlockEnd(std::span<const Record> records, std::size_t first) {
  std::int64_t sum = 0;
  std::size_t i = first;
  for (; i < records.size(); ++i) {
    if (static_cast<std::int64_t>(i - first) >= kBlockRows) break;
    sum += Weight(records[i]);
    if (i != first && sum > kBlockWeight) break;
  }
  return i;
}

// records is sorted in place. The schema's views point into it until the segment is built.
EncodedSegment EncodeSegment(Encoder& enc, std::string_view stream, std::span<Record> records) {
  Encoder::State& e = enc.state();
  SortByTime(e, records);
  const std::size_t count = records.size();
  Schema::Data s;
  s.stream = stream;
  s.count = static_cast<std::int64_t>(count);
  Interner in{s};
  // These per-record arrays run parallel to the sorted records and are cut with them into blocks.
  auto& names = e.record_names;
  auto& shapes = e.record_shapes;
  auto& contexts = e.record_contexts;
  auto& weights = e.record_weights;
  names.resize(count);
  shapes.resize(count);
  contexts.resize(count);
  weights.resize(count);
  EncodedSegment seg;
  seg.stream = std::string(stream);
  for (std::size_t i = 0; i < count; ++i) {
    const Record& r = records[i];
    names[i] = in.Name(r.Name);
    shapes[i] = in.ShapeOf(r);
    contexts[i] = in.Context(r.Context);
    weights[i] = Weight(r);
    seg.input += weights[i];
  }
  // FitColumns has already kept the columns within their bound.
  s.Derive();
  seg.schema = AppendSchema(e, s);
  seg.keys = KeysOf(s, records, shapes);
  const std::span<const std::int64_t> times = e.record_times;
  // Each block takes at least one record, so the loop always advances.
  for (std::size_t start = 0; start < count;) {
    const std::size_t end = BlockEndOf(weights, start);
    const std::size_t n = end - start;
    seg.blocks.push_back(EncodeBlock(e, s, records.subspan(start, n), times.subspan(start, n),
                                     std::span(names).subspan(start, n), std::span(shapes).subspan(start, n),
                                     std::span(contexts).subspan(start, n)));
    start = end;
  }
  seg.count = static_cast<std::int64_t>(count);
  // first and last are the earliest and latest times, because the records are sorted.
  if (count > 0) {
    seg.first = times.front();
    seg.last = times.back();
  }
  return seg;
}

std::string_view Schema::stream() const { return data_->stream; }
std::int64_t Schema::count() const { return data_->count; }
std::span<const std::string_view> Schema::names() const { return data_->names; }

Result<Schema> ParseSchema(Decoder& dec, std::string_view body) {
  auto s = std::make_shared<Schema::Data>();
  // The body is copied into the shared Data so that views read by the cursor stay valid as long as
  // the Schema does.
  s->body.assign(body);
  Error err;
  auto inner = CheckedBody(s->body, err, "segment version", "segment checksum");
  if (!inner) return Fail(err);
  Expansion bound{0, kSchemaExpansion};
  ByteCursor c(*inner, &bound);
  // Fields are read in the order AppendSchema writes them.
  s->count = static_cast<std::int64_t>(c.Count(kMaxRecords));
  s->stream = c.String(kMaxText);
  c.Strings(kMaxRecords, kMaxText, s->names);
  const std::uint64_t shapes = c.Count(kMaxShapes);
  for (std::uint64_t i = 0; i < shapes && !c.failed(); ++i) {
    Shape sh;
    sh.presence = c.ReadByte();
    c.Strings(kMaxKeys, kMaxText, sh.keys);
    s->shapes.push_back(std::move(sh));
  }
  ParseContexts(dec.state(), c, *s);
  if (Error e = c.Finish()) return Fail(e);
  if (s->count == 0 || s->names.empty() || s->shapes.empty()) return Fail(Corrupt("empty segment"));
  for (const Shape& sh : s->shapes)
    if (sh.presence >= 64 || ((sh.presence & kAttrsWhole) && !sh.keys.empty())) return Fail(Corrupt("shape presence"));
  if (!s->Derive()) return Fail(Corrupt("attribute columns over their bound"));
  Schema out;
  out.data_ = std::move(s);
  return out;
}

}  // namespace quernhold::records
