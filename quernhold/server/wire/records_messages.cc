/*
 * Encodes and decodes the records engine's messages as maps keyed by small field numbers. Record
 * and RecordView share one writer, so equal values give equal bytes. That writer sizes room for a
 * whole record once, fills it through a raw pointer and writes the map's count byte last. Readers
 * of views first try a one-pass fast path over the raw bytes that takes fields only in ascending
 * order, then fall back to the general Decoder walk. Fields of views sit in one shared list and
 * are tracked by index ranges, which become spans only once the list stops growing.
 */
#include "quernhold/server/wire/records_messages.h"

#include "quernhold/server/wire/message_codec.h"

namespace quernhold::server::wire {
namespace {

// An empty list writes nothing, not even its key; Decode then leaves the member an empty vector,
// so the round trip still compares equal.
void appendTexts(Map& m, std::uint64_t n, const std::vector<std::string>& list) {
  if (list.empty()) return;
  m.Key(n);
  AppendArray(m.Buf(), static_cast<std::uint32_t>(list.size()));
  for (const std::string& t : list) AppendText(m.Buf(), t);
}

// Any failure stays in d, and callers check d.Failed() before trusting the list.
std::vector<std::string> texts(Decoder& d) {
  std::vector<std::string> out;
  internal::ReadList(d, out, [&](std::string& t) { t = d.Text(); });
  return out;
}

// Keys and values of RecordField or RecordFieldView, flat.
template <class Fields>
void appendFields(Map& m, std::uint64_t n, const Fields& fields) {
  // Omitted when empty, as appendTexts does.
  if (fields.empty()) return;
  m.Key(n);
  // Keys and values go flat into one array of twice the field count: three fields make an array of
  // six texts.
  AppendArray(m.Buf(), static_cast<std::uint32_t>(2 * fields.size()));
  for (const auto& f : fields) {
    AppendText(m.Buf(), f.Key);
    AppendText(m.Buf(), f.Value);
  }
}

std::vector<RecordField> recordFields(Decoder& d) {
  std::vector<std::string> flat = texts(d);
  std::vector<RecordField> out;
  if (d.Failed()) return out;
  // An odd count cannot pair up; five texts would leave the last key without a value, so the whole
  // list fails rather than dropping it.
  if (flat.size() % 2 != 0) {
    d.Fail("fields of %d keys and values, which pair no key with its value", flat.size());
    return out;
  }
  for (std::size_t i = 0; i < flat.size(); i += 2) out.push_back({std::move(flat[i]), std::move(flat[i + 1])});
  return out;
}

}  // namespace

namespace {

// A text as AppendText writes it: a str when it is UTF-8, else a bin.
[[gnu::always_inline]] inline char* putText(char* p, std::string_view s) {
  // The ASCII test runs first as the cheaper one; only text with high bytes goes through full
  // UTF-8 validation.
  return internal::Ascii(s) || internal::ValidText(s) ? internal::PutStr(p, s) : internal::PutBin(p, s);
}

// The most bytes a text takes beyond its own.
constexpr std::size_t kTextMost = 1 + internal::kPutBytesMost;

template <class Fields>
std::size_t fieldsMost(const Fields& fields) {
  // One byte for the field key plus the longest array header; each field then adds two worst-case
  // text headers and its bytes.
  std::size_t n = 1 + internal::kPutBytesMost;  // key and array header
  for (const auto& f : fields) n += 2 * kTextMost + f.Key.size() + f.Value.size();
  return n;
}

template <class Fields>
char* putFields(char* p, std::uint8_t key, const Fields& fields) {
  *p++ = static_cast<char>(key);
  // The same flat array of twice the field count that appendFields writes.
  p = internal::PutArrayHeader(p, 2 * fields.size());
  for (const auto& f : fields) {
    p = putText(p, f.Key);
    p = putText(p, f.Value);
  }
  return p;
}

}  // namespace

// One record's map, from owned texts or views, written through a raw pointer
// into room sized once for the whole record: a record has at most nine
// fields, so its map header is one byte.
template <class Text, class Fields>
void appendRecord(std::string& dst, std::int64_t at, std::string_view stream, std::string_view name,
                  const std::optional<std::int64_t>& level, const std::optional<Text>& body,
                  const std::optional<Text>& trace, const std::optional<Text>& span, const Fields& context,
                  const Fields& attrs) {
  // The worst case: one map header byte, keys and longest integers for At and Level, keys and
  // longest headers for the five texts (stream, name, body, trace, span) plus their bytes, and a
  // bound for each field list that is present.
  std::size_t most = 1 + 2 * (1 + internal::kPutIntMost) + 5 * kTextMost + stream.size() + name.size();
  if (body) most += std::string_view(*body).size();
  if (trace) most += std::string_view(*trace).size();
  if (span) most += std::string_view(*span).size();
  if (!context.empty()) most += fieldsMost(context);
  if (!attrs.empty()) most += fieldsMost(attrs);
  const std::size_t old = dst.size();
  // dst grows to the bound, the writer fills it through b, and only the returned length is kept,
  // which trims the unused worst-case room.
  dst.resize_and_overwrite(old + most, [&](char* b, std::size_t) {
    char* const head = b + old;
    // The header byte is skipped for now and filled in once count is known.
    char* p = head + 1;
    // Fields 1 to 3 are always written, so count starts at three.
    unsigned count = 3;
    *p++ = 1;
    p = internal::PutInt(p, at);
    *p++ = 2;
    p = putText(p, stream);
    *p++ = 3;
    p = putText(p, name);
    if (level) {
      *p++ = 4;
      p = internal::PutInt(p, *level);
      count++;
    }
    if (body) {
      *p++ = 5;
      p = putText(p, *body);
      count++;
    }
    if (trace) {
      *p++ = 6;
      // Trace and span are always written as bin, whatever their bytes, matching the Bin reads in
      // decodeView.
      p = internal::PutBin(p, *trace);
      count++;
    }
    if (span) {
      *p++ = 7;
      p = internal::PutBin(p, *span);
      count++;
    }
    if (!context.empty()) {
      p = putFields(p, 8, context);
      count++;
    }
    if (!attrs.empty()) {
      p = putFields(p, 9, attrs);
      count++;
    }
    *head = static_cast<char>(0x80 | count);
    // Measured from b, the start of dst, so the length includes the old contents.
    return static_cast<std::size_t>(p - b);
  });
}

void Record::Append(std::string& dst) const {
  // Owned strings pass through the same template as views, which reads them as string_view, so
  // Record and RecordView write the same bytes.
  appendRecord(dst, At, Stream, Name, Level, Body, TraceID, SpanID, Context, Attrs);
}

// ---- records as views --------------------------------------------------------

namespace {

// A bin, else a str (which must be valid UTF-8): a view of the body.
std::string_view textView(Decoder& d) { return d.Type() == wire::Type::Bin ? d.Bin() : d.StrBytes(); }

// Where a record's fields sit in the shared list while it still grows.
struct FieldRange {
  // Indices rather than pointers, because the shared list may reallocate while later records add
  // to it.
  std::size_t first = 0, count = 0;
};

// Reads a list of keys and values into fields, as recordFields does.
FieldRange fieldViews(Decoder& d, std::vector<RecordFieldView>& fields, std::vector<std::string_view>& flat) {
  // flat is a scratch list reused between calls; its views point into the body.
  flat.clear();
  internal::ReadList(d, flat, [&](std::string_view& t) { t = textView(d); });
  // first is taken before anything is appended, so a failure returns an empty range at the list's
  // current end.
  const FieldRange r{fields.size(), 0};
  if (d.Failed()) return r;
  if (flat.size() % 2 != 0) {
    d.Fail("fields of %d keys and values, which pair no key with its value", flat.size());
    return r;
  }
  for (std::size_t i = 0; i < flat.size(); i += 2) fields.push_back({flat[i], flat[i + 1]});
  return {r.first, flat.size() / 2};
}

// Decodes one record's map into r; its fields' ranges into ctx and attrs.
void decodeView(Decoder& d, RecordView& r, std::vector<RecordFieldView>& fields, std::vector<std::string_view>& flat,
                FieldRange& ctx, FieldRange& attrs) {
  // Resets the view and ranges so that fields absent from this record do not carry over from the
  // previous one.
  r = {};
  ctx = attrs = {};
  // A repeated number overwrites the earlier value; for 8 and 9 the earlier fields stay in the
  // list, but only the last range is kept. Unknown numbers are skipped.
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: r.At = d.Int(); break;
      case 2: r.Stream = textView(d); break;
      case 3: r.Name = textView(d); break;
      case 4: r.Level = d.Int(); break;
      case 5: r.Body = textView(d); break;
      case 6: r.TraceID = d.Bin(); break;
      case 7: r.SpanID = d.Bin(); break;
      case 8: ctx = fieldViews(d, fields, flat); break;
      case 9: attrs = fieldViews(d, fields, flat); break;
      default: break;
    }
    return true;
  });
}

