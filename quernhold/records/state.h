// The records engine's shared state: what Open builds once and every part
// of the engine (appends, the record queue, sealing, merging, reads, the log
// handler and line writers) works on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/base/log.h"
#include "quernhold/base/sync.h"
#include "quernhold/internal/admission/slots.h"
#include "quernhold/internal/engine/call.h"
#include "quernhold/internal/engine/lifecycle.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/records/checkpoint.h"
#include "quernhold/records/format.h"
#include "quernhold/records/line_registry.h"
#include "quernhold/records/records.h"
#include "quernhold/records/zstd.h"

namespace quernhold::records::detail {

// Bounds the engine works within.
inline constexpr std::int64_t kMaxRecordWeight = 262144;    // one record, one head row, one block
inline constexpr std::int64_t kMaxBatchWeight = 4194304;    // one Append, one segment
inline constexpr std::int64_t kMaxSegmentRecords = 16384;   // one segment
inline constexpr std::int64_t kMaxHeadRecords = 1024;       // one head row
inline constexpr std::int64_t kMaxFields = 128;             // context fields, attributes
inline constexpr std::int64_t kPassMemory = 25165824;       // a seal, a merge, a drop: 24 MiB
inline constexpr std::int64_t kLateBy = 10'000'000'000;     // 10 s behind the newest waiting record
inline constexpr std::int64_t kMinNanos = INT64_MIN;

// The table of stream names and ids, mirroring the table streams of every
// id whose insert has committed.
class StreamTable {
 public:
  // Reads every stream of the file.
  Error Load(const Context& ctx, internal::sqlite::File& file);
  std::optional<std::int64_t> Id(std::string_view name) const;
  // Empty when the table does not hold id.
  std::string Name(std::int64_t id) const;
  // The name of id, read through r when the table does not hold it yet: a
  // reader or a maintenance pass can see a new stream's committed rows
  // before its writer has remembered the name.
  Result<std::string> NameIn(const Context& ctx, internal::sqlite::Reader& r, std::int64_t id);
  // New names of one write transaction, added once it has committed.
  using Pending = std::vector<std::pair<std::string, std::int64_t>>;
  // The id of name inside a write transaction: known, made already in this
  // transaction, or inserted now.
  Result<std::int64_t> Resolve(const Context& ctx, internal::sqlite::Writer& w, std::string_view name,
                               Pending& pending) const;
  void Remember(const Pending& pending);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> ids_;
  std::unordered_map<std::int64_t, std::string> names_;
};

// The newest on-time record time of each stream's waiting head.
class WaitingTimes {
 public:
  Error Load(const Context& ctx, internal::sqlite::File& file, const StreamTable& streams);
  // kMinNanos when the stream has no known newest time.
  std::int64_t NewestOf(std::string_view stream) const;
  // Raises the stream's newest time to last.
  void Raise(std::string_view stream, std::int64_t last);
  void Forget(std::string_view stream);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> newest_;
};

// The damages noted since open, in the order first noted.
class DamageRegistry {
 public:
  // Enters d unless its key is noted; whether it was new.
  bool Note(const Damage& d);
  // Whether the head row is noted as damaged.
  bool HeadRow(std::int64_t id) const;
  void Forget(std::int64_t segment, std::int64_t head_row);
  std::vector<Damage> List() const;
  std::size_t Count() const;

 private:
  using Key = std::pair<std::int64_t, std::int64_t>;  // segment, head row
  mutable std::mutex mu_;
  std::map<Key, Damage> found_;
  std::vector<Key> order_;
};

// Holder rows and block bodies that repeated follows share: two
// generations of at most 2 MiB each; a hit in the older one moves the body
// to the younger, and the younger becomes the older when it would pass its
// bound. Block ids never repeat and a holder's row is kept under its first
// block id, so a kept body never goes stale.
class FollowCache {
 public:
  using Body = std::shared_ptr<const std::string>;
  struct Key {
    std::int64_t segment = 0;  // a holder's id, or 0 for a block body
    std::int64_t block = 0;    // the holder's first block, or the block's id
    friend bool operator==(const Key&, const Key&) = default;
  };
  static constexpr std::size_t kGeneration = 2097152;

  // The body kept under k, or null.
  Body Get(const Key& k);
  // Keeps b under k unless it is larger than a generation.
  void Put(const Key& k, Body b);
  // Lookups that found a body and lookups that did not, since open.
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  struct Hash {
    std::size_t operator()(const Key& k) const noexcept {
      const std::uint64_t h = static_cast<std::uint64_t>(k.segment) * 0x9e3779b97f4a7c15u;
      return static_cast<std::size_t>(h ^ static_cast<std::uint64_t>(k.block));
    }
  };
  using Map = std::unordered_map<Key, Body, Hash>;
  // Makes room for n bytes in recent_, rotating the generations when needed.
  void Room(std::size_t n);
  void Keep(const Key& k, const Body& b);

