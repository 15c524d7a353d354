// The records engine: the log records and events of one application in
// records.db of its store directory.
//
//   auto rec = records::Open(ctx, store, {});         // once per store directory
//   rec->Append(ctx, batch);                           // one write transaction
//   rec->Maintain(ctx, counts);                        // seal, merge, expire
//   auto page = rec->Scan(ctx, {.Search = "timeout"}); // oldest first
//   auto batch = rec->Follow(ctx, cursor, 0);          // sealed, in seal order
//
// Records arrive through Append, or through the record queue that the log
// handler and the line writers feed without ever waiting. They wait in
// per-stream heads as compressed head rows until maintenance seals them into
// column segments; small segments merge four at a time, and segments and
// head rows past the retention expire.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"
#include "quernhold/engine.h"
#include "quernhold/records/format.h"
#include "quernhold/store.h"

namespace quernhold::records {

namespace detail {
struct State;
}

// The trace and span a context carries for the records logged under it.
using TraceID = std::array<std::uint8_t, 16>;
using SpanID = std::array<std::uint8_t, 8>;

// What one read may touch; a zero field takes its default on its own.
struct Budget {
  std::int64_t Blocks = 0;   // blocks and head rows fetched; 0: 1024
  std::int64_t Bytes = 0;    // stored bytes fetched; 0: 16 MiB
  std::int64_t Decoded = 0;  // records decoded; 0: 1048576
  friend bool operator==(const Budget&, const Budget&) = default;
};
// %+v: {Blocks:1024 Bytes:16777216 Decoded:1048576}.
void FormatValue(std::string& out, const Budget& b, const FmtSpec& spec);

// A field a query asks for: a key and the exact JSON text of its value.
struct QueryField {
  std::string Key;
  std::string Value;
  friend bool operator==(const QueryField&, const QueryField&) = default;
};

// One page's question to Scan; every field is optional.
struct Query {
  Time From;          // the first instant, inclusive; zero: no lower bound
  Time To;            // the end, exclusive; zero: no upper bound
  Duration Since{0};  // a range starting this long before now, instead of From
  // Present (even empty): only records of these streams; absent: every stream.
  std::optional<std::vector<std::string>> Streams;
  std::vector<std::string> Names;         // not empty: only these event names
  std::optional<std::int64_t> MinLevel;   // only records with a level at least this
  records::TraceID TraceID{};             // not all zero: only this trace
  std::vector<QueryField> Attrs;          // each among the record's attributes, value byte for byte
  std::vector<QueryField> Context;        // each among the record's context fields
  std::string Search;                     // case-insensitive, in the body or else the name
  bool Newest = false;                    // the newest records, newest first; else the oldest
  std::int64_t Limit = 0;                 // records per page; 0: 1000; at most 10000
  records::Budget Budget;                 // may only narrow the store's
  friend bool operator==(const Query&, const Query&) = default;
};

// One page of a Scan. Records are views into Storage, which the page (and
// every copy of it) keeps alive.
struct Page {
  std::vector<Record> Records;  // in page order
  bool More = false;            // matching records of the range remain
  Query Next;                   // the query that continues after the page
  std::shared_ptr<const void> Storage;
};

// A follower's place in the sealed records: a segment id (0: the start) and
// how many records of that segment's place it has read.
struct Cursor {
  std::int64_t Segment = 0;
  std::int64_t Row = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
// %+v: {Segment:5 Row:3}.
void FormatValue(std::string& out, const Cursor& c, const FmtSpec& spec);

// One batch of Follow. Records are views into Storage, as in a Page.
struct Followed {
  std::vector<Record> Records;  // in seal order
  Cursor Next;                  // where the next Follow continues
  std::int64_t Skipped = 0;     // segment ids passed because their segments are gone
  std::shared_ptr<const void> Storage;
};

// How Open builds the engine; a zero field means its default, a negative
// one is refused.
struct Options {
  Duration Retention{0};  // records kept this long; 0: 14 days
  Duration ClockSkew{0};  // how far past the store's clock a record may lie; 0: 10 minutes
  Duration SealAge{0};    // a head whose oldest row is this old is sealed; 0: 1 hour
  std::int64_t Buffer = 0;  // records the queue holds; 0: 1024
  Duration Flush{0};        // interval of "records flush"; 0: 1 second
  records::Budget Budget;   // the default and widest budget of one read
};

// The engine's counters, read one by one (not one consistent instant).
struct Stats {
  std::uint64_t Appended = 0;
  std::uint64_t Dropped = 0;
  std::uint64_t DroppedFull = 0;
  std::uint64_t DroppedInvalid = 0;
  std::uint64_t DroppedWrite = 0;
  std::uint64_t Sealed = 0;
  std::uint64_t Expired = 0;
  std::uint64_t Merged = 0;
  std::uint64_t Queries = 0;
  std::uint64_t ReadBlocks = 0;
  std::uint64_t ReadBytes = 0;
  std::uint64_t Damaged = 0;
};

// The first bad record of a batch: "record %d (stream %q, name %q): %v",
// unwrapping to Err.
struct RecordError {
  std::int64_t Index = 0;
  std::string Stream;
  std::string Name;
  Error Err;
  Error Make() const;
};

// One segment or one head row that no longer reads.
struct Damage {
  std::string Stream;
  std::int64_t Segment = 0;  // the damaged segment, or 0
  std::int64_t HeadRow = 0;  // the damaged head row, or 0
  Time From;                 // the row's first and last record times, UTC
  Time To;
  std::string Reason;  // the text of the error met
  friend bool operator==(const Damage&, const Damage&) = default;
};
// %+v: every field with its name, as {Stream:app Segment:7 HeadRow:0 ...}.
void FormatValue(std::string& out, const Damage& d, const FmtSpec& spec);

// A Damage and the error it was made from: "segment %d of %q: %v" or
// "head row %d of %q: %v", unwrapping to Err.
struct DamageError {
  records::Damage Damage;
  Error Err;
  Error Make() const;
};

// What one maintenance pass did, in the order it reports them.
struct Maintained {
  std::int64_t SealedSegments = 0;
  std::int64_t SealedRecords = 0;
  std::int64_t ExpiredSegments = 0;
  std::int64_t ExpiredHeads = 0;
  std::int64_t MergedSegments = 0;
  std::int64_t MergedRecords = 0;
  std::int64_t Damages = 0;  // head rows found damaged while sealing
};

class Store;

// Opens the engine on an open store: claims "records.db", opens and migrates
// it, loads the stream names and what the heads hold, attaches the engine
// and registers "records flush" and "records maintenance".
Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime, Options options = {});

class Store final : public Engine, public Snapshotter, public Reporter {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores what the queue holds, refuses new calls, waits for admitted ones
  // (or ctx), then closes the coders and the file once. The flush's failure
  // comes back joined with the closing's. The name "records.db" stays
  // claimed until the store closes: the engine does not open again in this
  // store.
  Error Close(const Context& ctx) override;
  // records.db, copied consistently below dir.
  Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir) override;
  // The twelve measures of the self metrics, the last one a gauge.
  std::vector<Measure> Report() override;
  records::Stats Stats() const;

