// Follow: the sealed records in the order their segments were sealed, a
// batch at a time from a cursor that names a segment's place and a row in
// it. Places outlive merges (they name the segment holding their records),
// so a cursor stays valid while its records move. Holder rows and block
// bodies come through a cache that repeated follows share. A batch ends
// before a record whose copy would pass what the Follow reserved.
#include <algorithm>
#include <chrono>

#include "quernhold/internal/sqlite/row.h"
#include "quernhold/records/read.h"
#include "quernhold/records/schema.h"

namespace quernhold::records {

// With the plus flag each number is named, so the cursor {5, 3} prints as "{Segment:5 Row:3}";
// without it, as "{5 3}".
void FormatValue(std::string& out, const Cursor& c, const FmtSpec& spec) {
  out += spec.plus ? Sprintf("{Segment:%d Row:%d}", c.Segment, c.Row) : Sprintf("{%d %d}", c.Segment, c.Row);
}

namespace detail {

// Looks in the recent generation first, then in the older one. A hit in the older generation is
// copied into the recent one, so it survives the next rotation. Both counters are atomics, bumped
// while the lock is held.
FollowCache::Body FollowCache::Get(const Key& k) {
  std::lock_guard lock(mu_);
  if (recent_) {
    if (auto it = recent_->find(k); it != recent_->end()) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return it->second;
    }
  }
  auto it = older_.find(k);
  if (it == older_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  Body b = it->second;
  if (b->size() <= kGeneration) Keep(k, b);
  return b;
}

// A body larger than one generation is refused before the lock is taken, so it is never kept and
// each later Get of its key misses.
void FollowCache::Put(const Key& k, Body b) {
  if (b->size() > kGeneration) return;
  std::lock_guard lock(mu_);
  Keep(k, b);
}

// When there is no recent map yet, or it cannot take n more bytes, the recent map becomes the
// older one and the previous older map is dropped. A fresh empty map then starts, so at most two
// generations are held at once.
void FollowCache::Room(std::size_t n) {
  if (recent_ && recent_bytes_ + n <= kGeneration) return;
  older_ = recent_ ? std::move(*recent_) : Map();
  recent_.emplace();
  recent_bytes_ = 0;
}

// The byte count grows only when the key is new to the recent map. A key already there keeps its
// entry and its count.
void FollowCache::Keep(const Key& k, const Body& b) {
  Room(b->size());
  if (recent_->emplace(k, b).second) recent_bytes_ += b->size();
}

namespace {

namespace sqlite = internal::sqlite;
using namespace std::chrono_literals;

// The deadline put on the snapshot read's context. Decoding afterwards runs under the caller's
// context.
constexpr Duration kSnapshotTime = 5s;
// Added to every Follow's memory reservation, beside the per-record share and the byte budget.
constexpr std::int64_t kFollowSlack = 6291456;
// The most records a holder may hold, checked in CheckBlockCoverage.
constexpr std::int64_t kMaxHeld = 16384;

// A segment that holds records: its own and its places'.
struct HeldSegment {
  // first and last come from first_at and last_at (0 when null) and are used as times. Blocks
  // first_block to last_block must together hold held records.
  std::int64_t id = 0, stream = 0, first = 0, last = 0, first_block = 0, last_block = 0, held = 0;
  FollowCache::Body row;                    // the schema body
  std::vector<ListedBlock> listed;          // its blocks, in id order
  std::vector<FollowCache::Body> bodies;    // parallel to listed, as loaded
  std::optional<Schema> schema;             // parsed once
};

// One listed place and the loaded blocks that hold its unread records.
struct FollowedPlace {
  // holder_id is the segment's own id when it has no holder. start is where this place's records
  // begin among the holder's records.
  std::int64_t id = 0, stream = 0, count = 0, holder_id = 0, start = 0;
  HeldSegment* holder = nullptr;
  // skip is the number of rows already read, taken from the cursor's row when this is the cursor's
  // segment.
  std::int64_t skip = 0;
  std::int64_t fetched_from = 0;  // where the first loaded block begins among the holder's records
  std::vector<std::size_t> blocks;  // indexes into the holder's listed blocks
};

// One Follow's snapshot read.
struct FollowRead {
  // planned counts the records in the blocks chosen so far. held_bytes counts the holder rows and
  // block bodies this Follow keeps. blocks and bytes count only what came from the database.
  // sequence is read only when no place is listed.
  State& s;
  sqlite::Reader& r;
  const Context& ctx;
  Cursor from;
  std::int64_t limit;
  std::int64_t budget_bytes;
  std::map<std::int64_t, HeldSegment> held;
  std::vector<FollowedPlace> places;
  std::int64_t planned = 0, held_bytes = 0, blocks = 0, bytes = 0, sequence = 0;

