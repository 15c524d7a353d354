// The records methods (0x0501 to 0x0506): append a batch, read a page that a
// query selects, follow the sealed records from a cursor, turn an uploaded
// text into records line by line, list the damage the engine noted and drop
// one damaged piece. Pages go out one DATA frame per record, so the agreed
// body size bounds one record, not the page; a trailer says where the next
// page or follow continues. A page is built whole, so its frames are gathered
// into runs, each written at once.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/records/lines.h"
#include "quernhold/records/records.h"
#include "quernhold/server/call.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

namespace {

// Counts and limits from the wire reach the engine at most this large; the
// engine's own bounds then apply.
constexpr std::int64_t kWireCap = std::numeric_limits<std::int32_t>::max();

std::int64_t Capped(std::uint64_t n) { return static_cast<std::int64_t>(std::min<std::uint64_t>(n, kWireCap)); }

// 0 is no time; any other count of nanoseconds an instant in UTC.
Time TimeOf(std::int64_t nanos) { return nanos == 0 ? Time() : Time::UnixNano(nanos); }

// Nanoseconds since the epoch, 0 for the zero time.
std::int64_t NanosOf(Time t) { return t.IsZero() ? 0 : records::UnixNanos(t); }

// Copies a given id into a fixed-size one: empty leaves it all zero, any
// length but the target's is refused.
template <std::size_t N>
Error IDInto(std::array<std::uint8_t, N>& target, const std::optional<std::string_view>& given, const char* kind) {
  if (!given || given->empty()) {
    target.fill(0);
    return {};
  }
  if (given->size() != N)
    return Errorf("%w: a %s id of %d bytes, not %d", ErrInvalidRequest, kind, given->size(), N);
  std::memcpy(target.data(), given->data(), N);
  return {};
}

template <std::size_t N>
std::optional<std::string_view> WireID(const std::array<std::uint8_t, N>& id) {
  if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(id.data()), N);
}

// The engine's record of a wire record: views into the request's body and,
// for its fields, into fields, which the caller has reserved so that it does
// not move.
Error RecordOf(const wire::RecordView& w, std::vector<records::Field>& fields, records::Record& r) {
  r.At = Time::UnixNano(w.At);
  r.Stream = w.Stream;
  r.Name = w.Name;
  r.Level = w.Level;
  r.Body = w.Body;
  auto span_of = [&fields](std::span<const wire::RecordFieldView> list) {
    const std::size_t first = fields.size();
    for (const wire::RecordFieldView& f : list) fields.push_back({f.Key, f.Value});
    return std::span<const records::Field>(fields.data() + first, list.size());
  };
  r.Context = span_of(w.Context);
  r.Attrs = span_of(w.Attrs);
  if (Error err = IDInto(r.TraceID, w.TraceID, "trace")) return err;
  return IDInto(r.SpanID, w.SpanID, "span");
}

// The wire form of an engine record, written straight into a frame from the
// engine's views; its fields pass through scratch, reused record after
// record.
struct WireRecord {
  const records::Record& r;
  std::vector<wire::RecordFieldView>& scratch;
  void Append(std::string& dst) const {
    scratch.clear();
    for (const records::Field& f : r.Context) scratch.push_back({f.Key, f.Value});
    for (const records::Field& f : r.Attrs) scratch.push_back({f.Key, f.Value});
    const std::span<const wire::RecordFieldView> all(scratch);
    wire::RecordView{.At = records::UnixNanos(r.At),
                     .Stream = r.Stream,
                     .Name = r.Name,
                     .Level = r.Level,
                     .Body = r.Body,
                     .TraceID = WireID(r.TraceID),
                     .SpanID = WireID(r.SpanID),
                     .Context = all.first(r.Context.size()),
                     .Attrs = all.subspan(r.Context.size())}
        .Append(dst);
  }
};

Result<records::Query> QueryOf(const wire::RecordsQuery& w) {
  records::Query q;
  q.From = TimeOf(w.From);
  q.To = TimeOf(w.To);
  if (!w.Streams.empty()) q.Streams = w.Streams;
  q.Names = w.Names;
  q.MinLevel = w.MinLevel;
  if (Error err = IDInto(q.TraceID, std::optional<std::string_view>(w.TraceID), "trace")) return Fail(err);
  for (const wire::RecordField& f : w.Attrs) q.Attrs.push_back({f.Key, f.Value});
  for (const wire::RecordField& f : w.Context) q.Context.push_back({f.Key, f.Value});
  q.Newest = w.Newest;
  q.Search = w.Search;
  q.Limit = Capped(w.Limit);
  q.Budget = {.Blocks = Capped(w.Budget.Blocks), .Bytes = Capped(w.Budget.Bytes), .Decoded = Capped(w.Budget.Decoded)};
  return q;
}

// What a page of records weighs while it waits to be sent.
std::int64_t Weigh(std::span<const records::Record> page) {
  std::int64_t n = 0;
  for (const records::Record& r : page) {
    n += static_cast<std::int64_t>(r.Stream.size() + r.Name.size()) + 64;
    if (r.Body) n += static_cast<std::int64_t>(r.Body->size());
    for (const auto* list : {&r.Context, &r.Attrs})
      for (const records::Field& f : *list) n += static_cast<std::int64_t>(f.Key.size() + f.Value.size()) + 16;
  }
  return n;
}

// RESPONSE Empty, then one DATA frame per record, gathered into runs.
Error SendRecords(Call& call, std::span<const records::Record> page) {
  call.Gather();
  if (Error err = call.Begin(wire::Empty{})) return err;
  std::vector<wire::RecordFieldView> scratch;
  for (const records::Record& r : page)
    if (Error err = call.Item(WireRecord{r, scratch})) return err;
  return {};
}

