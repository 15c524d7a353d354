// Append: the checks of a record and a batch, the time window, routing to
// the on-time and late heads of each stream, and the one write transaction
// that stores a batch as head rows.
#include <algorithm>

#include "quernhold/json/json.h"
#include "quernhold/records/schema.h"
#include "quernhold/records/state.h"

namespace quernhold::records {
namespace detail {
namespace {

namespace sqlite = internal::sqlite;

// Validates a batch of records and stores it. Store::Append fills in missing trace ids from the
// context and checks every record and the whole batch against the time window and the size limits.
// State::AppendChecked then takes an admission slot and a memory reservation, routes each stream's
// records into on-time and late head batches, encodes each batch as a head row and writes all rows
// in one transaction. Under append_mu, routing reads each stream's newest on-time time from
// waiting, and only a committed write raises it. A failed write therefore leaves waiting and the
// remembered stream ids unchanged.
const Time kLowestTime = Time::UnixNano(INT64_MIN);
const Time kHighestTime = Time::UnixNano(INT64_MAX);

}  // namespace

// Checks run in this order and the first failure is returned: stream and name, time range, level,
// field counts, weight, then JSON. Every context and attribute value must parse as JSON, and that
// error quotes at most 64 characters of the value.
Error CheckRecord(const Record& r) {
  if (r.Stream.empty() || r.Name.empty()) return Errorf("%w: a record needs a stream and a name", ErrInvalidRequest);
  // Compares Time values rather than nanoseconds, because UnixNanos saturates (year 3000 converts
  // to INT64_MAX) and could not show the overflow.
  if (r.At < kLowestTime || r.At > kHighestTime)
    return Errorf("%w: time %s is past what nanoseconds since 1970 hold", ErrInvalidRequest, r.At);
  if (r.Level && (*r.Level < INT32_MIN || *r.Level > INT32_MAX))
    return Errorf("%w: level %d is past 32 bits", ErrInvalidRequest, *r.Level);
  if (static_cast<std::int64_t>(r.Context.size()) > kMaxFields ||
      static_cast<std::int64_t>(r.Attrs.size()) > kMaxFields)
    return Errorf("%w: more than %d context fields or attributes", ErrResourceLimit, kMaxFields);
  if (const std::int64_t w = Weight(r); w > kMaxRecordWeight)
    return MakeLimitError("bytes of a record, a block's", w, kMaxRecordWeight);
  for (auto list : {r.Context, r.Attrs})
    for (const Field& f : list)
      if (!json::Valid(f.Value)) return Errorf("%w: %q is not JSON: %.64q", ErrInvalidRequest, f.Key, f.Value);
  return {};
}

// Both ends are inclusive: a time equal to lowest or to highest passes.
Error Window::Check(Time t) const {
  const std::int64_t n = UnixNanos(t);
  if (n < lowest)
    return Errorf("%w: time %s is before the retention cutoff %s", ErrTooOld, t, TimeOf(lowest));
  if (n > highest)
    return Errorf("%w: time %s is past %s, the store's clock and its skew", ErrTooNew, t, TimeOf(highest));
  return {};
}

Window State::WindowAt(Time now) const {
  // lowest is now minus the retention, and highest is now plus the allowed clock skew.
  return Window{UnixNanos(now.Add(-opts.Retention)), UnixNanos(now.Add(opts.ClockSkew))};
}

// Record errors come first and carry the record's index, stream and name. The batch weight is
// compared only once every record has passed, and a sum equal to kMaxBatchWeight is accepted.
Error CheckBatch(std::span<const Record> records, const Window& w) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    Error err = CheckRecord(r);
    if (!err) err = w.Check(r.At);
    if (err)
      return RecordError{static_cast<std::int64_t>(i), std::string(r.Stream), std::string(r.Name), err}.Make();
    sum += Weight(r);
  }
  if (sum > kMaxBatchWeight)
    return MakeLimitError("bytes of records in one Append, a segment's; split it", sum, kMaxBatchWeight);
  return {};
}

