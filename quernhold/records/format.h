// The records column format: a run of one stream's records sealed into a
// segment schema and blocks of compressed columns, and read back byte for
// byte. Records and fields are views: rebuilt ones point into the decoded
// block that made them and are valid while it lives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"

namespace quernhold::records {

class Compressor;
class Decompressor;

// One context or attribute field: a key and one JSON value's text.
struct Field {
  std::string_view Key;
  std::string_view Value;
  friend bool operator==(const Field&, const Field&) = default;
};

// One log record or event.
struct Record {
  Time At;
  std::string_view Stream;
  std::string_view Name;
  std::optional<std::int64_t> Level;
  std::optional<std::string_view> Body;
  std::array<std::uint8_t, 16> TraceID{};  // all zero: none
  std::array<std::uint8_t, 8> SpanID{};    // all zero: none
  std::span<const Field> Context;
  std::span<const Field> Attrs;
};

// Unix nanoseconds of a time, clamped at the ends of int64; and back, in UTC.
std::int64_t UnixNanos(Time t) noexcept;
Time TimeOf(std::int64_t nanos) noexcept;

// The record weight that cuts blocks, head batches and segments.
std::int64_t Weight(const Record& r) noexcept;

// The working object of one sealing or merging pass, on one thread.
class Encoder {
 public:
  explicit Encoder(Compressor& blobs);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The working object of one reading call, on one thread.
class Decoder {
 public:
  explicit Decoder(Decompressor& unpack);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// A segment key: the segment holds an event name (kind 0), an attribute key
// (kind 1) or a context key (kind 2).
struct SegmentKey {
  std::uint8_t kind = 0;
  std::string key;
  friend auto operator<=>(const SegmentKey&, const SegmentKey&) = default;
};

// A bloom filter of one attribute key's values in a block.
struct BlockFilter {
  std::string key;
  std::string bloom;
};

// One encoded block and its summary.
struct EncodedBlock {
  std::int64_t first = 0;   // least row time, Unix nanoseconds
  std::int64_t last = 0;    // greatest row time
  std::int64_t count = 0;   // rows
  std::int64_t levels = 0;  // level bits of the rows that have a level
  std::string body;
  std::string traces;  // bloom filter of the trace ids; empty without any
  std::vector<BlockFilter> filters;  // sorted by key
};

// A sealed segment: its schema body, blocks and keys.
struct EncodedSegment {
  std::string stream;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t count = 0;
  std::int64_t input = 0;  // summed record weights
  std::string schema;
  std::vector<EncodedBlock> blocks;
  std::vector<SegmentKey> keys;  // sorted by kind, then key
};

// Encodes a non-empty run of one stream's records (at most 16384), sorting
// them by time in place (equal times keep their order). With helper, a
// second thread encodes blocks with it beside enc: the same bytes, sooner.
EncodedSegment EncodeSegment(Encoder& enc, std::string_view stream, std::span<Record> records,
                             Encoder* helper = nullptr);

// The end (exclusive) of the block that starts at first: at most 1024
// records and, past the first, at most 256 KiB of weight.
std::size_t BlockEnd(std::span<const Record> records, std::size_t first);

// The bit of a level in a block's or head row's level set.
std::int64_t LevelBit(std::int64_t level) noexcept;

// A parsed segment schema. It owns a copy of its body; records rebuilt
// against it keep it alive.
class Schema {
 public:
  struct Data;
  std::string_view stream() const;
  std::int64_t count() const;
  std::span<const std::string_view> names() const;
  const Data& data() const { return *data_; }
  const std::shared_ptr<const Data>& shared() const { return data_; }

 private:
  friend Result<Schema> ParseSchema(Decoder& dec, std::string_view body);
  std::shared_ptr<const Data> data_;
};

// Parses a schema body; corrupt bodies fail with ErrCorruptData.
Result<Schema> ParseSchema(Decoder& dec, std::string_view body);

// Records rebuilt from one block: views into the block body given to
// OpenBlock, this set's buffers and the schema, valid while the body and
// this set live.
class RecordSet {
 public:
  RecordSet();
  ~RecordSet();
  RecordSet(RecordSet&&) noexcept;
  RecordSet& operator=(RecordSet&&) noexcept;
  std::span<const Record> records() const { return records_; }
  struct Storage;

 private:
  friend class OpenedBlock;
  std::vector<Record> records_;
  std::unique_ptr<Storage> storage_;
};

// A block body opened against its segment's schema, with its directory read.
// Views into body, which must outlive it.
class OpenedBlock {
 public:
  OpenedBlock(OpenedBlock&&) noexcept;
  OpenedBlock& operator=(OpenedBlock&&) noexcept;
  ~OpenedBlock();
  std::int64_t count() const;
  std::span<const std::int64_t> times() const;
  std::span<const std::int64_t> names() const;
  std::span<const std::int64_t> shapes() const;

  // The rebuilt records of the rows keep accepts (all rows without keep),
  // in row order.
  Result<RecordSet> Records(const std::function<bool(std::size_t)>& keep = {});

  struct State;
  State& state() { return *state_; }

 private:
  friend Result<OpenedBlock> OpenBlock(Decoder& dec, const Schema& schema, std::string_view body);
  explicit OpenedBlock(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

Result<OpenedBlock> OpenBlock(Decoder& dec, const Schema& schema, std::string_view body);

// Field lists as blocks and head rows store them.
void AppendFields(std::string& out, std::span<const Field> fields);
// The fields of a text in that form (views into it), or a corrupt-data error.
Result<std::vector<Field>> ParseFields(std::string_view text);

// Bloom filters of blocks: ten bits a distinct key, seven probes.
std::string BloomOf(std::span<const std::string_view> keys);
bool BloomMayHold(std::string_view filter, std::string_view key);
// Whether one attribute key's values in a block get a filter.
bool IdLike(std::span<const std::string_view> values);

}  // namespace quernhold::records