  // A body through the cache, or read with its statement (then counted in
  // bytes, and in blocks when block is set).
  Result<FollowCache::Body> Fetch(const FollowCache::Key& key, std::string_view sql, std::int64_t id,
                                  bool block = false) {
    // A cache hit returns at once and is not counted in bytes or blocks.
    if (auto b = s.cache.Get(key)) return b;
    std::string body;
    const sqlite::Arg args[] = {id};
    auto row = sqlite::QueryRow(ctx, r, sql, args);
    if (Error e = row.Scan(body)) return Fail(e);
    bytes += static_cast<std::int64_t>(body.size());
    if (block) ++blocks;
    // The body is shared and const, so the cache and every held segment can hold the same string.
    auto b = std::make_shared<const std::string>(std::move(body));
    s.cache.Put(key, b);
    return b;
  }

  // The place's holder, read once per Follow; null when the byte budget
  // refuses it.
  Result<HeldSegment*> HolderOf(const FollowedPlace& p) {
    // Places merged into one holder share the single HeldSegment read for the first of them.
    if (auto it = held.find(p.holder_id); it != held.end()) return &it->second;
    HeldSegment h;
    h.id = p.holder_id;
    std::optional<std::int64_t> first, last;
    const sqlite::Arg args[] = {p.holder_id};
    auto row = sqlite::QueryRow(ctx, r,
                                "select stream, first_at, last_at, first_block, last_block, held from segments "
                                "where id = ? and holder is null",
                                args);
    Error e = row.Scan(h.stream, first, last, h.first_block, h.last_block, h.held);
    // A missing row, whether the holder was deleted or is itself held, is damage. It is reported
    // under the place's id and stream.
    if (Is(e, sqlite::ErrNoRows)) {
      auto name = s.streams.NameIn(ctx, r, p.stream);
      return Fail(DamageOf(Corrupt(Sprintf("place %d names segment %d, which is gone", p.id, p.holder_id)),
                           name ? *name : std::string(), p.id, 0, Time(), Time()));
    }
    if (e) return Fail(e);
    if (auto name = s.streams.NameIn(ctx, r, h.stream); !name) return Fail(name.error());
    h.first = first.value_or(0);
    h.last = last.value_or(0);
    auto body = Fetch({h.id, h.first_block}, "select body from segments where id = ?", h.id);
    if (!body) return Fail(body.error());
    h.row = std::move(*body);
    const auto size = static_cast<std::int64_t>(h.row->size());
    // The check comes after the row is read. The first holder is admitted whatever its size while
    // places is empty, so a Follow can always make progress.
    if (!places.empty() && held_bytes + size > budget_bytes) return nullptr;
    held_bytes += size;
    auto rows = r.QueryContext(ctx, "select id, count from blocks where id between ? and ? order by id",
                               {h.first_block, h.last_block});
    if (!rows) return Fail(rows.error());
    if (Error e = sqlite::EachRow(*rows, "followed blocks", [&](sqlite::Rows& b) -> Error {
          ListedBlock lb;
          if (Error e = b.Scan(lb.id, lb.count)) return e;
          h.listed.push_back(lb);
          return {};
        }))
      return Fail(e);
    if (Error e = CheckBlockCoverage(h.first_block, h.last_block, h.held, h.listed))
      return Fail(DamageOf(e, s.streams.Name(h.stream), h.id, 0, TimeOf(h.first), TimeOf(h.last)));
    // bodies stays parallel to listed, and each entry stays null until PlaceBlocks loads it.
    h.bodies.resize(h.listed.size());
    // The pointer stays valid as later holders are added, because std::map does not move its
    // nodes.
    return &held.emplace(h.id, std::move(h)).first->second;
  }