// Fast paths over a record's raw bytes (see Decoder::Unread), taking every
// form decodeView takes and reading it the same way; nullptr, having added
// nothing that counts, for anything decodeView must judge (a failure, an
// unknown or repeated field), which the caller then hands to it.

// A bin's bytes, of any length form.
[[gnu::always_inline]] inline const unsigned char* fastBin(const unsigned char* p, const unsigned char* end,
                                                           std::string_view& s) noexcept {
  // Only the three MessagePack bin forms, 0xc4 to 0xc6, take this path; anything else returns
  // nullptr.
  if (p == end || *p < 0xc4 || *p > 0xc6) return nullptr;
  // The length's width in bytes: 0xc4 gives 1, 0xc5 gives 1 << 1 = 2, 0xc6 gives 4.
  const int width = 1 << (*p - 0xc4);
  // Too few bytes left for the length itself: decodeView gets to report it.
  if (end - p - 1 < width) return nullptr;
  const std::size_t n = static_cast<std::size_t>(internal::LoadWidth(p + 1, width));
  p += 1 + width;
  // A length that runs past end also goes to decodeView.
  if (n > static_cast<std::size_t>(end - p)) return nullptr;
  s = std::string_view(reinterpret_cast<const char*>(p), n);
  return p + n;
}

// A text as textView reads it: a bin, else a str of UTF-8, of any length form.
[[gnu::always_inline]] inline const unsigned char* fastText(const unsigned char* p, const unsigned char* end,
                                                            std::string_view& s) noexcept {
  if (p == end) return nullptr;
  const unsigned char b = *p;
  std::size_t n;
  // A fixstr: top three bits 101 and a length of 0 to 31 in the low five bits.
  if ((b & 0xe0) == 0xa0) {
    n = b & 0x1f;
    p++;
  } else if (b >= 0xd9 && b <= 0xdb) {
    // 0xd9 to 0xdb are str with a 1-, 2- or 4-byte length, worked out as for bin.
    const int width = 1 << (b - 0xd9);
    if (end - p - 1 < width) return nullptr;
    n = static_cast<std::size_t>(internal::LoadWidth(p + 1, width));
    p += 1 + width;
  } else {
    return fastBin(p, end, s);
  }
  if (n > static_cast<std::size_t>(end - p)) return nullptr;
  s = std::string_view(reinterpret_cast<const char*>(p), n);
  // A str that is not UTF-8 is left for decodeView to judge, which keeps this path to textView's
  // rule.
  if (!internal::Ascii(s) && !internal::ValidText(s)) return nullptr;
  return p + n;
}

