// The segment schema as encoder and reader share it: names, shapes,
// contexts, and the slots derived from them by one rule on both sides.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/records/cursor.h"
#include "quernhold/records/format.h"

namespace quernhold::records {

// Presence bits of a row and its shape.
inline constexpr std::uint8_t kHasLevel = 0x01, kHasBody = 0x02, kHasTrace = 0x04, kHasSpan = 0x08,
                              kHasContext = 0x10, kAttrsWhole = 0x20;
// Slot kinds.
inline constexpr std::uint8_t kSlotTime = 0, kSlotName = 1, kSlotShape = 2, kSlotContext = 3, kSlotLevel = 4,
                              kSlotBody = 5, kSlotTrace = 6, kSlotSpan = 7, kSlotFree = 8, kSlotAttr = 9;
inline constexpr std::size_t kMaxColumns = 1024;

struct Shape {
  std::uint8_t presence = 0;
  std::vector<std::string_view> keys;
  std::vector<std::size_t> columns;  // derived
};

struct Slot {
  std::uint8_t kind = 0;
  std::size_t column = 0;
};

struct Schema::Data {
  std::string body;  // the parsed body (empty when built by the encoder)
  Buffers keep;      // decoded context values
  std::string_view stream;
  std::int64_t count = 0;
  std::vector<std::string_view> names;
  std::vector<Shape> shapes;
  std::vector<std::vector<Field>> contexts;
  std::size_t columns = 0;
  std::vector<std::string_view> column_keys;
  std::vector<Slot> slots;
  std::size_t attr_slot = 0;
  std::vector<std::vector<std::size_t>> shape_slots;

  // Derives columns and slots; false when the columns pass their bound.
  bool Derive();
};

// Whether an id is all zero bytes, eight at a time (ids are 8 or 16 bytes).
inline bool ZeroId(std::span<const std::uint8_t> id) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    any |= w;
  }
  for (; i < id.size(); ++i) any |= id[i];
  return any == 0;
}

// Stored bodies: a length-prefixed text, the closing CRC-32, and the check
// of version byte and checksum (the bytes between on success).
void AppendText(std::string& out, std::string_view s);
void AppendCrc(std::string& out);
std::optional<std::string_view> CheckedBody(std::string_view body, Error& err, const char* version,
                                            const char* checksum);

// Reads a field list, appending its fields to out; the count read (0 once
// the cursor failed).
std::size_t AppendReadFields(ByteCursor& c, std::vector<Field>& out);

// Single columns of an opened block, for the engine's row filters: the
// values of the rows whose shape holds the slot, in row order, each checked
// as the rebuild checks it. Texts and values are views into the block body
// or into keep. Text and value columns charge the block's expansion bound.
Error IntColumn(OpenedBlock& block, std::size_t slot, std::vector<std::int64_t>& out);
Error TextColumn(OpenedBlock& block, std::size_t slot, std::size_t width, Buffers& keep,
                 std::vector<std::string_view>& out);
Error ValueColumn(OpenedBlock& block, std::size_t slot, Buffers& keep, std::vector<std::string_view>& out);

// Encodes records [first, end) of a segment as one block, given their
// Unix nanoseconds and interned indexes.
EncodedBlock EncodeBlock(Encoder::State& e, const Schema::Data& schema, std::span<const Record> records,
                         std::span<const std::int64_t> times, std::span<const std::int64_t> names,
                         std::span<const std::int64_t> shapes, std::span<const std::int64_t> contexts);

// Bloom filters: the hash a key's probes start from, and the filter of
// distinct keys given by those hashes.
std::uint64_t BloomHash(std::string_view key) noexcept;
std::string BloomOfHashes(std::span<const std::uint64_t> hashes);
// Whether one value can belong to a key that gets a filter: a JSON string of
// 2 to 64 bytes.
bool IdLikeValue(std::string_view v) noexcept;

}  // namespace quernhold::records
