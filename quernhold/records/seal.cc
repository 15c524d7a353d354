// Sealing: ready heads are read a chunk at a time, their records decoded
// and encoded as one column segment outside every lock, and the segment
// published in one write transaction that also removes the sealed rows.
#include <bit>
#include <chrono>

#include "quernhold/internal/sqlite/row.h"
#include "quernhold/records/cursor.h"
#include "quernhold/records/maintain.h"

namespace quernhold::records::detail {

namespace sqlite = internal::sqlite;

namespace {

// A run of one head's rows that one segment seals.
struct HeadChunk {
  // ids, times and bodies are parallel, one entry per head row, in id order.
  std::vector<std::int64_t> ids;
  std::vector<std::pair<std::int64_t, std::int64_t>> times;  // first_at, last_at
  std::vector<std::string> bodies;
  // since is the written_at value of the chunk's first row.
  std::int64_t count = 0, input = 0, since = 0;
  // Set when the next row would not fit, or when the totals reach a limit exactly.
  bool full = false;
};

// Lists heads over the record or weight limit, or whose oldest row was written at or before
// seal_before, oldest first.
Result<std::vector<HeadKey>> ReadyHeads(State& s, const Context& ctx, std::int64_t seal_before) {
  std::vector<HeadKey> out;
  Error err = s.file().ViewPrepared(ctx, [&](sqlite::Reader& r) -> Error {
    // Clearing first means out holds only one run's rows if the callback runs again.
    out.clear();
    auto rows = r.QueryContext(ctx,
                               "select stream, late from head_state where count >= ? or input >= ? or since <= ? "
                               "order by since",
                               {kMaxSegmentRecords, kMaxBatchWeight, seal_before});
    if (!rows) return rows.error();
    return sqlite::EachRow(*rows, "ready heads", [&](sqlite::Rows& row) -> Error {
      HeadKey k;
      if (Error e = row.Scan(k.stream, k.late)) return e;
      out.push_back(k);
      return {};
    });
  });
  if (err) return Fail(Errorf("records: find ready heads: %w", err));
  return out;
}

// Reads a head's rows in id order and skips rows that s.damaged reports. It stops before the first
// row that would push count or input past its limit. Example: if the limit were 100 and rows held
// 60 and 50 records, the chunk would keep 60 and be full.
Result<HeadChunk> ReadChunk(State& s, const Context& ctx, const HeadKey& head, const std::string& name) {
  HeadChunk c;
  Error err = s.file().ViewPrepared(ctx, [&](sqlite::Reader& r) -> Error {
    // Starts from empty so that a rerun does not add rows twice.
    c = HeadChunk{};
    auto rows = r.QueryContext(ctx,
                               "select id, first_at, last_at, count, input, written_at, body from heads "
                               "where stream = ? and late = ? order by id limit cast(? as integer)",
                               {head.stream, head.late, kMaxSegmentRecords + 1});
    if (!rows) return rows.error();
    Error scanned;
    while (rows->Next()) {
      std::int64_t id = 0, first = 0, last = 0, count = 0, input = 0, written = 0;
      sqlite::RawBytes body;
      if ((scanned = rows->Scan(id, first, last, count, input, written, body))) break;
      if (s.damaged.HeadRow(id)) continue;
      if (c.count + count > kMaxSegmentRecords || c.input + input > kMaxBatchWeight) {
        c.full = true;
        break;
      }
      if (c.ids.empty()) c.since = written;
      c.ids.push_back(id);
      c.times.emplace_back(first, last);
      c.bodies.emplace_back(body.data);
      c.count += count;
      c.input += input;
    }
    // A scan error takes precedence over the cursor's error. Close is joined either way.
    if (!scanned) scanned = rows->Err();
    return Join({scanned, rows->Close()});
  });
  if (err) return Fail(Errorf("records: read head of %s: %w", name, err));
  // Totals that land exactly on a limit also make the chunk full, as no further row could join it.
  if (c.count == kMaxSegmentRecords || c.input == kMaxBatchWeight) c.full = true;
  return c;
}

}  // namespace

// Example: first 100 and last 1100 give a difference of 1000, whose bit width is 10. The cap of 63
// keeps 1 << span inside 64 bits. Unsigned subtraction keeps wide ranges from overflowing.
std::int64_t SpanOf(std::int64_t first, std::int64_t last) noexcept {
  if (first >= last) return 0;
  const std::uint64_t d = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
  return std::min<std::int64_t>(std::bit_width(d), 63);
}

// ORs the span bits of all blocks into the shared mask in a single atomic step.
void NoteSpans(std::atomic<std::uint64_t>& mask, std::span<const EncodedBlock> blocks) {
  std::uint64_t bits = 0;
  for (const EncodedBlock& b : blocks) bits |= std::uint64_t{1} << SpanOf(b.first, b.last);
  mask.fetch_or(bits, std::memory_order_acq_rel);
}

// The recursive query steps from each span to the least larger span, so it yields each distinct
// span once, in ascending order.
Error LoadSpans(const Context& ctx, sqlite::File& file, std::atomic<std::uint64_t>& mask) {
  std::uint64_t bits = 0;
  Error err = file.View(ctx, [&](sqlite::Tx& tx) -> Error {
    auto rows = tx.QueryContext(ctx,
                                "with recursive spans (span) as (select min(span) from blocks union all "
                                "select (select min(span) from blocks where span > spans.span) from spans "
                                "where spans.span is not null) select span from spans where span is not null");
    if (!rows) return rows.error();
    return sqlite::EachRow(*rows, "block spans", [&](sqlite::Rows& r) -> Error {
      std::int64_t span = 0;
      if (Error e = r.Scan(span)) return e;
      // Only spans 0 to 63 can be bits of the mask.
      if (span < 0 || span >= 64) return Corrupt("block span");
      bits |= std::uint64_t{1} << span;
      return {};
    });
  });
  if (err) return Errorf("records: load block spans: %w", err);
  mask.fetch_or(bits, std::memory_order_acq_rel);
  return {};
}

// Gives 1 when blocks has no sequence row. It must run in the same write transaction as
// InsertBlocks so the id range stays unclaimed.
Result<std::int64_t> NextBlockID(const Context& ctx, sqlite::Writer& w) {
  std::int64_t id = 0;
  auto row = sqlite::QueryRow(ctx, w, "select coalesce(max(seq), 0) + 1 from sqlite_sequence where name = 'blocks'");
  if (Error err = row.Scan(id)) return Fail(err);
  return id;
}

// Blocks get consecutive ids starting at owner.first_block. Each block may add one trace filter
// row and one row per key filter. The first failure returns, and rolling back is left to the
// transaction.
Error InsertBlocks(const Context& ctx, sqlite::Writer& w, const BlockOwner& owner,
                   std::span<const EncodedBlock> blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const EncodedBlock& b = blocks[i];
    const std::int64_t id = owner.first_block + static_cast<std::int64_t>(i);
    const sqlite::Arg args[] = {id,      owner.segment, owner.stream, b.first,
                                b.last,  SpanOf(b.first, b.last), b.levels, b.count,
                                static_cast<std::int64_t>(b.body.size()), sqlite::Blob{b.body}};
    if (auto r = w.ExecContext(ctx,
                               "insert into blocks (id, segment, stream, first_at, last_at, span, levels, count, "
                               "size, body) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               args);
        !r)
      return r.error();
    if (!b.traces.empty())
      if (auto r = w.ExecContext(ctx, "insert into block_traces (block, bloom) values (?, ?)",
                                 {id, sqlite::Blob{b.traces}});
          !r)
        return r.error();
    for (const BlockFilter& f : b.filters)
      if (auto r = w.ExecContext(ctx, "insert into block_filters (block, key, bloom) values (?, ?, ?)",
                                 {id, f.key, sqlite::Blob{f.bloom}});
          !r)
        return r.error();
  }
  return {};
}

// One row per key, in the order KeysOf sorted them.
Error InsertKeys(const Context& ctx, sqlite::Writer& w, std::int64_t segment, std::span<const SegmentKey> keys) {
  for (const SegmentKey& k : keys)
    if (auto r = w.ExecContext(ctx, "insert into segment_keys (segment, kind, key) values (?, ?, ?)",
                               {segment, static_cast<std::int64_t>(k.kind), k.key});
        !r)
      return r.error();
  return {};
}

// Takes the sealed rows' totals off the head. When no rows remain, it deletes the head's state and
// returns true. Otherwise it moves since to the oldest remaining row's written_at and returns
// false.
Result<bool> State::SettleHead(const Context& ctx, sqlite::Writer& w, std::int64_t stream, bool late,
                               std::int64_t count, std::int64_t input) {
  if (auto r = w.ExecContext(ctx, "update head_state set count = count - ?, input = input - ? where stream = ? and late = ?",
                             {count, input, stream, late});
      !r)
    return Fail(r.error());
  std::int64_t since = 0;
  auto row = sqlite::QueryRow(ctx, w, "select written_at from heads where stream = ? and late = ? order by id limit 1",
                              {stream, late});
  Error err = row.Scan(since);
  if (Is(err, sqlite::ErrNoRows)) {
    if (auto r = w.ExecContext(ctx, "delete from head_state where stream = ? and late = ?", {stream, late}); !r)
      return Fail(r.error());
    return true;
  }
  if (err) return Fail(err);
  if (auto r = w.ExecContext(ctx, "update head_state set since = ? where stream = ? and late = ?", {since, stream, late});
      !r)
    return Fail(r.error());
  return false;
}

namespace {

// Publishes one sealed segment of a head, removing the chunk's rows.
Error Publish(State& s, const Context& ctx, const HeadKey& head, const std::string& name, const HeadChunk& chunk,
              const EncodedSegment& seg) {
  // The spans go into the mask before the lock and the transaction.
  NoteSpans(s.spans, seg.blocks);
  // append_mu is held across the whole write transaction.
  std::lock_guard lock(s.append_mu);
  bool emptied = false;
  Error err = s.file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
    auto first_block = NextBlockID(ctx, w);
    if (!first_block) return first_block.error();
    const std::int64_t last_block = *first_block + static_cast<std::int64_t>(seg.blocks.size()) - 1;
    std::int64_t segment = 0;
    // seg.count fills both count and held, and start is 0.
    const sqlite::Arg args[] = {head.stream, seg.first,    seg.last,   seg.count, seg.count,
                                seg.input,   *first_block, last_block, sqlite::Blob{seg.schema}};
    auto row = sqlite::QueryRow(ctx, w,
                                "insert into segments (stream, first_at, last_at, count, start, held, input, "
                                "first_block, last_block, body) values (?, ?, ?, ?, 0, ?, ?, ?, ?, ?) returning id",
                                args);
    if (Error e = row.Scan(segment)) return e;
    if (Error e = InsertBlocks(ctx, w, {segment, head.stream, *first_block}, seg.blocks)) return e;
    if (Error e = InsertKeys(ctx, w, segment, seg.keys)) return e;
    // Only the chunk's own rows are deleted. Damaged rows it skipped stay in heads.
    for (std::int64_t id : chunk.ids)
      if (auto r = w.ExecContext(ctx, "delete from heads where id = ?", {id}); !r) return r.error();
    auto empty = s.SettleHead(ctx, w, head.stream, head.late, chunk.count, chunk.input);
    if (!empty) return empty.error();
    emptied = *empty;
    return {};
  });
  if (err) return Errorf("records: publish a segment of %s: %w", name, err);
  // Only a non-late head that is now empty is dropped from waiting.
  if (emptied && !head.late) s.waiting.Forget(name);
  return {};
}

}  // namespace