// A list of keys and values, appended to fields as fieldViews does.
inline const unsigned char* fastFields(const unsigned char* p, const unsigned char* end,
                                       std::vector<RecordFieldView>& fields, FieldRange& range) {
  std::size_t count = 0;
  // FastArray yields the element count; an odd count goes to decodeView, which reports the
  // unpaired key.
  p = internal::FastArray(p, end, count);
  if (p == nullptr || count % 2 != 0) return nullptr;
  // The range is set before the fields are read, but if a text then fails, readRecord trims the
  // list back, so a partial range never survives.
  range = {fields.size(), count / 2};
  for (std::size_t i = 0; i < count; i += 2) {
    RecordFieldView& f = fields.emplace_back();
    if (!(p = fastText(p, end, f.Key)) || !(p = fastText(p, end, f.Value))) return nullptr;
  }
  return p;
}

// One record's map: a map header, then known fields in ascending order (as
// every writer puts them), read in one pass of predictable branches; fields
// out of order, repeated or unknown go to decodeView.
const unsigned char* fastRecord(const unsigned char* p, const unsigned char* end, RecordView& r,
                                std::vector<RecordFieldView>& fields, FieldRange& ctx, FieldRange& attrs) {
  // Only a one-byte map header (high nibble 8, up to 15 entries) takes the fast path; longer
  // headers go to decodeView.
  if (p == end || (*p & 0xf0) != 0x80) return nullptr;
  unsigned left = *p & 0x0f;
  // Each entry needs at least a key byte and a value byte, so three entries need six bytes after
  // the header; fewer means a cut body.
  if (2 * std::size_t{left} > static_cast<std::size_t>(end - p) - 1) return nullptr;
  p++;
  r = {};
  ctx = attrs = {};
  // Whether the next field is number k: its key is taken.
  auto next = [&](unsigned char k) {
    // Once left reaches zero no key is taken, so bytes past this map are never read as its fields.
    if (left == 0 || p == end || *p != k) return false;
    p++;
    left--;
    return true;
  };
  std::int64_t v;
  std::string_view s;
  // Each known number is tried once, in order, and a missing one is passed over, so any ascending
  // subset of the nine fields reads here.
  if (next(1) && !(p = internal::FastInt(p, end, r.At))) return nullptr;
  if (next(2) && !(p = fastText(p, end, r.Stream))) return nullptr;
  if (next(3) && !(p = fastText(p, end, r.Name))) return nullptr;
  if (next(4)) {
    if (!(p = internal::FastInt(p, end, v))) return nullptr;
    r.Level = v;
  }
  if (next(5)) {
    if (!(p = fastText(p, end, s))) return nullptr;
    r.Body = s;
  }
  if (next(6)) {
    if (!(p = fastBin(p, end, s))) return nullptr;
    r.TraceID = s;
  }
  if (next(7)) {
    if (!(p = fastBin(p, end, s))) return nullptr;
    r.SpanID = s;
  }
  if (next(8) && !(p = fastFields(p, end, fields, ctx))) return nullptr;
  if (next(9) && !(p = fastFields(p, end, fields, attrs))) return nullptr;
  // Entries still left mean a field was out of order, repeated or unknown; the nullptr makes
  // decodeView read the whole map again.
  return left == 0 ? p : nullptr;
}

