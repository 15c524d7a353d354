// Mutable heads: a series' samples not yet sealed, kept in the `tail` column
// of its series_state row as a chain of codec blocks (chunks of up to 240
// samples) behind a version byte and the count, and ending in a CRC-32 that
// binds the bytes to the series. Parsing, encoding, merging, reading for
// queries and maintenance, and replacing a head. Package-private.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/codec/codec.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::metrics {

namespace sq = internal::sqlite;

// The largest head the file format allows, whatever the options: stored
// heads are read against these, and the configured limits bound only growth,
// so a store reopened with smaller limits still reads and drains every head.
inline constexpr std::int64_t kHardHeadSamples = 1'048'576;
inline constexpr std::int64_t kHardHeadBytes = 16'777'216;

// One parsed chunk: its codec head, its body and its whole stored form,
// views into the tail they were parsed from.
struct headChunk {
  codec::Head header;
  std::string_view body;
  std::string_view stored;
};

// A head as read for one use. `packed` holds the tail bytes that `chunks`
// views, at an address that stays put when the snapshot moves.
struct headSnapshot {
  std::int64_t seriesID = 0;
  std::int64_t count = 0;
  std::int64_t start = 0, end = 0;  // first and last sample time
  std::shared_ptr<const std::string> packed;  // null: no tail
  bool filtered = false;  // only [from, to) is wanted
  std::int64_t from = 0, to = 0;
  std::optional<std::vector<headChunk>> chunks;
};

// The largest head a write may make: the store's limits for growth, and the
// format's hard maxima when maintenance rewrites what is stored.
struct headBounds {
  std::int64_t samples = 0;
  std::int64_t bytes = 0;
};
inline constexpr headBounds kHardHeadBounds{kHardHeadSamples, kHardHeadBytes};

// What a query spends while it fetches heads and clocks. A query's budget
// implements it; maintenance fetches without one.
class fetchBudget {
 public:
  // PayloadBytes not yet spent.
  virtual std::int64_t bytesLeft() const = 0;
  // The LimitErrors "fetched bytes" and "decoded samples" when n passes the
  // limit; otherwise n is charged.
  virtual Error takeBytes(std::int64_t n) = 0;
  virtual Error takeSamples(std::int64_t n) = 0;

 protected:
  ~fetchBudget() = default;
};

// The CRC-32 (IEEE) of the series id (8 bytes little-endian) and the tail
// before its checksum.
std::uint32_t headChecksum(std::int64_t seriesID, std::string_view tail_before_checksum);

// The chunks of a snapshot's tail, checked against the format. Errors wrap
// errMetricsCorrupt ("%w: mutable head size", "... checksum", "... version",
// "... count", "%w: mutable chunk extent", "%w: mutable chunk ordering",
// "%w: mutable head endpoints"), or are the field reader's.
Result<std::vector<headChunk>> parseHead(const headSnapshot& s);
// The tail of kept chunks (copied byte for byte) followed by the new samples
// in chunks of 240; empty for no samples. "%w: mutable samples in one
// series" and "%w: mutable head bytes" (errMetricsResourceLimit) past bounds.
Result<std::string> encodeHeadAfter(const Context& ctx, codec::Codec& encoder, std::int64_t seriesID,
                                    std::span<const headChunk> kept, std::span<const codec::Sample> samples,
                                    headBounds bounds);
// The union of two time-ordered lists, the incoming sample winning a shared
// time. "%w: mutable samples in one series" past largest.
Result<std::vector<codec::Sample>> mergeHead(std::span<const codec::Sample> old,
                                             std::span<const codec::Sample> incoming, std::int64_t largest);
// The samples of the chunks that overlap [from, to), in time order.
Result<std::vector<codec::Sample>> decodeChunks(const Context& ctx, codec::Codec& decoder,
                                                std::span<const headChunk> chunks, std::int64_t from, std::int64_t to);
// Every sample of a head.
Result<std::vector<codec::Sample>> decodeHead(const Context& ctx, codec::Codec& decoder, headSnapshot& s);
// For a filtered snapshot, the samples of the chunks that overlap its
// window (the caller drops those outside it); otherwise every sample.
Result<std::vector<codec::Sample>> decodeSelectedHead(const Context& ctx, codec::Codec& decoder, headSnapshot& s);

// The head of a series for the window [from, to): only its endpoints when it
// lies outside; with a budget, charged and parsed.
Result<headSnapshot> fetchHead(const Context& ctx, sq::Reader& r, std::int64_t seriesID, std::int64_t from,
                               std::int64_t to, fetchBudget* budget = nullptr);
// Every sample of a series' head.
Result<std::vector<codec::Sample>> mutablePoints(const Context& ctx, codec::Codec& decoder, sq::Reader& r,
                                                 std::int64_t seriesID);
// Replaces a series' head (tail, head_count, head_start, head_end) with
// samples, strictly increasing; no samples empty it.
Error saveHead(const Context& ctx, codec::Codec& encoder, sq::Writer& w, std::int64_t seriesID,
               std::span<const codec::Sample> samples);
// Writes an encoded head: its tail bytes (empty: none) and samples' extent.
Error storeHead(const Context& ctx, sq::Writer& w, std::int64_t seriesID, std::string_view tail,
                std::span<const codec::Sample> samples);
// The head's samples less the sealed ones, which must be there with the same
// value bits (errMetricsStateChanged otherwise).
Result<std::vector<codec::Sample>> removeSealed(std::span<const codec::Sample> head,
                                                std::span<const codec::Sample> sealed);

}  // namespace quernhold::metrics