std::vector<HeadBatch> RouteToHeads(std::span<const Record> records, const WaitingTimes& waiting,
                                    std::int64_t now) {
  // Streams in the order of their first record, each with its records.
  std::vector<std::pair<std::string_view, std::vector<std::size_t>>> streams;
  // A linear search over the streams seen so far keeps them in first-appearance order, and records
  // keep their batch order within a stream.
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto it = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.first == records[i].Stream; });
    if (it == streams.end()) {
      streams.emplace_back(records[i].Stream, std::vector<std::size_t>{});
      it = streams.end() - 1;
    }
    it->second.push_back(i);
  }
  std::vector<HeadBatch> out;
  std::vector<Record> on_time, late;
  for (const auto& [stream, indexes] : streams) {
    on_time.clear();
    late.clear();
    // newest starts from the stream's stored newest on-time time and rises with each on-time
    // record of this batch, so later records are judged against earlier ones.
    std::int64_t newest = waiting.NewestOf(stream);
    for (std::size_t i : indexes) {
      const std::int64_t t = UnixNanos(records[i].At);
      const std::int64_t reference = std::min(newest, now);
      // reference is the smaller of newest and now, so a newest in the future cannot make records
      // late. The first test avoids the subtraction near the minimum, which covers a stream with
      // no waiting time. Example: newest T and now T+5 s give reference T, so a record at T −
      // kLateBy is on time. After an on-time record at T+5 s, reference becomes T+5 s.
      if (reference <= kMinNanos + kLateBy || t >= reference - kLateBy) {
        newest = std::max(newest, t);
        on_time.push_back(records[i]);
      } else {
        late.push_back(records[i]);
      }
    }
    // For each stream the on-time pieces come before the late ones, and each list is cut into
    // blocks at the indexes BlockEnd returns.
    for (auto [list, is_late] : {std::pair{&on_time, false}, std::pair{&late, true}})
      for (std::size_t start = 0; start < list->size();) {
        const std::size_t end = BlockEnd(*list, start);
        out.push_back({stream, is_late, std::vector<Record>(list->begin() + start, list->begin() + end)});
        start = end;
      }
  }
  return out;
}

Result<internal::admission::Slot> State::AdmitTo(internal::engine::Call& call, const Context& ctx,
                                                 internal::admission::Slots& s) {
  // The call is entered before a slot is taken; an Enter error returns without touching the slots.
  if (Error err = call.Enter(ctx)) return Fail(err);
  return s.Take(ctx);
}

Result<Reservation> State::Reserve(internal::engine::Call& call, const Context& ctx, std::int64_t n) {
  if (Error err = call.Enter(ctx)) return Fail(err);
  // With no memory capacity configured, nothing is reserved and an empty Reservation counts as
  // success. A request of zero or less reserves one byte.
  if (life->runtime().MemoryCapacity() <= 0) return Reservation();
  auto r = call.Reserve(ctx, n <= 0 ? 1 : n);
  // Only a resource-limit failure gets the package prefix; other errors pass through unchanged.
  if (!r && Is(r.error(), ErrResourceLimit)) return Fail(Errorf("records: %w", r.error()));
  return r;
}