  // Loads the holder's blocks that hold the place's unread records.
  Error PlaceBlocks(FollowedPlace& p) {
    HeldSegment& h = *p.holder;
    std::int64_t d = 0;  // the block's first record among the holder's records
    // d walks each block's first record. For counts 5,5,5,5 and a place with start 10, count 5,
    // skip 2: blocks 0 and 1 end at or before 12 and set fetched_from to 10. Block 2 is chosen
    // with planned += min(15,15) - max(12,10) = 3. Block 3 starts at 15 and stops the walk.
    for (std::size_t i = 0; i < h.listed.size(); d += h.listed[i].count, ++i) {
      const std::int64_t end = d + h.listed[i].count;
      if (end <= p.start + p.skip) {
        p.fetched_from = end;
        continue;
      }
      if (d >= p.start + p.count) break;
      // Stops at the limit or the byte budget, but a block is always chosen while nothing is
      // planned.
      if (planned >= limit || (planned > 0 && held_bytes >= budget_bytes)) break;
      // A body already loaded for another place of the same holder is neither fetched nor counted
      // again.
      if (!h.bodies[i]) {
        auto body = Fetch({0, h.listed[i].id}, "select body from blocks where id = ?", h.listed[i].id, true);
        if (!body) return body.error();
        h.bodies[i] = std::move(*body);
        held_bytes += static_cast<std::int64_t>(h.bodies[i]->size());
      }
      planned += std::min(end, p.start + p.count) - std::max(p.start + p.skip, d);
      p.blocks.push_back(i);
    }
    return {};
  }

  // Lists up to limit segments from the cursor's id in id order; the id is at least 1, since a
  // cursor of 0 means the start. Places with no unread rows are kept without a holder. The first
  // holder the budget refuses ends the list, and later places are not kept.
  Error Read() {
    auto rows = r.QueryContext(ctx,
                               "select id, stream, count, coalesce(holder, id), start from segments "
                               "where id >= ? order by id limit cast(? as integer)",
                               {std::max<std::int64_t>(from.Segment, 1), limit});
    if (!rows) return rows.error();
    std::vector<FollowedPlace> listed;
    if (Error e = sqlite::EachRow(*rows, "followed places", [&](sqlite::Rows& row) -> Error {
          FollowedPlace p;
          if (Error e = row.Scan(p.id, p.stream, p.count, p.holder_id, p.start)) return e;
          listed.push_back(std::move(p));
          return {};
        }))
      return e;
    for (FollowedPlace& p : listed) {
      // The cursor's row applies only to its own segment. If that segment is gone, the first
      // listed place starts at row 0.
      if (p.id == from.Segment) p.skip = from.Row;
      if (p.skip < p.count) {
        if (planned >= limit) break;
        auto holder = HolderOf(p);
        if (!holder) return holder.error();
        if (!*holder) break;
        p.holder = *holder;
        if (Error e = PlaceBlocks(p)) return e;
      }
      places.push_back(std::move(p));
    }
    // With nothing listed, the autoincrement sequence tells ids that were given and are gone from
    // ids never given.
    if (places.empty()) {
      auto row = sqlite::QueryRow(ctx, r, "select coalesce(max(seq), 0) from sqlite_sequence where name = 'segments'");
      if (Error e = row.Scan(sequence)) return e;
    }
    return {};
  }
};

// Decodes the batch from the places read. Its records are copies, taken
// while they fit in room beside the bodies read: one block is decoded at a
// time and let go once its rows are copied.
struct Batch {
  State& s;
  FollowRead& read;
  Decoder& dec;
  // room is the reservation minus the bytes of bodies the read kept, and it bounds the bytes of
  // copies.
  std::int64_t room;
  Followed out;
  std::shared_ptr<std::vector<RecordCopies>> storage = std::make_shared<std::vector<RecordCopies>>();
  std::int64_t held = 0;  // the bytes of the copies
  bool full = false;      // a record did not fit: the batch ends before it