// One record at d's position: the fast path, else decodeView. A record
// and its list of fields are two levels.
void readRecord(Decoder& d, RecordView& r, std::vector<RecordFieldView>& fields,
                std::vector<std::string_view>& flat, FieldRange& ctx, FieldRange& attrs) {
  // The list's size before this record, so that whatever a failed fast path appended can be
  // undone.
  const std::size_t first = fields.size();
  const Decoder::Bytes rest = d.Unread(2);
  // On success the decoder moves on past the bytes the fast path consumed.
  if (const unsigned char* p = fastRecord(rest.at, rest.end, r, fields, ctx, attrs)) return d.Resume(p);
  fields.resize(first);
  decodeView(d, r, fields, flat, ctx, attrs);
}

std::span<const RecordFieldView> spanOf(const std::vector<RecordFieldView>& fields, FieldRange r) {
  // An empty range gives an empty span, never one built from data() of a list that may be empty.
  if (r.count == 0) return {};
  return std::span<const RecordFieldView>(fields.data() + r.first, r.count);
}

}  // namespace

// Only the general path is used; the views are copied into owned strings before the local lists go
// away.
void Record::decode(Decoder& d) {
  RecordView v;
  std::vector<RecordFieldView> fields;
  std::vector<std::string_view> flat;
  FieldRange ctx, attrs;
  decodeView(d, v, fields, flat, ctx, attrs);
  auto owned = [](const std::optional<std::string_view>& t) {
    return t ? std::optional<std::string>(*t) : std::nullopt;
  };
  auto owned_fields = [&](FieldRange r) {
    std::vector<RecordField> out;
    out.reserve(r.count);
    for (const RecordFieldView& f : spanOf(fields, r)) out.push_back({std::string(f.Key), std::string(f.Value)});
    return out;
  };
  *this = {.At = v.At,
           .Stream = std::string(v.Stream),
           .Name = std::string(v.Name),
           .Level = v.Level,
           .Body = owned(v.Body),
           .TraceID = owned(v.TraceID),
           .SpanID = owned(v.SpanID),
           .Context = owned_fields(ctx),
           .Attrs = owned_fields(attrs)};
}

