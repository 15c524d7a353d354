// Retention and merging: segments and head rows past the retention expire,
// and small segments of the streams a pass sealed merge four at a time into
// the lowest of their ids, the other three staying as places that name it.
#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>
#include <map>
#include <unordered_map>

#include "quernhold/internal/sqlite/row.h"
#include "quernhold/records/maintain.h"

namespace quernhold::records::detail {

namespace sqlite = internal::sqlite;

namespace {

// Segments expired per write transaction; a full batch of 64 makes Expire run another.
constexpr std::int64_t kExpireSegments = 64;
// Expired head rows deleted by one write transaction: a stalled store's
// backlog (a million rows and more) would otherwise hold the single writer
// for many seconds while appends wait and the record queue overflows.
constexpr std::int64_t kExpireHeadRows = 1024;
// Candidates compares strictly: a segment may merge only with held below 4096 and input below
// 1048576.
constexpr std::int64_t kMergeHeld = 4096;
constexpr std::int64_t kMergeInput = 1048576;

// Deletes the blocks of ids first to last with their filters.
Error DeleteBlocks(const Context& ctx, sqlite::Writer& w, std::int64_t first, std::int64_t last) {
  // The three deletes share one inclusive id range, so a segment's filters, traces and blocks go
  // together in one transaction.
  for (std::string_view sql : {"delete from block_filters where block between ? and ?",
                               "delete from block_traces where block between ? and ?",
                               "delete from blocks where id between ? and ?"})
    if (auto r = w.ExecContext(ctx, sql, {first, last}); !r) return r.error();
  return {};
}

struct ExpiredSegment {
  std::int64_t id = 0, first_block = 0, last_block = 0;
};

// Deletes up to 64 unheld segments whose last record is before the cutoff, lowest ids first, and
// returns how many went.
Result<std::int64_t> ExpireSegments(State& s, const Context& ctx, std::int64_t cutoff) {
  std::vector<ExpiredSegment> gone;
  Error err = s.file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
    // Cleared first, so if the callback runs more than once only the last run's rows remain.
    gone.clear();
    auto rows = w.QueryContext(ctx,
                               "select id, first_block, last_block from segments where last_at < ? and holder is null "
                               "order by id limit cast(? as integer)",
                               {cutoff, kExpireSegments});
    if (!rows) return rows.error();
    if (Error e = sqlite::EachRow(*rows, "expired segments", [&](sqlite::Rows& r) -> Error {
          ExpiredSegment g;
          if (Error e = r.Scan(g.id, g.first_block, g.last_block)) return e;
          gone.push_back(g);
          return {};
        }))
      return e;
    for (const ExpiredSegment& g : gone) {
      if (Error e = DeleteBlocks(ctx, w, g.first_block, g.last_block)) return e;
      // Rows whose holder is the expired segment are places that name it, so they are deleted
      // along with it.
      for (std::string_view sql : {"delete from segment_keys where segment = ?", "delete from segments where holder = ?",
                                   "delete from segments where id = ?"})
        if (auto r = w.ExecContext(ctx, sql, {g.id}); !r) return r.error();
    }
    return {};
  });
  if (err) return Fail(Errorf("records: expire segments: %w", err));
  // Damage entries are forgotten only after the transaction has succeeded. The segment id goes
  // first here; ExpireHeads passes a head row id second.
  for (const ExpiredSegment& g : gone) s.damaged.Forget(g.id, 0);
  return static_cast<std::int64_t>(gone.size());
}

