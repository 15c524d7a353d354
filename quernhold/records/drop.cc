// Damage and Drop: the damage a read meets is noted once; Drop deletes the
// segment or head row a damage names, but only when it really no longer
// reads, and rebuilds what the deletion touches.
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/records/read.h"
#include "quernhold/records/schema.h"

namespace quernhold::records {

// The plus form names each field, which gives the text that an invalid drop request shows through
// %+v.
void FormatValue(std::string& out, const Damage& d, const FmtSpec& spec) {
  if (spec.plus) {
    out += Sprintf("{Stream:%s Segment:%d HeadRow:%d From:%v To:%v Reason:%s}", d.Stream, d.Segment, d.HeadRow,
                   d.From, d.To, d.Reason);
  } else {
    out += Sprintf("{%s %d %d %v %v %s}", d.Stream, d.Segment, d.HeadRow, d.From, d.To, d.Reason);
  }
}

namespace detail {
namespace {

namespace sqlite = internal::sqlite;

// A holder as Drop finds it: whether any of it exists, and whether it reads.
struct Holder {
  // True when either the segment row or any block row for it was found.
  bool exists = false;
  // True only when every check in SegmentReads passed.
  bool reads = false;
};

// Whether every block of a holder decodes whole and agrees with its index.
Result<Holder> SegmentReads(State& s, const Context& ctx, sqlite::Writer& w, std::int64_t id) {
  // A block row as stored, with its body kept for decoding.
  struct Stored {
    ListedBlock listed;
    std::int64_t first = 0, last = 0, size = 0;
    std::string body;
  };
  std::int64_t first_block = 0, last_block = 0, held = 0;
  std::string schema_body;
  const sqlite::Arg args[] = {id};
  auto row = sqlite::QueryRow(ctx, w, "select first_block, last_block, held, body from segments where id = ?", args);
  Error e = row.Scan(first_block, last_block, held, schema_body);
  // A missing segment row is not an error: its blocks are still looked up, so orphaned blocks
  // still count as existing.
  const bool has_row = !Is(e, sqlite::ErrNoRows);
  if (e && has_row) return Fail(e);
  std::vector<Stored> blocks;
  auto rows = w.QueryContext(ctx, "select id, first_at, last_at, count, size, body from blocks where segment = ? order by id",
                             args);
  if (!rows) return Fail(rows.error());
  if (Error e = sqlite::EachRow(*rows, "blocks to drop", [&](sqlite::Rows& r) -> Error {
        Stored b;
        if (Error e = r.Scan(b.listed.id, b.first, b.last, b.listed.count, b.size, b.body)) return e;
        blocks.push_back(std::move(b));
        return {};
      }))
    return Fail(e);
  // Blocks without their segment row exist but cannot read, so Drop will delete them.
  if (!has_row) return Holder{!blocks.empty(), false};

  std::vector<ListedBlock> listed;
  for (const Stored& b : blocks) listed.push_back(b.listed);
  // Any result from the coverage check of the listed blocks against the segment's block range and
  // held count means the segment does not read.
  if (CheckBlockCoverage(first_block, last_block, held, listed)) return Holder{true, false};
  // Each block is decoded against the segment's schema; a failure to parse the schema, to open a
  // block or to list its records means the segment does not read.
  Decoder dec(*s.coders.unpack);
  auto schema = ParseSchema(dec, schema_body);
  if (!schema) return Holder{true, false};
  for (const Stored& b : blocks) {
    auto opened = OpenBlock(dec, *schema, b.body);
    if (!opened) return Holder{true, false};
    auto set = opened->Records();
    if (!set) return Holder{true, false};
    const auto records = set->records();
    // The decoded block must agree with its row on count, stored size, and first and last
    // timestamps.
    if (static_cast<std::int64_t>(records.size()) != b.listed.count ||
        static_cast<std::int64_t>(b.body.size()) != b.size || UnixNanos(records.front().At) != b.first ||
        UnixNanos(records.back().At) != b.last)
      return Holder{true, false};
  }
  return Holder{true, true};
}

// All reads and deletions happen in one update, so a segment that reads is never partly deleted.
Error DropSegment(State& s, const Context& ctx, std::int64_t id) {
  return s.file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
    std::int64_t holder = id;
    const sqlite::Arg args[] = {id};
    auto row = sqlite::QueryRow(ctx, w, "select coalesce(holder, id) from segments where id = ?", args);
    // A place inside a holder resolves to its holder's id; a missing row keeps the given id.
    if (Error e = row.Scan(holder); e && !Is(e, sqlite::ErrNoRows)) return e;
    auto found = SegmentReads(s, ctx, w, holder);
    if (!found) return found.error();
    // Nothing left of it: success, so dropping something already gone succeeds.
    if (!found->exists) return {};
    // Still reads: nothing is deleted and ErrStateChanged is returned.
    if (found->reads) return Errorf("%w: segment %d reads", ErrStateChanged, holder);
    // Filters and traces find their blocks through the subquery, so they go before the blocks;
    // places (holder = ?) go before the holder's own row.
    for (std::string_view sql : {"delete from block_filters where block in (select id from blocks where segment = ?)",
                                 "delete from block_traces where block in (select id from blocks where segment = ?)",
                                 "delete from blocks where segment = ?", "delete from segment_keys where segment = ?",
                                 "delete from segments where holder = ?", "delete from segments where id = ?"})
      if (auto r = w.ExecContext(ctx, sql, {holder}); !r) return r.error();
    return {};
  });
}

// Holds append_mu for the whole rebuild, so no append changes this head's sums in between.
Error DropHeadRow(State& s, const Context& ctx, std::int64_t id) {
  std::lock_guard lock(s.append_mu);
  bool emptied = false, late = false;
  std::string stream;
  Error err = s.file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
    // Reset here, so that only a run reaching the end of the callback leaves emptied set.
    emptied = false;
    std::int64_t stream_id = 0, first = 0, last = 0, count = 0, input = 0, size = 0;
    std::string body;
    const sqlite::Arg args[] = {id};
    auto row = sqlite::QueryRow(
        ctx, w, "select stream, late, first_at, last_at, count, input, size, body from heads where id = ?", args);
    Error e = row.Scan(stream_id, late, first, last, count, input, size, body);
    // The row is gone already: success with nothing to rebuild.
    if (Is(e, sqlite::ErrNoRows)) return {};
    if (e) return e;
    auto name = s.streams.NameIn(ctx, w, stream_id);
    if (!name) return name.error();
    stream = std::move(*name);
    auto parsed = ParseHeadRow(*s.coders.unpack, stream, body);
    // A row that parses and matches its index still reads and is refused.
    if (parsed && HeadIndexMatches(*parsed, count, size, body.size(), first, last))
      return Errorf("%w: head row %d reads", ErrStateChanged, id);
    if (auto r = w.ExecContext(ctx, "delete from heads where id = ?", args); !r) return r.error();
    // The head's sums are rebuilt from the rows left for the same stream and lateness. For
    // example, rows of 1, 2 and 1 records, with the first dropped, give count 3, and since becomes
    // the oldest written_at left.
    std::int64_t rows = 0, sum_count = 0, sum_input = 0;
    std::optional<std::int64_t> since;
    auto sums = sqlite::QueryRow(ctx, w,
                                 "select count(*), coalesce(sum(count), 0), coalesce(sum(input), 0), min(written_at) "
                                 "from heads where stream = ? and late = ?",
                                 {stream_id, late});
    if (Error e = sums.Scan(rows, sum_count, sum_input, since)) return e;
    if (rows > 0) {
      if (auto r = w.ExecContext(ctx,
                                 "update head_state set count = ?, input = ?, since = ? where stream = ? and late = ?",
                                 {sum_count, sum_input, since.value_or(0), stream_id, late});
          !r)
        return r.error();
      return {};
    }
    // No rows are left, so the head_state row goes too, and emptied is set.
    if (auto r = w.ExecContext(ctx, "delete from head_state where stream = ? and late = ?", {stream_id, late}); !r)
      return r.error();
    emptied = true;
    return {};
  });
  if (err) return err;
  // After the commit, only an emptied head that is not late is forgotten by waiting.
  if (emptied && !late) s.waiting.Forget(stream);
  return {};
}

}  // namespace