  // Rows [lo, hi) of one loaded block, as many as fit.
  Error BlockRows(HeldSegment& h, std::size_t i, std::int64_t lo, std::int64_t hi) {
    const ListedBlock& lb = h.listed[i];
    Error err = [&]() -> Error {
      auto block = OpenBlock(dec, *h.schema, *h.bodies[i]);
      if (!block) return block.error();
      if (block->count() != lb.count)
        return Corrupt(Sprintf("the block holds %d rows where the index says %d", block->count(), lb.count));
      auto set = block->Records([&](std::size_t row) {
        return static_cast<std::int64_t>(row) >= lo && static_cast<std::int64_t>(row) < hi;
      });
      if (!set) return set.error();
      const std::span<const Record> rows = set->records();
      std::size_t n = 0;
      for (; n < rows.size(); ++n) {
        const std::int64_t bytes = CopyBytes(rows[n]);
        // The batch's first record is taken even when it alone passes room, so a batch with places
        // is never empty because of size.
        if (held + bytes > room && !(out.Records.empty() && n == 0)) {
          full = true;
          break;
        }
        held += bytes;
      }
      if (n == 0) return {};
      const std::size_t at = out.Records.size();
      out.Records.resize(at + n);
      // Copies go into a RecordCopies owned by the shared storage, which becomes Followed.Storage,
      // so the records outlive the decoded block.
      CopyRecords(rows.first(n), storage->emplace_back(), std::span(out.Records).subspan(at));
      return {};
    }();
    // The block id is joined after the cause. The error text then ends with a new line and "block
    // N".
    if (err) return Join({err, Error::New(Sprintf("block %d", lb.id))});
    return {};
  }

  // Decodes one place's unread records into the batch; the cursor after them.
  Result<Cursor> Place(FollowedPlace& p) {
    // A place already read through moves the cursor to the next id.
    if (p.skip >= p.count) return Cursor{p.id + 1, 0};
    HeldSegment& h = *p.holder;
    // The schema is parsed once per holder and must name the holder's stream.
    if (!h.schema) {
      auto schema = ParseSchema(dec, *h.row);
      if (!schema) return Fail(schema.error());
      if (schema->stream() != s.streams.Name(h.stream)) return Fail(Corrupt("segment row names another stream"));
      h.schema = std::move(*schema);
    }
    // first is the holder-relative index of the next unread record, and from is where block i
    // begins. In the example above, first=12 and from=10, so block 2 gives lo=2 and hi=5, which
    // are rows 12 to 14.
    std::int64_t first = p.start + p.skip;
    const std::int64_t end = p.start + p.count;
    std::int64_t from = p.fetched_from;
    const auto limit = static_cast<std::size_t>(read.limit);
    for (std::size_t i : p.blocks) {
      if (first >= end || out.Records.size() >= limit || full) break;
      const std::int64_t count = h.listed[i].count;
      const std::int64_t lo = first - from;
      const std::int64_t hi =
          std::min(lo + static_cast<std::int64_t>(limit - out.Records.size()), std::min(count, end - from));
      const std::size_t before = out.Records.size();
      if (lo < hi)
        if (Error e = BlockRows(h, i, lo, hi)) return Fail(e);
      // Advances only by the rows actually copied, which are fewer when the batch filled.
      first += static_cast<std::int64_t>(out.Records.size() - before);
      from += count;
    }
    // The cursor's row is relative to the place, not to the holder.
    if (first < end) return Cursor{p.id, first - p.start};
    return Cursor{p.id + 1, 0};
  }