  // Checks every record and the batch, then stores the whole batch in one
  // write transaction, or nothing: a RecordError for the first bad record,
  // a LimitError for a batch past 4 MiB of record weight.
  Error Append(const Context& ctx, std::span<const Record> records);

  // One maintenance pass: retention, then sealing of the ready heads, then
  // merging of the streams it sealed. A failed pass returns what it did.
  Error Maintain(const Context& ctx, Maintained& counts);
  Error Maintain(const Context& ctx) {
    Maintained counts;
    return Maintain(ctx, counts);
  }

  // One page of the records that match q, in one read snapshot: the oldest
  // first, or the newest first with Newest. A page ends between two instants,
  // never inside one; Next continues after it while More.
  Result<Page> Scan(const Context& ctx, const Query& q);

  // The sealed records after cursor in the order they were sealed, at most
  // limit (0: 1000; at most 10000), and the cursor to continue from.
  Result<Followed> Follow(const Context& ctx, Cursor cursor, std::int64_t limit);

  // The damage noted since open, in the order first noted.
  std::vector<records::Damage> Damages() const;
  // Deletes the segment or head row d names, when it really no longer
  // reads, and forgets the damage.
  Error Drop(const Context& ctx, const records::Damage& d);

  // Stores what the record queue holds now, with the idle hand-over of the
  // line writers. What fails to store is dropped and counted.
  Error Flush(const Context& ctx);

  // The engine's shared state (package use).
  const std::shared_ptr<detail::State>& state() const noexcept { return state_; }

 private:
  friend Result<std::shared_ptr<Store>> Open(const Context&, ::quernhold::Store&, Options);
  explicit Store(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;
};

// A context that carries these ids: records appended or logged under it
// without a trace id of their own take both.
Context WithTrace(const Context& parent, const TraceID& trace, const SpanID& span);
// The ids ctx carries; both all zero when it carries none.
std::pair<TraceID, SpanID> TraceOf(const Context& ctx);

}  // namespace quernhold::records