// Returns err unchanged, noting it first when it is a DamageError, so a caller can note and return
// in one step.
const Error& State::Noted(const Error& err) {
  if (const DamageError* d = As<DamageError>(err)) NoteDamage(*d);
  return err;
}

}  // namespace detail

std::vector<Damage> Store::Damages() const { return state_->damaged.List(); }

// Enters the call, holds maintenance and reserves pass memory before any deletion; each failure
// returns before the next step.
Error Store::Drop(const Context& ctx, const Damage& d) {
  detail::State& s = *state_;
  internal::engine::Call call(*s.life);
  if (Error err = call.Enter(ctx)) return err;
  auto token = s.HoldMaintenance(ctx);
  if (!token) return token.error();
  auto mem = s.Reserve(call, ctx, detail::kPassMemory);
  if (!mem) return mem.error();
  Error err;
  // Exactly one of Segment and HeadRow must be positive; both, neither or a negative id is an
  // invalid request.
  if (d.Segment > 0 && d.HeadRow == 0) {
    err = detail::DropSegment(s, ctx, d.Segment);
  } else if (d.HeadRow > 0 && d.Segment == 0) {
    err = detail::DropHeadRow(s, ctx, d.HeadRow);
  } else {
    err = Errorf("%w: a damage names one segment or one head row, not %+v", ErrInvalidRequest, d);
  }
  if (err) return Errorf("records: drop: %w", err);
  // Forgets by the ids in d, not the resolved holder, so dropping by a place leaves the holder's
  // damage listed.
  s.damaged.Forget(d.Segment, d.HeadRow);
  return {};
}

}  // namespace quernhold::records
