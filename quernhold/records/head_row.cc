// Head rows: one flush of one stream's records, in arrival order, as one
// Zstandard frame behind a version byte and a count, closed by a CRC-32.
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "quernhold/records/cursor.h"
#include "quernhold/records/ints.h"
#include "quernhold/records/schema.h"
#include "quernhold/records/state.h"

namespace quernhold::records::detail {
namespace {

// Longest text ReadRecordHead accepts for a record's name and body.
constexpr std::int64_t kMaxText = 262144;
// Largest frame content size OpenHeadRow will allocate and decode.
constexpr std::uint64_t kMaxDecoded = 4194304;
// Presence bits of a record's flags byte. They add up to 31, so a byte above 31 is rejected as
// corrupt.
constexpr std::uint8_t kLevel = 0x01, kBody = 0x02, kTrace = 0x04, kSpan = 0x08, kContext = 0x10;

}  // namespace

// Layout: varint time in Unix nanoseconds, name, flags byte, level, body, 16 trace bytes and 8
// span bytes (each only when its bit is set), then the context and attribute fields, always
// written even when empty. ReadRecordHead and the field readers must follow this exact order.
void AppendHeadRecord(std::string& out, const Record& r) {
  AppendVarint(out, UnixNanos(r.At));
  AppendText(out, r.Name);
  std::uint8_t flags = 0;
  if (r.Level) flags |= kLevel;
  if (r.Body) flags |= kBody;
  if (!ZeroId(r.TraceID)) flags |= kTrace;
  if (!ZeroId(r.SpanID)) flags |= kSpan;
  // The decoders check this bit against the number of context fields read, so the two must agree.
  if (!r.Context.empty()) flags |= kContext;
  out.push_back(static_cast<char>(flags));
  if (flags & kLevel) AppendVarint(out, *r.Level);
  if (flags & kBody) AppendText(out, *r.Body);
  if (flags & kTrace) out.append(reinterpret_cast<const char*>(r.TraceID.data()), r.TraceID.size());
  if (flags & kSpan) out.append(reinterpret_cast<const char*>(r.SpanID.data()), r.SpanID.size());
  AppendFields(out, r.Context);
  AppendFields(out, r.Attrs);
}

// Also builds the row's summary: earliest and latest time, an OR of level bits, and the summed
// Weight. The body is version byte 1, a uvarint count, one Zstandard frame, then a CRC. The
// decoders reject a count of zero, so a row needs at least one record.
Result<HeadRow> State::EncodeHeadRow(std::string_view stream, bool late, std::span<const Record> records) {
  HeadRow row;
  row.stream = stream;
  row.late = late;
  row.count = static_cast<std::int64_t>(records.size());
  std::string raw;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::int64_t t = UnixNanos(r.At);
    // Index 0 seeds both bounds. For times 5, 3 and 9, first ends at 3 and last at 9.
    if (i == 0 || t < row.first) row.first = t;
    if (i == 0 || t > row.last) row.last = t;
    if (r.Level) row.levels |= LevelBit(*r.Level);
    row.input += Weight(r);
    AppendHeadRecord(raw, r);
  }
  row.body.push_back('\x01');
  AppendUvarint(row.body, records.size());
  // The codec fails only when it cannot allocate its working memory.
  if (!coders.heads->Compress(raw, row.body)) return Fail(Error::New("records: zstd: a head row does not compress"));
  AppendCrc(row.body);
  return row;
}