Error RecordsAppend(Call& call) {
  wire::RecordsBatchView req;
  if (Error err = req.Decode(call.request())) return err;
  auto rec = call.server().RecordsStore(call.ctx());
  if (!rec) return rec.error();
  std::vector<records::Field> fields;
  fields.reserve(req.Fields.size());
  std::vector<records::Record> batch(req.Records.size());
  for (std::size_t i = 0; i < req.Records.size(); i++) {
    const wire::RecordView& w = req.Records[i];
    if (Error err = RecordOf(w, fields, batch[i]))
      return records::RecordError{static_cast<std::int64_t>(i), std::string(w.Stream), std::string(w.Name), err}.Make();
  }
  if (Error err = (*rec)->Append(call.ctx(), batch)) return err;
  return call.Respond(wire::Empty{});
}

Error RecordsRead(Call& call) {
  wire::RecordsQuery req;
  if (Error err = req.Decode(call.request())) return err;
  auto rec = call.server().RecordsStore(call.ctx());
  if (!rec) return rec.error();
  Result<records::Query> q = QueryOf(req);
  if (!q) return q.error();
  Result<records::Page> page = (*rec)->Scan(call.ctx(), *q);
  if (!page) return page.error();
  Result<Reservation> hold = call.HoldAnswer([&] { return Weigh(page->Records); });
  if (!hold) return hold.error();
  if (Error err = SendRecords(call, page->Records)) return err;
  return call.Trailer(
      wire::RecordsPage{.More = page->More, .From = NanosOf(page->Next.From), .To = NanosOf(page->Next.To)});
}

Error RecordsFollow(Call& call) {
  wire::RecordsCursor req;
  if (Error err = req.Decode(call.request())) return err;
  auto rec = call.server().RecordsStore(call.ctx());
  if (!rec) return rec.error();
  const records::Cursor from{.Segment = req.Segment, .Row = std::min(req.Row, kWireCap)};
  Result<records::Followed> got = (*rec)->Follow(call.ctx(), from, Capped(req.Limit));
  if (!got) return got.error();
  Result<Reservation> hold = call.HoldAnswer([&] { return Weigh(got->Records); });
  if (!hold) return hold.error();
  if (Error err = SendRecords(call, got->Records)) return err;
  return call.Trailer(wire::RecordsCursor{.Segment = got->Next.Segment,
                                          .Row = got->Next.Row,
                                          .Limit = 0,
                                          .Expired = static_cast<std::uint64_t>(std::max<std::int64_t>(got->Skipped, 0))});
}

Error RecordsLines(Call& call) {
  wire::RecordsStream req;
  if (Error err = req.Decode(call.request())) return err;
  if (req.Stream.empty()) return Errorf("%w: records: lines of no stream", ErrInvalidRequest);
  auto rec = call.server().RecordsStore(call.ctx());
  if (!rec) return rec.error();
  std::unique_ptr<records::LineWriter> lines = records::Lines(**rec, req.Stream);
  Error failed;
  for (;;) {
    Result<Inbox::Next> next = call.Receive();
    if (!next) {
      failed = next.error();
      break;
    }
    Error err = lines->Write(next->body.data);
    const bool last = next->last;
    call.Consumed(std::move(next->body));
    if (err) {
      failed = err;
      break;
    }
    if (last) break;
  }
  // Close hands over what the writer still holds, the last unterminated
  // line included.
  Error closed = lines->Close();
  if (failed) return closed ? Join({failed, closed}) : failed;
  if (closed) return closed;
  return call.Respond(wire::Empty{});
}

Error RecordsDamaged(Call& call) {
  wire::Empty req;
  if (Error err = req.Decode(call.request())) return err;
  auto rec = call.server().RecordsStore(call.ctx());
  if (!rec) return rec.error();
  wire::RecordsDamages answer;
  for (const records::Damage& d : (*rec)->Damages())
    answer.Damages.push_back({.Stream = d.Stream,
                              .Segment = d.Segment,
                              .HeadRow = d.HeadRow,
                              .From = NanosOf(d.From),
                              .To = NanosOf(d.To),
                              .Reason = d.Reason});
  return call.Respond(answer);
}

Error RecordsDrop(Call& call) {
  wire::RecordsDamage req;
  if (Error err = req.Decode(call.request())) return err;
  if (call.session().capability() != wire::kCapabilityAdmin)
    return Errorf("%w: records: a drop is a repair", errAdminOnly);
  auto rec = call.server().RecordsStore(call.ctx());
  if (!rec) return rec.error();
  const records::Damage d{.Stream = req.Stream,
                          .Segment = req.Segment,
                          .HeadRow = req.HeadRow,
                          .From = TimeOf(req.From),
                          .To = TimeOf(req.To),
                          .Reason = req.Reason};
  if (Error err = (*rec)->Drop(call.ctx(), d)) return err;
  return call.Respond(wire::Empty{});
}

}  // namespace

void RecordsMethods(MethodTable& t) {
  t.Set(method::kRecordsAppend, &RecordsAppend);
  t.Set(method::kRecordsRead, &RecordsRead);
  t.Set(method::kRecordsFollow, &RecordsFollow);
  t.Set(method::kRecordsLines, &RecordsLines);
  t.Set(method::kRecordsDamaged, &RecordsDamaged);
  t.Set(method::kRecordsDrop, &RecordsDrop);
}

}  // namespace quernhold::server::detail