void RecordView::Append(std::string& dst) const {
  appendRecord(dst, At, Stream, Name, Level, Body, TraceID, SpanID, Context, Attrs);
}

// Spans are taken only after the single record is read, so growth of fields during reading cannot
// leave them dangling.
quernhold::Error RecordView::Decode(std::string_view body, std::vector<RecordFieldView>& fields) {
  fields.clear();
  std::vector<std::string_view> flat;
  FieldRange ctx, attrs;
  Decoder d(body);
  readRecord(d, *this, fields, flat, ctx, attrs);
  Context = spanOf(fields, ctx);
  Attrs = spanOf(fields, attrs);
  // Context and Attrs are set even when End then reports an error.
  return d.End();
}

quernhold::Error RecordsBatchView::Decode(std::string_view body) {
  Records.clear();
  Fields.clear();
  std::vector<std::string_view> flat;
  std::vector<std::pair<FieldRange, FieldRange>> ranges;
  Decoder d(body);
  // Only field 1, the records, is read; other numbers are skipped.
  d.Fields([&](std::uint64_t n) {
    if (n != 1) return true;
    internal::ReadList(d, Records, [&](RecordView& r) {
      FieldRange ctx, attrs;
      readRecord(d, r, Fields, flat, ctx, attrs);
      // Reserved once, on the first record, to as many entries as Records has room for, so later
      // pushes seldom reallocate.
      if (ranges.empty()) ranges.reserve(Records.capacity());
      ranges.push_back({ctx, attrs});
    });
    return true;
  });
  // A record that failed left its range behind: only whole records count.
  for (std::size_t i = 0; i < Records.size(); i++) {
    // Spans are made only now, after Fields has stopped growing; taken earlier, a reallocation
    // could have left them pointing into freed storage.
    Records[i].Context = spanOf(Fields, ranges[i].first);
    Records[i].Attrs = spanOf(Fields, ranges[i].second);
  }
  return d.End();
}

quernhold::Error Record::Decode(std::string_view body) {
  Decoder d(body);
  decode(d);
  return d.End();
}

void RecordsBatch::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (!Records.empty()) {
    m.Key(1);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Records.size()));
    for (const Record& r : Records) r.Append(m.Buf());
  }
  m.End();
}

quernhold::Error RecordsBatch::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    // Each record decodes into owned strings, so the batch stays valid after the body goes away.
    if (n == 1) internal::ReadList(d, Records, [&](Record& r) { r.decode(d); });
    return true;
  });
  return d.End();
}