namespace {

// Checks a head row's version, count and checksum and decodes its frame into
// bytes, grown when capacity is short; count and size say what it holds.
Error OpenHeadRow(Decompressor& unpack, std::string_view body, std::unique_ptr<char[]>& bytes,
                  std::size_t& capacity, std::uint64_t& count, std::size_t& size) {
  Error err;
  // CheckedBody checks the version byte and the checksum, and returns the bytes between them.
  auto between = CheckedBody(body, err, "head row version", "head row checksum");
  if (!between) return err;
  ByteCursor head(*between);
  count = head.Uvarint();
  if (head.failed() || count == 0 || count > static_cast<std::uint64_t>(kMaxHeadRecords))
    return Corrupt("head row count");
  // The frame is whatever follows the count: what is left in the cursor is taken from the end of
  // between.
  const std::string_view frame = between->substr(between->size() - head.left());
  const unsigned long long decoded = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // The frame must state its content size, so the buffer can be sized exactly before decoding. The
  // kMaxDecoded cap keeps corrupt sizes from causing huge allocations.
  if (decoded == ZSTD_CONTENTSIZE_UNKNOWN || decoded == ZSTD_CONTENTSIZE_ERROR || decoded > kMaxDecoded)
    return Corrupt("head row frame");
  size = static_cast<std::size_t>(decoded);
  // The buffer is reused and only grows. A zero size still allocates one byte, so bytes is never
  // left null.
  if (capacity < size || !bytes) {
    capacity = size == 0 ? 1 : size;
    bytes = std::make_unique_for_overwrite<char[]>(capacity);
  }
  if (!unpack.Decompress(frame, std::span<char>(bytes.get(), size))) return Corrupt("head row frame");
  return {};
}

// Reads one record up to its fields (time, name, presence, level, body and
// ids) into r; false when c failed.
bool ReadRecordHead(ByteCursor& c, std::string_view stream, Record& r, std::int64_t& at, std::uint8_t& flags) {
  r.Stream = stream;
  at = c.Varint();
  r.At = TimeOf(at);
  r.Name = c.String(kMaxText);
  flags = c.ReadByte();
  if (c.failed()) return false;
  // Any bit above the five presence bits makes the byte corrupt.
  if (flags > 31) {
    c.Fail("head record presence");
    return false;
  }
  if (flags & kLevel) {
    const std::int64_t level = c.Varint();
    // The level is a varint but must fit int32.
    if (!c.failed() && (level < INT32_MIN || level > INT32_MAX)) {
      c.Fail("level out of range");
      return false;
    }
    r.Level = level;
  }
  if (flags & kBody) r.Body = c.String(kMaxText);
  if (flags & kTrace) {
    // Take may return fewer bytes after a failure. The copy is skipped then, and c.failed()
    // reports it at the end.
    const std::string_view id = c.Take(16);
    if (id.size() == 16) std::memcpy(r.TraceID.data(), id.data(), 16);
  }
  if (flags & kSpan) {
    const std::string_view id = c.Take(8);
    if (id.size() == 8) std::memcpy(r.SpanID.data(), id.data(), 8);
  }
  return !c.failed();
}

}  // namespace

// Appends to records and fields instead of replacing them. On failure, records is trimmed back to
// its size on entry.
Error DecodeHeadRow(Decompressor& unpack, std::string_view stream, std::string_view body,
                    std::unique_ptr<char[]>& bytes, std::vector<Field>& fields, std::vector<Record>& records,
                    std::size_t fields_per_record) {
  std::uint64_t count = 0;
  std::size_t size = 0, capacity = 0;
  if (Error e = OpenHeadRow(unpack, body, bytes, capacity, count, size)) return e;
  ByteCursor c(std::string_view(bytes.get(), size));
  // The number of context and attribute fields of each record: their
  // spans are cut once every field of the row is read.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> counts;
  counts.reserve(count);
  const std::size_t first = records.size();
  records.reserve(first + count);
  // An estimate only: fields_per_record times the count is reserved, and fields may still
  // reallocate.
  fields.reserve(count * fields_per_record);
  for (std::uint64_t i = 0; i < count && !c.failed(); ++i) {
    Record& r = records.emplace_back();
    std::int64_t at = 0;
    std::uint8_t flags = 0;
    if (!ReadRecordHead(c, stream, r, at, flags)) break;
    const std::size_t context_n = AppendReadFields(c, fields);
    const std::size_t attrs_n = AppendReadFields(c, fields);
    if (c.failed()) break;
    // Fields read under a clear context bit, or an empty list under a set bit, mean the row is
    // corrupt.
    if (((flags & kContext) != 0) != (context_n != 0)) {
      c.Fail("head record context");
      break;
    }
    counts.emplace_back(static_cast<std::uint16_t>(context_n), static_cast<std::uint16_t>(attrs_n));
  }
  // Finish reports a failure and, presumably, bytes left after the last record.
  if (Error e = c.Finish()) {
    records.resize(first);
    return e;
  }
  // Spans are cut only now, because fields may reallocate while it grows. Counts (1,2) then (0,3)
  // give record 0 context [0,1) and attrs [1,3), and record 1 an empty context and attrs [3,6).
  const std::span<const Field> all(fields);
  std::size_t at = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    Record& r = records[first + i];
    r.Context = all.subspan(at, counts[i].first);
    at += counts[i].first;
    r.Attrs = all.subspan(at, counts[i].second);
    at += counts[i].second;
  }
  return {};
}