Error State::WriteHeadRows(const Context& ctx, std::span<const HeadRow> rows, Time now) {
  const std::int64_t written_at = UnixNanos(now);
  StreamTable::Pending pending;
  // All rows go into one transaction, so either every heads insert and head_state change commits
  // or none does.
  Error err = file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
    // Emptied at the start of each run of the callback, so pending holds only the stream ids
    // resolved by the run that last executed.
    pending.clear();
    for (const HeadRow& row : rows) {
      // Resolve may create a stream row inside this transaction and notes it in pending.
      auto id = streams.Resolve(ctx, w, row.stream, pending);
      if (!id) return id.error();
      const sqlite::Arg head[] = {*id,       row.late,   row.first,
                                  row.last,  row.levels, row.count,
                                  row.input, static_cast<std::int64_t>(row.body.size()),
                                  written_at, sqlite::Blob{row.body}};
      if (auto r = w.ExecContext(ctx,
                                 "insert into heads (stream, late, first_at, last_at, levels, count, input, size, "
                                 "written_at, body) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 head);
          !r)
        return r.error();
      const sqlite::Arg state[] = {*id, row.late, row.count, row.input, written_at};
      // head_state keeps one row per stream and lateness. On conflict it adds to count and input,
      // while since keeps the time of the first insert.
      if (auto r = w.ExecContext(ctx,
                                 "insert into head_state (stream, late, count, input, since) values (?, ?, ?, ?, ?) "
                                 "on conflict (stream, late) do update set count = count + excluded.count, "
                                 "input = input + excluded.input",
                                 state);
          !r)
        return r.error();
    }
    return {};
  });
  if (err) return err;
  // Newly created stream ids are remembered only after the commit, so a failed write forgets them.
  streams.Remember(pending);
  return {};
}

Error State::AppendChecked(const Context& ctx, std::span<const Record> records) {
  internal::engine::Call call(*life);
  // The slot and the reservation below live until this function returns, so both cover the whole
  // write.
  auto slot = AdmitTo(call, ctx, appends);
  if (!slot) return slot.error();
  // An empty batch still goes through admission, then succeeds without writing.
  if (records.empty()) return {};
  std::int64_t weight = 0;
  for (const Record& r : records) weight += Weight(r);
  // Memory is reserved before encoding at three times the total weight; a weight of 1000 reserves
  // 3000.
  auto mem = Reserve(call, ctx, 3 * weight);
  if (!mem) return mem.error();
  // The lock serializes routing, writing and raising waiting, so two appends cannot route against
  // the same stale newest times.
  std::lock_guard lock(append_mu);
  const Time now = life->runtime().Now();
  const std::vector<HeadBatch> batches = RouteToHeads(records, waiting, UnixNanos(now));
  std::vector<HeadRow> rows;
  rows.reserve(batches.size());
  for (const HeadBatch& b : batches) {
    auto row = EncodeHeadRow(b.stream, b.late, b.records);
    // An encoding failure returns before anything is written.
    if (!row) return Errorf("records: append: %w", row.error());
    rows.push_back(std::move(*row));
  }
  if (Error err = WriteHeadRows(ctx, rows, now)) return Errorf("records: append: %w", err);
  // Only on-time rows raise a stream's waiting time, to their last time; late rows never move it.
  for (const HeadRow& row : rows)
    if (!row.late) waiting.Raise(row.stream, row.last);
  Counters::Add(counters.appended, records.size());
  return {};
}

}  // namespace detail

Error Store::Append(const Context& ctx, std::span<const Record> records) {
  detail::State& s = *state_;
  std::vector<Record> copy;
  // When the context carries a trace, records without a trace id get the context's trace and span,
  // replacing any span they had. The records are copied first, so the caller's list stays
  // unchanged.
  if (auto [trace, span] = TraceOf(ctx); !ZeroId(trace)) {
    if (std::any_of(records.begin(), records.end(), [](const Record& r) { return ZeroId(r.TraceID); })) {
      copy.assign(records.begin(), records.end());
      for (Record& r : copy)
        if (ZeroId(r.TraceID)) {
          r.TraceID = trace;
          r.SpanID = span;
        }
      records = copy;
    }
  }
  internal::engine::Call call(*s.life);
  // The window uses this call's time, while AppendChecked reads the runtime clock again under its
  // lock for routing.
  auto now = call.Now();
  if (!now) return now.error();
  if (Error err = detail::CheckBatch(records, s.WindowAt(*now))) return err;
  return s.AppendChecked(ctx, records);
}

}  // namespace quernhold::records