void RecordsQuery::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalInt(m, 1, From);
  optionalInt(m, 2, To);
  appendTexts(m, 3, Streams);
  appendTexts(m, 4, Names);
  // MinLevel and TraceID are written whenever present, even as zero or empty, so a set bound
  // survives the round trip.
  if (MinLevel) m.Int(5, *MinLevel);
  if (TraceID) m.Bin(6, *TraceID);
  appendFields(m, 7, Attrs);
  appendFields(m, 8, Context);
  // Newest is written only when true; a missing key decodes back to false.
  if (Newest) m.Bool(9, true);
  optionalUint(m, 10, Limit);
  optionalUint(m, 11, Budget.Blocks);
  optionalUint(m, 12, Budget.Bytes);
  optionalUint(m, 13, Budget.Decoded);
  internal::OptStr(m, 14, Search);
  m.End();
}

quernhold::Error RecordsQuery::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  // Unknown numbers are skipped, and a repeated one keeps its last value.
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: From = d.Int(); break;
      case 2: To = d.Int(); break;
      case 3: Streams = texts(d); break;
      case 4: Names = texts(d); break;
      case 5: MinLevel = d.Int(); break;
      case 6: TraceID = std::string(d.Bin()); break;
      case 7: Attrs = recordFields(d); break;
      case 8: Context = recordFields(d); break;
      case 9: Newest = d.Bool(); break;
      case 10: Limit = d.Uint(); break;
      case 11: Budget.Blocks = d.Uint(); break;
      case 12: Budget.Bytes = d.Uint(); break;
      case 13: Budget.Decoded = d.Uint(); break;
      case 14: Search = d.Str(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void RecordsPage::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (More) m.Bool(1, true);
  optionalInt(m, 2, From);
  optionalInt(m, 3, To);
  m.End();
}

quernhold::Error RecordsPage::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: More = d.Bool(); break;
      case 2: From = d.Int(); break;
      case 3: To = d.Int(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void RecordsCursor::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalInt(m, 1, Segment);
  optionalInt(m, 2, Row);
  optionalUint(m, 3, Limit);
  optionalUint(m, 4, Expired);
  m.End();
}

quernhold::Error RecordsCursor::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Segment = d.Int(); break;
      case 2: Row = d.Int(); break;
      case 3: Limit = d.Uint(); break;
      case 4: Expired = d.Uint(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void RecordsStream::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  // An empty stream writes no key, and decoding a missing key leaves it empty, so the value is the
  // same either way.
  if (!Stream.empty()) {
    m.Key(1);
    AppendText(m.Buf(), Stream);
  }
  m.End();
}

quernhold::Error RecordsStream::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    if (n == 1) Stream = d.Text();
    return true;
  });
  return d.End();
}

void RecordsDamage::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  // Stream is written even when empty, unlike in RecordsStream.
  m.Key(1);
  AppendText(m.Buf(), Stream);
  optionalInt(m, 2, Segment);
  optionalInt(m, 3, HeadRow);
  optionalInt(m, 4, From);
  optionalInt(m, 5, To);
  internal::OptStr(m, 6, Reason);
  m.End();
}

void RecordsDamage::decode(Decoder& d) {
  *this = {};
  // Since decode resets the whole note first, RecordsDamages can call it for each element without
  // leftovers.
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Stream = d.Text(); break;
      case 2: Segment = d.Int(); break;
      case 3: HeadRow = d.Int(); break;
      case 4: From = d.Int(); break;
      case 5: To = d.Int(); break;
      case 6: Reason = d.Str(); break;
      default: break;
    }
    return true;
  });
}

quernhold::Error RecordsDamage::Decode(std::string_view body) {
  Decoder d(body);
  decode(d);
  return d.End();
}

void RecordsDamages::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  // Key 1 is written even for an empty list, so the answer always carries the array.
  m.Key(1);
  AppendArray(m.Buf(), static_cast<std::uint32_t>(Damages.size()));
  for (const RecordsDamage& r : Damages) r.Append(m.Buf());
  m.End();
}

quernhold::Error RecordsDamages::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    if (n == 1) internal::ReadList(d, Damages, [&](RecordsDamage& r) { r.decode(d); });
    return true;
  });
  return d.End();
}

}  // namespace quernhold::server::wire