// Deletes up to 1024 head rows before the cutoff, in no set order, and settles each head once with
// the summed count and input of its deleted rows.
Result<std::int64_t> ExpireHeads(State& s, const Context& ctx, std::int64_t cutoff) {
  std::vector<std::int64_t> deleted;
  Error err = s.file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
    deleted.clear();
    struct Expired {
      std::vector<std::int64_t> ids;
      std::int64_t count = 0, input = 0;
    };
    // Keyed by stream and late, so rows of stream 7 on time with counts 2, 3 and 5 give one
    // SettleHead(7, false, 10, …).
    std::map<std::pair<std::int64_t, bool>, Expired> heads;
    auto rows = w.QueryContext(ctx, "select id, stream, late, count, input from heads where last_at < ? limit cast(? as integer)",
                               {cutoff, kExpireHeadRows});
    if (!rows) return rows.error();
    if (Error e = sqlite::EachRow(*rows, "expired head rows", [&](sqlite::Rows& r) -> Error {
          std::int64_t id = 0, stream = 0, count = 0, input = 0;
          bool late = false;
          if (Error e = r.Scan(id, stream, late, count, input)) return e;
          Expired& h = heads[{stream, late}];
          h.ids.push_back(id);
          h.count += count;
          h.input += input;
          return {};
        }))
      return e;
    for (const auto& [key, h] : heads) {
      for (std::int64_t id : h.ids)
        if (auto r = w.ExecContext(ctx, "delete from heads where id = ?", {id}); !r) return r.error();
      if (auto settled = s.SettleHead(ctx, w, key.first, key.second, h.count, h.input); !settled)
        return settled.error();
      deleted.insert(deleted.end(), h.ids.begin(), h.ids.end());
    }
    return {};
  });
  if (err) return Fail(Errorf("records: expire head rows: %w", err));
  for (std::int64_t id : deleted) s.damaged.Forget(0, id);
  return static_cast<std::int64_t>(deleted.size());
}

}  // namespace

// Each batch is checkpointed before the next. For example, 150 expired segments run as batches of
// 64, 64 and 22, and the short batch ends the segment loop. Head rows then run the same way, with
// a pause between full batches.
Error MaintenancePass::Expire(const Context& ctx) {
  while (true) {
    auto n = ExpireSegments(store, ctx, cutoff());
    if (!n) return n.error();
    counts.ExpiredSegments += *n;
    Counters::Add(store.counters.expired, static_cast<std::uint64_t>(*n));
    if (Error err = store.checkpoints->Run(ctx, store.file())) return err;
    if (*n < kExpireSegments) break;
  }
  while (true) {
    auto heads = ExpireHeads(store, ctx, cutoff());
    if (!heads) return heads.error();
    counts.ExpiredHeads += *heads;
    if (Error err = store.checkpoints->Run(ctx, store.file())) return err;
    if (*heads < kExpireHeadRows) return {};
    // The write slot does not queue its takers: without a pause the next
    // batch would take it again before the appends woken by this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// bit_width, plus one, halved. Held 1 has width 1 and class 1; held 3 has width 2 and class 1;
// held 4 has width 3 and class 2; held 15 has width 4 and class 2; held 16 has width 5 and class
// 3. Held 0 gives class 0.
std::int64_t SizeClass(std::int64_t held) {
  return (static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(held))) + 1) / 2;
}

// Up to four of one class's candidates, chained in time.
std::vector<Mergeable> InTimeOrder(std::vector<Mergeable> c) {
  // Ordered by first time, with ties broken by id, so the same candidates always give the same
  // chain.
  std::sort(c.begin(), c.end(), [](const Mergeable& a, const Mergeable& b) {
    return a.first != b.first ? a.first < b.first : a.id < b.id;
  });
  std::vector<Mergeable> out;
  for (const Mergeable& m : c) {
    // A candidate joins only when it starts at or after the last chosen one ends. For [0,10],
    // [5,12] and [10,20], the first and third are taken.
    if (out.empty() || m.first >= out.back().last) out.push_back(m);
    if (out.size() == 4) break;
  }
  return out;
}

// The members of one merge, or none: the lowest class that chains four.
std::vector<Mergeable> PickMerge(std::span<const Mergeable> candidates) {
  // The ordered map tries classes from the lowest up. A class that cannot chain four is passed
  // over for the next.
  std::map<std::int64_t, std::vector<Mergeable>> classes;
  for (const Mergeable& m : candidates) classes[SizeClass(m.held)].push_back(m);
  for (auto& [cls, list] : classes) {
    auto chained = InTimeOrder(std::move(list));
    if (chained.size() == 4) return chained;
  }
  return {};
}