  // Skipped counts the ids passed over. For a cursor at 5 with segments 1 to 6 expired, the first
  // place is 7 and 2 are skipped. For a cursor at 12 with sequence 14 and no places, 14 - 12 + 1 =
  // 3 are skipped and Next becomes 15.
  Error Build(const Context& ctx) {
    const Cursor c = read.from;
    out.Next = c;
    if (c.Segment == 0) {
      out.Skipped = 0;
    } else if (!read.places.empty()) {
      out.Skipped = std::max<std::int64_t>(read.places.front().id - c.Segment, 0);
    } else {
      out.Skipped = std::max<std::int64_t>(read.sequence - c.Segment + 1, 0);
    }
    if (read.places.empty()) {
      // A cursor past every id ever given stays as it is, waiting for that id.
      if (c.Segment <= read.sequence) out.Next = Cursor{read.sequence + 1, 0};
      return {};
    }
    for (FollowedPlace& p : read.places) {
      if (ctx.Done()) return ctx.Err();
      auto next = Place(p);
      if (!next) {
        HeldSegment& h = *p.holder;
        return Errorf("records: follow: %w", DamageOf(next.error(), s.streams.Name(h.stream), h.id, 0,
                                                      TimeOf(h.first), TimeOf(h.last)));
      }
      out.Next = *next;
      // Moves on to the next place only when this one was read through, the limit is not reached
      // and room remains.
      if (out.Records.size() >= static_cast<std::size_t>(read.limit) || next->Segment == p.id || full) break;
    }
    return {};
  }
};

}  // namespace

// The blocks must run without gaps from first_block to last_block, each hold 1 to kMaxBlockRecords
// records, and together hold exactly held. For held 20, counts 5,5,5,4 leave 1 and fail as a
// record count.
Error CheckBlockCoverage(std::int64_t first_block, std::int64_t last_block, std::int64_t held,
                         std::span<const ListedBlock> blocks) {
  if (first_block <= 0 || last_block < first_block || held < 1 || held > kMaxHeld ||
      static_cast<std::int64_t>(blocks.size()) != last_block - first_block + 1)
    return Corrupt("segment block coverage");
  std::int64_t left = held;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const ListedBlock& b = blocks[i];
    if (b.id != first_block + static_cast<std::int64_t>(i) || b.count < 1 || b.count > kMaxBlockRecords ||
        b.count > left)
      return Corrupt("segment block coverage");
    left -= b.count;
  }
  if (left != 0) return Corrupt("segment record count");
  return {};
}

}  // namespace detail

// Admission, cursor and limit checks come before the memory reservation. For limit 1000 and a 1
// MiB budget, it reserves 1000*1024 + 1048576 + kFollowSlack bytes.
Result<Followed> Store::Follow(const Context& ctx, Cursor cursor, std::int64_t limit) {
  detail::State& s = *state_;
  internal::engine::Call call(*s.life);
  auto slot = s.AdmitTo(call, ctx, s.reads);
  if (!slot) return Fail(slot.error());
  if (cursor.Segment < 0 || cursor.Row < 0) return Fail(Errorf("%w: cursor %+v", ErrInvalidRequest, cursor));
  auto checked = detail::CheckLimit(limit);
  if (!checked) return Fail(checked.error());
  limit = *checked;
  const std::int64_t reservation = limit * 1024 + s.opts.Budget.Bytes + detail::kFollowSlack;
  auto mem = s.Reserve(call, ctx, reservation);
  if (!mem) return Fail(mem.error());

  auto [limited, cancel] = WithTimeout(ctx, detail::kSnapshotTime);
  // The read lives outside the view so its held segments and bodies remain for decoding once the
  // view has returned.
  std::optional<detail::FollowRead> read;
  Error err = s.file().ViewPrepared(limited, [&](internal::sqlite::Reader& r) -> Error {
    read.emplace(detail::FollowRead{s, r, limited, cursor, limit, s.opts.Budget.Bytes, {}, {}});
    return read->Read();
  });
  if (err) return Fail(s.Noted(Errorf("records: follow: %w", err)));
  detail::PooledScratch scratch(s);
  // The copies get whatever the bodies kept by the read left of the reservation.
  detail::Batch batch{s, *read, scratch.get().dec, reservation - read->held_bytes, {}};
  if (Error e = batch.Build(ctx)) return Fail(s.Noted(e));
  detail::Counters& c = s.counters;
  detail::Counters::Add(c.queries, 1);
  detail::Counters::Add(c.read_blocks, static_cast<std::uint64_t>(read->blocks));
  detail::Counters::Add(c.read_bytes, static_cast<std::uint64_t>(read->bytes));
  // Storage moves with the batch, so the records it points into stay alive with the returned
  // Followed.
  batch.out.Storage = std::move(batch.storage);
  return std::move(batch.out);
}

}  // namespace quernhold::records