// For each ready head, seals chunks until none is left, or until the chunk is not full and its
// oldest row is newer than seal_before.
Error MaintenancePass::SealReady(const Context& ctx) {
  auto heads = ReadyHeads(store, ctx, seal_before());
  if (!heads) return heads.error();
  for (const HeadKey& head : *heads) {
    auto found = store.StreamName(ctx, head.stream);
    if (!found) return found.error();
    const std::string& name = *found;
    while (true) {
      auto chunk = ReadChunk(store, ctx, head, name);
      if (!chunk) return chunk.error();
      if (chunk->ids.empty()) break;
      if (!chunk->full && chunk->since > seal_before()) break;
      // Sealing: 24 MiB of the budget while the chunk decodes and encodes.
      auto mem = store.Reserve(call, ctx, kPassMemory);
      if (!mem) return mem.error();
      // Every row's records straight into one list; each row keeps its
      // decoded bytes and its fields, with room for as many fields a record
      // as the rows before had.
      const std::size_t rows = chunk->bodies.size();
      std::vector<std::unique_ptr<char[]>> bytes(rows);
      std::vector<std::vector<Field>> fields(rows);
      std::vector<Record> records;
      records.reserve(static_cast<std::size_t>(chunk->count));
      std::size_t fields_seen = 0;
      Error damaged;
      for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t before = records.size();
        // The hint is the average number of fields per record so far, rounded up. Example: 7
        // fields over 3 records gives (7 + 3 - 1) / 3 = 3.
        const std::size_t hint = before == 0 ? 0 : (fields_seen + before - 1) / before;
        if (Error e = DecodeHeadRow(*store.coders.unpack, name, chunk->bodies[i], bytes[i], fields[i], records, hint)) {
          damaged = DamageOf(e, name, 0, chunk->ids[i], TimeOf(chunk->times[i].first), TimeOf(chunk->times[i].second));
          break;
        }
        fields_seen += fields[i].size();
      }
      // A DamageError is noted and counted, and the chunk is then read again. Any other error ends
      // the pass.
      if (damaged) {
        const DamageError* d = As<DamageError>(damaged);
        if (!d) return damaged;
        store.NoteDamage(*d);
        ++counts.Damages;
        continue;
      }
      Encoder enc(*store.coders.blobs);
      const EncodedSegment seg = EncodeSegment(enc, name, records);
      if (Error err = Publish(store, ctx, head, name, *chunk, seg)) return err;
      ++counts.SealedSegments;
      counts.SealedRecords += seg.count;
      sealed.insert(head.stream);
      Counters::Add(store.counters.sealed, 1);
    }
  }
  return {};
}