namespace {

// A chosen segment with its segment body and its block bodies in block id order.
struct Member {
  Mergeable m;
  std::string row;
  std::vector<std::string> blocks;
};

// Queried again on each merge round, so segments that have become places, their holder now set,
// drop out of the candidates.
Result<std::vector<Mergeable>> Candidates(State& s, const Context& ctx, std::int64_t stream) {
  std::vector<Mergeable> out;
  Error err = s.file().ViewPrepared(ctx, [&](sqlite::Reader& r) -> Error {
    out.clear();
    auto rows = r.QueryContext(ctx,
                               "select id, first_at, last_at, held, input, first_block, last_block from segments "
                               "where stream = ? and holder is null and held < ? and input < ? order by id",
                               {stream, kMergeHeld, kMergeInput});
    if (!rows) return rows.error();
    return sqlite::EachRow(*rows, "segments to merge", [&](sqlite::Rows& row) -> Error {
      Mergeable m;
      if (Error e = row.Scan(m.id, m.first, m.last, m.held, m.input, m.first_block, m.last_block)) return e;
      out.push_back(m);
      return {};
    });
  });
  if (err) return Fail(Errorf("records: find segments to merge: %w", err));
  return out;
}

Result<std::vector<Member>> ReadMembers(State& s, const Context& ctx, std::span<const Mergeable> chosen) {
  std::vector<Member> out;
  Error err = s.file().ViewPrepared(ctx, [&](sqlite::Reader& r) -> Error {
    out.clear();
    for (const Mergeable& m : chosen) {
      Member mem{m, {}, {}};
      // Only unheld segments are read, matching the filter that chose them.
      auto row = sqlite::QueryRow(ctx, r, "select body from segments where id = ? and holder is null", {m.id});
      if (Error e = row.Scan(mem.row)) return e;
      auto rows = r.QueryContext(ctx, "select body from blocks where id between ? and ? order by id",
                                 {m.first_block, m.last_block});
      if (!rows) return rows.error();
      if (Error e = sqlite::EachRow(*rows, "blocks to merge", [&](sqlite::Rows& b) -> Error {
            std::string body;
            if (Error e = b.Scan(body)) return e;
            mem.blocks.push_back(std::move(body));
            return {};
          }))
        return e;
      out.push_back(std::move(mem));
    }
    return {};
  });
  if (err) return Fail(Errorf("records: read segments to merge: %w", err));
  return out;
}

// In one write transaction: the members' old blocks and keys are deleted, the new blocks and keys
// are inserted under the target, and the places are pointed at it.
Error PublishMerge(State& s, const Context& ctx, std::int64_t stream, const std::string& name,
                   std::span<const Member> members, std::span<const std::int64_t> offsets,
                   const EncodedSegment& seg) {
  NoteSpans(s.spans, seg.blocks);
  // The target is the member of lowest id; offsets follow member order.
  std::size_t t = 0;
  for (std::size_t i = 1; i < members.size(); ++i)
    if (members[i].m.id < members[t].m.id) t = i;
  const std::int64_t target = members[t].m.id;
  Error err = s.file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
    for (const Member& m : members) {
      if (Error e = DeleteBlocks(ctx, w, m.m.first_block, m.m.last_block)) return e;
      if (auto r = w.ExecContext(ctx, "delete from segment_keys where segment = ?", {m.m.id}); !r) return r.error();
    }
    auto first_block = NextBlockID(ctx, w);
    if (!first_block) return first_block.error();
    if (Error e = InsertBlocks(ctx, w, {target, stream, *first_block}, seg.blocks)) return e;
    if (Error e = InsertKeys(ctx, w, target, seg.keys)) return e;
    // The places held by ?3 are repointed to the target, and their start is shifted by that
    // member's offset.
    constexpr std::string_view kMove = "update segments set holder = ?1, start = start + ?2 where holder = ?3";
    // The target's own places are shifted first. If the other members' places were moved to the
    // target before this, they would be shifted a second time.
    if (auto r = w.ExecContext(ctx, kMove, {target, offsets[t], target}); !r) return r.error();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i == t) continue;
      const std::int64_t id = members[i].m.id;
      if (auto r = w.ExecContext(ctx, kMove, {target, offsets[i], id}); !r) return r.error();
      // Each other member becomes a place: it names the target, its start is shifted, and its
      // times, counts, block range and body are emptied.
      if (auto r = w.ExecContext(ctx,
                                 "update segments set holder = ?, start = start + ?, first_at = null, last_at = null, "
                                 "held = 0, input = 0, first_block = 0, last_block = -1, body = x'' where id = ?",
                                 {target, offsets[i], id});
          !r)
        return r.error();
    }
    // For example, with a first block of 500 and three blocks, the target's range is 500 to 502.
    const sqlite::Arg args[] = {seg.first, seg.last, offsets[t], seg.count, seg.input, *first_block,
                                *first_block + static_cast<std::int64_t>(seg.blocks.size()) - 1,
                                sqlite::Blob{seg.schema}, target};
    if (auto r = w.ExecContext(ctx,
                               "update segments set first_at = ?, last_at = ?, start = start + ?, held = ?, input = ?, "
                               "first_block = ?, last_block = ?, body = ? where id = ?",
                               args);
        !r)
      return r.error();
    return {};
  });
  if (err) return Errorf("records: publish a merge of %s: %w", name, err);
  return {};
}

}  // namespace

