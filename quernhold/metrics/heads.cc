/*
 * Keeps a series' unsealed samples as one checksummed tail: a version byte, the uvarint sample
 * count, then chunks (each a zigzag start, a span, a count, the first value's 8 bytes, a body
 * length and a codec body), and last a CRC-32 over the series id and all of that. parseHead checks
 * a snapshot's tail and yields chunks that are views into its packed string. decodeHead and
 * decodeSelectedHead parse a snapshot once, cache the chunks in it and decode them through
 * decodeChunks. fetchHead reads the series_state row for a query window and charges an optional
 * budget, while encodeHeadAfter, saveHead and storeHead build and write a replacement.
 */
#include "quernhold/metrics/heads.h"

#include <bit>
#include <climits>

#include <zlib.h>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/errors.h"

namespace quernhold::metrics {
namespace {

// The first byte of every tail; parseHead refuses any other value, but only after the checksum has
// passed.
constexpr std::uint8_t kHeadVersion = 1;
// One version byte, one count byte and 4 checksum bytes: 1 + 1 + 4 = 6 is the shortest tail
// parseHead reads further.
constexpr std::size_t kMinTail = 6;
// Bounds on one chunk's body length: past 8200 the field reader fails, and under 8 bytes parseHead
// reports a chunk extent error.
constexpr std::uint64_t kMaxChunkBody = 8200;
constexpr std::uint64_t kMinChunkBody = 8;

// Both wrap their sentinel with %w, so callers can match the kind with Is while the text reads
// like "corrupt metrics data: mutable head size".
Error Corrupt(std::string_view detail) { return Errorf("%w: %s", errMetricsCorrupt, detail); }
Error Limit(std::string_view detail) { return Errorf("%w: %s", errMetricsResourceLimit, detail); }

// Writes one chunk in the field order parseHead reads back; the body length goes before the body
// so the reader can take exactly that many bytes.
void appendHeadChunk(std::string& out, const codec::Encoded& block) {
  appendUvarint(out, zigzag(block.head.Start));
  // The span is taken in unsigned arithmetic, which wraps instead of overflowing: Start -7000 and
  // End 8000 give 15000, and parseHead adds it back to the start the same way.
  appendUvarint(out, static_cast<std::uint64_t>(block.head.End) - static_cast<std::uint64_t>(block.head.Start));
  appendUvarint(out, static_cast<std::uint64_t>(block.head.Count));
  // The first value is stored as its raw bits, so NaN payloads and -0 come back unchanged.
  appendLE64(out, std::bit_cast<std::uint64_t>(block.head.First));
  appendUvarint(out, block.body.size());
  out += block.body;
}

}  // namespace

// The id goes first, and the second crc32 call continues from the first one's result, so the value
// is the CRC of the id bytes followed by the tail; the same tail under another id gives another
// checksum.
std::uint32_t headChecksum(std::int64_t seriesID, std::string_view tail) {
  std::string id;
  appendLE64(id, static_cast<std::uint64_t>(seriesID));
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(id.data()), static_cast<uInt>(id.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  return static_cast<std::uint32_t>(crc);
}

Result<std::vector<headChunk>> parseHead(const headSnapshot& s) {
  // A snapshot with no tail has nothing to parse; decodeHead handles the empty head before it
  // calls here.
  if (!s.packed) return Fail(Corrupt("mutable head size"));
  const std::string_view tail = *s.packed;
  // The size bound comes before the checksum so that tail.size() - 4 below cannot underflow.
  if (tail.size() < kMinTail || tail.size() > static_cast<std::size_t>(kHardHeadBytes))
    return Fail(Corrupt("mutable head size"));
  const std::string_view covered = tail.substr(0, tail.size() - 4);
  // This is checked before the version and every field, so any flipped byte, the version byte
  // included, reports a checksum error and not a field error.
  if (loadLE32(tail.substr(tail.size() - 4)) != headChecksum(s.seriesID, covered))
    return Fail(Corrupt("mutable head checksum"));
  if (static_cast<std::uint8_t>(tail[0]) != kHeadVersion) return Fail(Corrupt("mutable head version"));
  binaryReader r(covered.substr(1));
  // The count is read with kHardHeadSamples as its bound; a larger value is the reader's error.
  const std::uint64_t count = r.size(kHardHeadSamples);
  if (r.err()) return Fail(r.err());
  // An empty head is stored with no tail, so a tail must hold at least one sample, and its count
  // must equal the row's head_count.
  if (count == 0 || static_cast<std::int64_t>(count) != s.count) return Fail(Corrupt("mutable head count"));

  std::vector<headChunk> chunks;
  // One chunk per kMaxSamples samples, rounded up: with 240 per chunk, a count of 1000 reserves 5.
  chunks.reserve((count + codec::kMaxSamples - 1) / codec::kMaxSamples);
  std::uint64_t total = 0;
  std::int64_t prev_end = 0;
  // Each chunk's count is bounded by what the head count leaves, so the total can never pass
  // count. A chunk claiming more fails in the reader, and the loop ends when the counts reach
  // count exactly.
  while (total < count) {
    // Remembered so the chunk's whole stored form can be cut out after its fields are read.
    const std::string_view before = r.rest();
    const std::int64_t start = unzigzag(r.uvarint());
    const std::uint64_t span = r.uvarint();
    const std::uint64_t n = r.size(std::min<std::uint64_t>(codec::kMaxSamples, count - total));
    const std::string_view first = r.take(8);
    const std::uint64_t body_len = r.size(kMaxChunkBody);
    const std::string_view body = r.take(static_cast<std::int64_t>(body_len));
    // One reader check covers all six fields of the chunk.
    if (r.err()) return Fail(r.err());
    // The distance from start to INT64_MAX, computed in unsigned arithmetic so it is right for
    // negative starts too: start -1 gives 2^63, and start INT64_MAX - 1 gives 1.
    const std::uint64_t room = static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(start);
    // A chunk holds at least one sample and a body of at least 8 bytes; one sample requires a zero
    // span, and more than one requires a positive span.
    if (n == 0 || body_len < kMinChunkBody || (n == 1) != (span == 0) || span > room)
      return Fail(Corrupt("mutable chunk extent"));
    const std::int64_t end = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + span);
    // No chunk may end at INT64_MAX, the exclusive bound of a full-range read. Each chunk must
    // start after the previous one ends, so chunks never overlap or share a time.
    if (end == INT64_MAX || (!chunks.empty() && start <= prev_end)) return Fail(Corrupt("mutable chunk ordering"));
    headChunk c;
    c.header = {start, end, static_cast<int>(n), std::bit_cast<double>(loadLE64(first))};
    c.body = body;
    // The exact bytes this chunk took, version and count excluded, so encodeHeadAfter can copy a
    // kept chunk without encoding it again.
    c.stored = before.substr(0, before.size() - r.rest().size());
    chunks.push_back(c);
    total += n;
    prev_end = end;
  }
  // The loop ran at least once because count is positive, so front and back exist. Leftover bytes,
  // or ends that differ from the row's head_start and head_end, refuse the tail.
  if (r.remaining() != 0 || chunks.front().header.Start != s.start || chunks.back().header.End != s.end)
    return Fail(Corrupt("mutable head endpoints"));
  return chunks;
}

Result<std::string> encodeHeadAfter(const Context& ctx, codec::Codec& encoder, std::int64_t seriesID,
                                    std::span<const headChunk> kept, std::span<const codec::Sample> samples,
                                    headBounds bounds) {
  // Kept chunks and new samples are counted together, because the count written below covers both.
  std::int64_t total = static_cast<std::int64_t>(samples.size());
  std::size_t kept_bytes = 0;
  for (const headChunk& c : kept) {
    total += c.header.Count;
    kept_bytes += c.stored.size();
  }
  // No samples at all encode to an empty tail, which storeHead writes as NULL.
  if (total == 0) return std::string();
  // The sample bound is checked before any encoding: 300 samples against a bound of 299 fail here.
  if (total > bounds.samples) return Fail(Limit("mutable samples in one series"));
  // Room leaves 4 bytes for the checksum, so a finished tail is at most bounds.bytes long.
  const auto room = static_cast<std::size_t>(bounds.bytes - 4);
  std::string out;
  // A guess of about 9 bytes per new sample, never above the bound.
  out.reserve(std::min<std::size_t>(kept_bytes + 16 + samples.size() * 9, room + 4));
  out += static_cast<char>(kHeadVersion);
  appendUvarint(out, static_cast<std::uint64_t>(total));
  // Kept chunks are copied byte for byte. The caller must pass chunks that end before the new
  // samples, since parseHead requires each chunk to start after the previous one's end.
  for (const headChunk& c : kept) out += c.stored;
  if (out.size() > room) return Fail(Limit("mutable head bytes"));
  // New samples go out in blocks of kMaxSamples. Cancellation is checked between blocks, and
  // encoding stops at the first block that passes the byte room.
  for (std::size_t at = 0; at < samples.size(); at += codec::kMaxSamples) {
    if (ctx.Done()) return Fail(ctx.Err());
    const std::size_t n = std::min<std::size_t>(codec::kMaxSamples, samples.size() - at);
    auto block = encoder.Encode(samples.subspan(at, n));
    if (!block) return Fail(Errorf("encode mutable head: %w", block.error()));
    appendHeadChunk(out, *block);
    if (out.size() > room) return Fail(Limit("mutable head bytes"));
  }
  // The checksum covers everything written so far, version byte and count included, under the
  // series id the tail is written for.
  appendLE32(out, headChecksum(seriesID, out));
  return out;
}

Result<std::vector<codec::Sample>> mergeHead(std::span<const codec::Sample> old,
                                             std::span<const codec::Sample> incoming, std::int64_t largest) {
  // Both lists must be in strictly increasing time order. For example, old {1, 3, 5} and incoming
  // {3, 4, 6} merge to 1, 3 (incoming), 4, 5, 6.
  std::vector<codec::Sample> out;
  out.reserve(old.size() + incoming.size());
  // Most writes only append: two copies.
  if (old.empty() || incoming.empty() || old.back().At < incoming.front().At) {
    // With no shared times the sizes simply add, so the bound can be checked before copying.
    if (static_cast<std::int64_t>(old.size() + incoming.size()) > largest)
      return Fail(Limit("mutable samples in one series"));
    out.insert(out.end(), old.begin(), old.end());
    out.insert(out.end(), incoming.begin(), incoming.end());
    return out;
  }
  // A two-cursor merge: the smaller time goes first, and on a tie the old sample is skipped and
  // the incoming one is taken.
  std::size_t i = 0, j = 0;
  while (i < old.size() || j < incoming.size()) {
    if (j == incoming.size() || (i < old.size() && old[i].At < incoming[j].At)) {
      out.push_back(old[i++]);
    } else {
      if (i < old.size() && old[i].At == incoming[j].At) ++i;
      out.push_back(incoming[j++]);
    }
  }
  // This is checked only after merging because shared times shrink the result: 3 + 3 samples with
  // one shared time give 5, which passes a bound of 5.
  if (static_cast<std::int64_t>(out.size()) > largest) return Fail(Limit("mutable samples in one series"));
  return out;
}

Result<std::vector<codec::Sample>> decodeChunks(const Context& ctx, codec::Codec& decoder,
                                                std::span<const headChunk> chunks, std::int64_t from,
                                                std::int64_t to) {
  std::vector<codec::Sample> out;
  std::size_t n = 0;
  // A chunk overlaps the half-open window when End >= from and Start < to. This first pass sums
  // the counts of those chunks so the output is allocated once.
  for (const headChunk& c : chunks)
    if (c.header.End >= from && c.header.Start < to) n += static_cast<std::size_t>(c.header.Count);
  out.reserve(n);
  for (const headChunk& c : chunks) {
    if (ctx.Done()) return Fail(ctx.Err());
    // Whole chunks are decoded, and their samples outside [from, to) are kept; callers that need
    // the exact window filter them.
    if (c.header.End < from || c.header.Start >= to) continue;
    auto it = decoder.Decode(c.header, c.body);
    // Both the corrupt sentinel and the codec's error are wrapped, so either can be matched.
    if (!it) return Fail(Errorf("%w: mutable chunk: %w", errMetricsCorrupt, it.error()));
    while (it->Next()) out.push_back(it->Current());
    // An iterator error after the last sample also counts as corrupt data.
    if (it->Err()) return Fail(Errorf("%w: mutable values: %w", errMetricsCorrupt, it->Err()));
  }
  return out;
}

Result<std::vector<codec::Sample>> decodeHead(const Context& ctx, codec::Codec& decoder, headSnapshot& s) {
  // The count comes from the row, so it is validated before anything else.
  if (s.count < 0 || s.count > kHardHeadSamples) return Fail(Limit("mutable head samples"));
  if (!s.packed) {
    // No tail is valid only for an empty head.
    if (s.count == 0) return std::vector<codec::Sample>();
    return Fail(Corrupt("mutable head sample count"));
  }
  // The snapshot is parsed at most once. Its chunks point into packed, which the snapshot keeps
  // alive.
  if (!s.chunks) {
    auto chunks = parseHead(s);
    if (!chunks) return Fail(chunks.error());
    s.chunks = std::move(*chunks);
  }
  // Full range: parseHead refuses any chunk ending at INT64_MAX, so every chunk has Start <
  // INT64_MAX and is decoded.
  return decodeChunks(ctx, decoder, *s.chunks, INT64_MIN, INT64_MAX);
}

Result<std::vector<codec::Sample>> decodeSelectedHead(const Context& ctx, codec::Codec& decoder, headSnapshot& s) {
  // Only fetchHead with a budget sets filtered, and it parses the chunks at the same time;
  // unfiltered snapshots read every sample.
  if (!s.filtered || !s.packed) return decodeHead(ctx, decoder, s);
  if (!s.chunks) {
    auto chunks = parseHead(s);
    if (!chunks) return Fail(chunks.error());
    s.chunks = std::move(*chunks);
  }
  return decodeChunks(ctx, decoder, *s.chunks, s.from, s.to);
}

Result<headSnapshot> fetchHead(const Context& ctx, sq::Reader& r, std::int64_t seriesID, std::int64_t from,
                               std::int64_t to, fetchBudget* budget) {
  // A budget can only lower the byte allowance below the format's hard maximum.
  std::int64_t allowance = kHardHeadBytes;
  if (budget) allowance = std::min(allowance, budget->bytesLeft());
  std::int64_t count = 0, length = 0;
  std::optional<std::int64_t> start, end;
  std::optional<std::string> tail;
  // The row always reports the tail's length. It hands over the tail itself only when the tail
  // fits the allowance and the head overlaps [from, to), so a large or unneeded tail is not read.
  Error err = sq::QueryRowByKey(ctx, r,
                                "\n\tselect head_count, head_start, head_end, coalesce(length(tail), 0),\n"
                                "\t       case when length(tail) <= ? and head_end >= ? and head_start < ? then tail "
                                "end\n\tfrom series_state\n\twhere series_id = ?",
                                {allowance, from, to, seriesID})
                  .Scan(count, start, end, length, tail);
  if (err) return Fail(Errorf("read mutable state: %w", err));
  headSnapshot s;
  s.seriesID = seriesID;
  if (count == 0) {
    // An empty head must have no endpoints and no tail.
    if (start || end || length != 0) return Fail(Corrupt("empty mutable head"));
    return s;
  }
  if (!start || !end || *end < *start) return Fail(Corrupt("mutable endpoints"));
  s.start = *start;
  s.end = *end;
  // A head outside the window yields only its endpoints; count stays 0 and packed stays null,
  // which decodeHead reads as empty.
  if (*end < from || *start >= to) return s;
  if (count > kHardHeadSamples || length > kHardHeadBytes) return Fail(Limit("mutable head capacity"));
  // The bytes are charged before the missing tail is checked, so a tail left out for passing the
  // budget's allowance fails as the budget's limit. Without a budget the allowance is the hard
  // maximum already checked above, so a missing tail there is corruption.
  if (budget)
    if (Error e = budget->takeBytes(length)) return Fail(e);
  if (!tail) return Fail(Corrupt("mutable body missing"));
  s.count = count;
  s.packed = std::make_shared<const std::string>(std::move(*tail));
  // With a budget the head is parsed now, so the samples of overlapping chunks can be charged
  // before any decoding; the chunks are cached for decodeSelectedHead.
  if (budget) {
    s.filtered = true;
    s.from = from;
    s.to = to;
    auto chunks = parseHead(s);
    if (!chunks) return Fail(chunks.error());
    std::int64_t samples = 0;
    for (const headChunk& c : *chunks)
      if (c.header.End >= from && c.header.Start < to) samples += c.header.Count;
    s.chunks = std::move(*chunks);
    if (Error e = budget->takeSamples(samples)) return Fail(e);
  }
  return s;
}

Result<std::vector<codec::Sample>> mutablePoints(const Context& ctx, codec::Codec& decoder, sq::Reader& r,
                                                 std::int64_t seriesID) {
  // Full range and no budget, so the tail is read whenever it is within the hard byte maximum.
  auto s = fetchHead(ctx, r, seriesID, INT64_MIN, INT64_MAX);
  if (!s) return Fail(s.error());
  return decodeHead(ctx, decoder, *s);
}

Error storeHead(const Context& ctx, sq::Writer& w, std::int64_t seriesID, std::string_view tail,
                std::span<const codec::Sample> samples) {
  const sq::Arg none(nullptr);
  // An empty tail is stored as NULL with NULL endpoints and count 0, the form fetchHead accepts as
  // an empty head. The endpoints come from samples, so these must be the samples the tail encodes.
  const sq::Arg args[] = {tail.empty() ? none : sq::Arg(sq::Blob{tail}),
                          static_cast<std::int64_t>(samples.size()),
                          samples.empty() ? none : sq::Arg(samples.front().At),
                          samples.empty() ? none : sq::Arg(samples.back().At), seriesID};
  auto done = w.ExecContext(ctx, "update series_state set tail=?, head_count=?, head_start=?, head_end=? where series_id=?",
                            args);
  if (!done) return Errorf("replace mutable head: %w", done.error());
  return {};
}

Error saveHead(const Context& ctx, codec::Codec& encoder, sq::Writer& w, std::int64_t seriesID,
               std::span<const codec::Sample> samples) {
  // A fresh tail under the hard bounds, with no chunks kept.
  auto tail = encodeHeadAfter(ctx, encoder, seriesID, {}, samples, kHardHeadBounds);
  if (!tail) return tail.error();
  return storeHead(ctx, w, seriesID, *tail, samples);
}

Result<std::vector<codec::Sample>> removeSealed(std::span<const codec::Sample> head,
                                                std::span<const codec::Sample> sealed) {
  // Both lists are in time order, and one pass over head advances a cursor into sealed at each
  // matching time. For example, head {1, 2, 3, 4} less sealed {1, 2} leaves {3, 4}.
  std::vector<codec::Sample> out;
  out.reserve(head.size() >= sealed.size() ? head.size() - sealed.size() : 0);
  std::size_t j = 0;
  for (const codec::Sample& h : head) {
    if (j < sealed.size() && h.At == sealed[j].At) {
      // Values compare by bits, so 0 and -0 differ, and a NaN matches only the same NaN bits.
      if (std::bit_cast<std::uint64_t>(h.Value) != std::bit_cast<std::uint64_t>(sealed[j].Value))
        return Fail(Errorf("%w: changed sealed sample", errMetricsStateChanged));
      ++j;
      continue;
    }
    out.push_back(h);
  }
  // A sealed time with no head sample stops the cursor there, so any sealed samples after it are
  // left unmatched and reported missing.
  if (j < sealed.size()) return Fail(Errorf("%w: missing sealed sample", errMetricsStateChanged));
  return out;
}

}  // namespace quernhold::metrics