// Reads every record, with ParseHeadRowInto's default filter and needle.
Result<HeadRecords> ParseHeadRow(Decompressor& unpack, std::string_view stream, std::string_view body) {
  HeadRecords out;
  if (Error e = ParseHeadRowInto(unpack, stream, body, out)) return Fail(e);
  return out;
}

Error ParseHeadRowInto(Decompressor& unpack, std::string_view stream, std::string_view body, HeadRecords& out,
                       FunctionRef<bool(const Record&)> keep, std::string_view needle) {
  // Every result field is reset, while bytes and capacity are kept, so one HeadRecords can be
  // reused across rows without reallocating.
  out.unread = false;
  out.fields.clear();
  out.records.clear();
  out.total = 0;
  out.least = INT64_MAX;
  out.greatest = INT64_MIN;
  std::uint64_t count = 0;
  std::size_t size = 0;
  if (Error e = OpenHeadRow(unpack, body, out.bytes, out.capacity, count, size)) return e;
  const std::string_view decoded(out.bytes.get(), size);
  // Bytes that lack the needle hold no record to keep; every record is
  // still read and checked, so that damage is never passed over.
  out.unread = !needle.empty() && decoded.find(needle) == std::string_view::npos;
  ByteCursor c(decoded);
  struct Spans {
    std::size_t context_at, context_n, attrs_at, attrs_n;
  };
  std::vector<Spans> spans;
  out.records.reserve(count);
  spans.reserve(count);
  for (std::uint64_t i = 0; i < count && !c.failed(); ++i) {
    Record r;
    std::int64_t at = 0;
    std::uint8_t flags = 0;
    if (!ReadRecordHead(c, stream, r, at, flags)) break;
    // A record's fields go to out.fields only when it is kept. Otherwise they go to out.skipped,
    // which is cleared for each skipped record and used only as scratch.
    const bool kept = !c.failed() && !out.unread && keep(r);
    std::vector<Field>& fields = kept ? out.fields : out.skipped;
    if (!kept) out.skipped.clear();
    Spans s{};
    s.context_at = fields.size();
    s.context_n = AppendReadFields(c, fields);
    s.attrs_at = fields.size();
    s.attrs_n = AppendReadFields(c, fields);
    if (c.failed()) break;
    if (((flags & kContext) != 0) != (s.context_n != 0)) {
      c.Fail("head record context");
      break;
    }
    // total, least and greatest count every valid record, kept or not.
    ++out.total;
    out.least = std::min(out.least, at);
    out.greatest = std::max(out.greatest, at);
    if (!kept) continue;
    out.records.push_back(r);
    spans.push_back(s);
  }
  if (Error e = c.Finish()) return e;
  // Spans are cut only after the loop, because out.fields may reallocate as it grows.
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    const Spans& s = spans[i];
    out.records[i].Context = std::span<const Field>(out.fields).subspan(s.context_at, s.context_n);
    out.records[i].Attrs = std::span<const Field>(out.fields).subspan(s.attrs_at, s.attrs_n);
  }
  return {};
}

}  // namespace quernhold::records::detail