  std::mutex mu_;
  std::optional<Map> recent_;
  Map older_;
  std::size_t recent_bytes_ = 0;
  std::atomic<std::uint64_t> hits_{0}, misses_{0};
};

// The records of one head row body: views into its decoded bytes.
struct HeadRecords {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;  // of bytes
  std::vector<Field> fields;
  std::vector<Record> records;
  // Every record the body holds, kept or not: their number and their least
  // and greatest time.
  std::int64_t total = 0, least = 0, greatest = 0;
  std::vector<Field> skipped;  // working space for the fields of records not kept
  bool unread = false;         // the bytes lack what every kept record needs: none was read
};

// What one read works with: a decoder and a head row's buffers. Finished
// reads leave theirs for the next: made anew for every read, they cost more
// than reading a small page (the decoder's scratch is large, and buffers
// grown afresh fault their pages in every time).
struct ReadScratch {
  explicit ReadScratch(Decompressor& unpack) : dec(unpack) {}
  Decoder dec;
  HeadRecords head;
};
class ScratchPool {
 public:
  // A kept scratch, or a new one over unpack.
  std::unique_ptr<ReadScratch> Take(Decompressor& unpack);
  // Keeps s for a later read: a few at most, and none grown past 1 MiB.
  void Give(std::unique_ptr<ReadScratch> s);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<ReadScratch>> free_;
};

// The texts and fields that copies of records point into: one buffer of
// each for a whole run of records. Moving it keeps the copies valid.
struct RecordCopies {
  std::unique_ptr<char[]> bytes;
  std::vector<Field> fields;
};
// Copies records into copies (made anew), each copy into out at its index.
void CopyRecords(std::span<const Record> records, RecordCopies& copies, std::span<Record> out);
// The memory a detached copy of r holds: its texts, its fields and the
// record itself. A read's copies are bounded by it before they are made.
std::int64_t CopyBytes(const Record& r) noexcept;

// A record that owns its bytes: one buffer and views into it. Moving it
// keeps the views valid.
class OwnedRecord {
 public:
  explicit OwnedRecord(const Record& r) { CopyRecords({&r, 1}, copies_, {&view_, 1}); }
  OwnedRecord(OwnedRecord&&) noexcept = default;
  OwnedRecord& operator=(OwnedRecord&&) noexcept = default;
  const Record& view() const noexcept { return view_; }

 private:
  RecordCopies copies_;
  Record view_;
};

// The bounded queue of the log handler and line writers: sends and
// receives never wait.
class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}
  // Queues r; the number now queued, or 0 (r untouched) when full.
  std::size_t TrySend(OwnedRecord& r);
  // Takes what is queued, at most the capacity, in queue order.
  std::vector<OwnedRecord> Drain();
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<OwnedRecord> items_;
};

// The engine's counters: atomic additions only.
struct Counters {
  std::atomic<std::uint64_t> appended{0}, dropped{0}, dropped_full{0}, dropped_invalid{0}, dropped_write{0},
      sealed{0}, expired{0}, merged{0}, queries{0}, read_blocks{0}, read_bytes{0};
  static void Add(std::atomic<std::uint64_t>& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
  static std::uint64_t Get(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }
};

// The lowest and highest record times: now - Retention and now + ClockSkew.
struct Window {
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
  Error Check(Time t) const;
};

// One head batch and its encoded head row.
struct HeadBatch {
  std::string_view stream;
  bool late = false;
  std::vector<Record> records;
};
struct HeadRow {
  std::string_view stream;
  bool late = false;
  std::int64_t first = 0, last = 0, levels = 0, count = 0, input = 0;
  std::string body;
};

struct State {
  std::unique_ptr<internal::engine::Lifecycle> life;
  Options opts;
  // The store's clock, kept: records are judged by it after the store has gone.
  ::quernhold::Clock clock;
  BlobCoders coders;
  std::shared_ptr<Checkpoints> checkpoints;  // shared with every connection's commit hook
  StreamTable streams;
  WaitingTimes waiting;
  DamageRegistry damaged;
  FollowCache cache;
  ScratchPool scratch;
  std::atomic<std::uint64_t> spans{0};  // bit s: blocks of span s may exist
  LineRegistry lines;
  std::unique_ptr<RecordQueue> queue;
  std::function<void()> flush_soon;  // asks "records flush" to run now; never waits
  std::atomic<bool> asked{false};
  std::uint64_t drops_said = 0;  // the warning state: only the periodic flush
  std::optional<Time> drops_said_at;
  std::mutex append_mu;     // head rows written; a seal published
  RWLock enqueue_mu;        // senders share it; the final flush takes it alone
  bool stopping = false;    // under enqueue_mu
  std::mutex flush_mu;      // one flush at a time
  internal::admission::Slots reads{2};
  internal::admission::Slots appends{2};
  internal::admission::Slots maintenance{1};  // the maintenance token
  std::once_flag final_flush;
  Error final_flush_err;
  Counters counters;

  internal::sqlite::File& file() const { return life->file(); }
  const Logger& log() const { return life->log(); }