// Resets counts. It then runs Expire, SealReady and MergeSmall in that order under the maintenance
// token, stopping at the first error.
Error Maintain(State& s, internal::engine::Call& call, const Context& ctx, Maintained& counts) {
  counts = {};
  if (Error err = call.Enter(ctx)) return err;
  auto token = s.HoldMaintenance(ctx);
  if (!token) return token.error();
  MaintenancePass pass{s, call, s.life->runtime().Now(), counts, {}};
  if (Error err = pass.Expire(ctx)) return err;
  if (Error err = pass.SealReady(ctx)) return err;
  return pass.MergeSmall(ctx);
}

// Log attributes are built only when debug logging is on. The counts are logged even when the pass
// failed.
Error MaintainInBackground(const Context& ctx, State& s) {
  const auto started = std::chrono::steady_clock::now();
  Maintained c;
  internal::engine::Call call(*s.life);
  Error err = Maintain(s, call, ctx, c);
  if (s.log().Enabled(LogLevel::Debug))
    s.log().Debug("maintenance finished", LogAttr("duration", std::chrono::steady_clock::now() - started),
                  LogAttr("sealed_segments", c.SealedSegments), LogAttr("sealed_records", c.SealedRecords),
                  LogAttr("expired_segments", c.ExpiredSegments), LogAttr("expired_heads", c.ExpiredHeads),
                  LogAttr("merged_segments", c.MergedSegments), LogAttr("merged_records", c.MergedRecords),
                  LogAttr("damaged", c.Damages), LogAttr("failed", static_cast<bool>(err)));
  return err;
}

}  // namespace quernhold::records::detail

namespace quernhold::records {

// Each call gets a fresh Call over the store's life.
Error Store::Maintain(const Context& ctx, Maintained& counts) {
  internal::engine::Call call(*state_->life);
  return detail::Maintain(*state_, call, ctx, counts);
}

}  // namespace quernhold::records