// For each stream sealed in this pass, merges are picked and published one at a time until
// PickMerge finds none. Damage found in a member ends that stream's merging.
Error MaintenancePass::MergeSmall(const Context& ctx) {
  for (std::int64_t stream : sealed) {
    auto found = store.StreamName(ctx, stream);
    if (!found) return found.error();
    const std::string& name = *found;
    while (true) {
      auto candidates = Candidates(store, ctx, stream);
      if (!candidates) return candidates.error();
      std::vector<Mergeable> chosen = PickMerge(*candidates);
      if (chosen.empty()) break;
      // Memory is reserved under the pass's admission before the members are read.
      auto mem = store.Reserve(call, ctx, kPassMemory);
      if (!mem) return mem.error();
      auto members = ReadMembers(store, ctx, chosen);
      if (!members) return members.error();
      // The members' records, in member order: each member is in time order
      // and they chain in time, so the encoder's stable sort keeps them so.
      Decoder dec(*store.coders.unpack);
      std::vector<RecordSet> sets;
      std::vector<Schema> schemas;
      std::vector<Record> records;
      Error damaged;
      // The first schema or block that fails to decode stops the loop, and the members already
      // read are not used.
      for (const Member& m : *members) {
        Error e;
        auto schema = ParseSchema(dec, m.row);
        if (!schema) e = schema.error();
        for (std::size_t b = 0; !e && b < m.blocks.size(); ++b) {
          auto block = OpenBlock(dec, *schema, m.blocks[b]);
          if (!block) {
            e = block.error();
            break;
          }
          auto set = block->Records();
          if (!set) {
            e = set.error();
            break;
          }
          records.insert(records.end(), set->records().begin(), set->records().end());
          sets.push_back(std::move(*set));
        }
        // The failure is recorded as damage of that member's segment over its first and last
        // times.
        if (e) {
          damaged = DamageOf(e, name, m.m.id, 0, TimeOf(m.m.first), TimeOf(m.m.last));
          break;
        }
        schemas.push_back(std::move(*schema));
      }
      if (damaged) {
        const DamageError* d = As<DamageError>(damaged);
        // Any other error ends the pass. A damage error is noted and only this stream's loop ends.
        if (!d) return damaged;
        store.NoteDamage(*d);
        break;
      }
      Encoder enc(*store.coders.blobs), helper(*store.coders.blobs);
      const EncodedSegment seg = EncodeSegment(enc, name, records, &helper);
      // Offsets add up held in member order: held 3, 5, 2 and 6 give 0, 3, 8 and 10.
      std::vector<std::int64_t> offsets;
      std::int64_t at = 0;
      for (const Member& m : *members) {
        offsets.push_back(at);
        at += m.m.held;
      }
      if (Error err = PublishMerge(store, ctx, stream, name, *members, offsets, seg)) return err;
      if (Error err = store.checkpoints->Run(ctx, store.file())) return err;
      // The target remains a segment, so four members merge three segments away.
      counts.MergedSegments += static_cast<std::int64_t>(members->size()) - 1;
      counts.MergedRecords += seg.count;
      Counters::Add(store.counters.merged, members->size() - 1);
    }
  }
  return {};
}

}  // namespace quernhold::records::detail