  // Enters the gate and takes one slot of s: the slot (the gate is left by
  // the Call), or the context's or the closed error.
  Result<internal::admission::Slot> AdmitTo(internal::engine::Call& call, const Context& ctx,
                                            internal::admission::Slots& s);
  // Reserves n bytes of the store's memory budget for one operation (none
  // without a budget): "records: %w" around a limit error.
  Result<Reservation> Reserve(internal::engine::Call& call, const Context& ctx, std::int64_t n);
  // Takes the maintenance token, or the context's error.
  Result<internal::admission::Slot> HoldMaintenance(const Context& ctx) { return maintenance.Take(ctx); }

  // The record time window at now.
  Window WindowAt(Time now) const;
  // Stores records that passed their checks (or none), in one write
  // transaction: "records: append: %w" when the write fails.
  Error AppendChecked(const Context& ctx, std::span<const Record> records);
  // Encodes one head batch (non-empty, at most 1024 records).
  Result<HeadRow> EncodeHeadRow(std::string_view stream, bool late, std::span<const Record> records);
  // Writes the head rows in one write transaction; the new stream names are
  // remembered after the commit.
  Error WriteHeadRows(const Context& ctx, std::span<const HeadRow> rows, Time now);

  // The record queue: queues r or drops and counts it; never waits.
  void Enqueue(const Record& r);
  // A line writer discarded a line: counted as an invalid drop.
  void CountDiscardedLine();
  Error Flush(const Context& ctx);
  Error FlushFinal(const Context& ctx);
  Error FlushInBackground(const Context& ctx);
  // The background checkpoint: a passive one when the log asks for it.
  Error CheckpointInBackground(const Context& ctx);
  void SayDrops(Time now);

  // The name of a stream id, from the table or else from the file.
  Result<std::string> StreamName(const Context& ctx, std::int64_t id);

  // Enters damage d unless noted, and logs it when new.
  void NoteDamage(const DamageError& d);
  // Notes the damage err carries anywhere in its chain; err unchanged.
  const Error& Noted(const Error& err);

  // Deletes the head rows' weight from head_state; whether the head is now
  // empty.
  Result<bool> SettleHead(const Context& ctx, internal::sqlite::Writer& w, std::int64_t stream, bool late,
                          std::int64_t count, std::int64_t input);
};

// The options with their defaults, or the refusal of a negative field.
Result<Options> NormalizeOptions(Options o);
// The budget a read uses: the query's budget may only narrow the store's.
Result<Budget> Narrow(const Budget& store, const Budget& query);

// A corrupt-data error as the damage of one segment or head row; any other
// error unchanged.
Error DamageOf(const Error& err, std::string_view stream, std::int64_t segment, std::int64_t head_row, Time from,
               Time to);

// Record checks shared by Append and the queue.
Error CheckRecord(const Record& r);
// The checks of a whole batch against a window.
Error CheckBatch(std::span<const Record> records, const Window& w);
// The ends of the queue's append batches: each takes records while its
// summed weight stays at most 4 MiB.
std::vector<std::size_t> AppendsOf(std::span<const Record> records);
// Routes records to head batches, in head row order.
std::vector<HeadBatch> RouteToHeads(std::span<const Record> records, const WaitingTimes& waiting, std::int64_t now);
// Reads a head row body with that stream (the records point at stream), or
// a corrupt-data error.
Result<HeadRecords> ParseHeadRow(Decompressor& unpack, std::string_view stream, std::string_view body);
// Reads the row, appending the records to records: they point into bytes (the
// decoded body, made here) and fields (empty on entry; room reserved for
// fields_per_record a record). On failure records are as they were.
Error DecodeHeadRow(Decompressor& unpack, std::string_view stream, std::string_view body,
                    std::unique_ptr<char[]>& bytes, std::vector<Field>& fields, std::vector<Record>& records,
                    std::size_t fields_per_record = 0);
// Reads the row into out, whose buffers keep their capacity from one row to the
// next (a reader's scratch); out is to be discarded on failure. With keep,
// only the records it accepts (shown without their fields) are kept, though
// every record is read and checked alike. With needle, bytes that every
// kept record holds as they are (a trace id): when the decoded bytes lack
// them, no record is kept (each is still read and counted) and out says
// unread.
Error ParseHeadRowInto(Decompressor& unpack, std::string_view stream, std::string_view body, HeadRecords& out,
                       FunctionRef<bool(const Record&)> keep, std::string_view needle = {});
inline Error ParseHeadRowInto(Decompressor& unpack, std::string_view stream, std::string_view body, HeadRecords& out) {
  return ParseHeadRowInto(unpack, stream, body, out, [](const Record&) { return true; });
}
// Appends one record in the head row layout.
void AppendHeadRecord(std::string& out, const Record& r);

// The span of a block from its first and last times.
std::int64_t SpanOf(std::int64_t first, std::int64_t last) noexcept;

inline std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace quernhold::records::detail
