// The group directory: an 18-byte head, the block entries as one metadata
// field, and a CRC-32 that binds the blob to its row's series and extent.
#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "quernhold/base/format.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/exact.h"
#include "quernhold/metrics/metadata_codec.h"
#include "quernhold/metrics/sealed.h"

namespace quernhold::metrics {
namespace {

// This is the blob's first byte; readDirectory refuses any other value.
constexpr std::uint8_t kVersion = 4;
// The head is the version and block count (one byte each), the live and allocation masks (four
// each) and the clock id (eight): 1+1+4+4+8 = 18.
constexpr std::size_t kHeadBytes = 18;
// The head, the four checksum bytes and at least one byte of entries: 18+4+1.
constexpr std::size_t kMinDirectory = 23;
constexpr std::uint64_t kMaxPayloadID = (std::uint64_t{1} << 63) - 2;

// Each *Omitted bit means the field equals what the reader rebuilds from first (or zero for
// increase) and is not written. kValid and kExact carry state, and kReserved must be clear.
constexpr std::uint8_t kLastOmitted = 0x01, kMinOmitted = 0x02, kMaxOmitted = 0x04, kSumOmitted = 0x08,
                       kIncreaseOmitted = 0x10, kValid = 0x20, kExact = 0x40, kReserved = 0x80;

std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}
// The comparison is bitwise, so 0.0 and -0.0 differ and a NaN matches its own bits: an omitted
// field reads back with exactly the bits it had.
bool Same(double a, double b) { return Bits(a) == Bits(b); }

Error Corrupt(std::string_view detail) { return Errorf("%w: %s", errMetricsCorrupt, detail); }

std::uint32_t Crc32(std::uint32_t crc, std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Reads one entry into block b; an error ends the directory.
Error ReadEntry(binaryReader& r, const blockGroup& g, std::size_t i, storedBlock& b,
                std::vector<std::int64_t>& payloads) {
  const double first = r.scalar();
  b.head.First = first;
  const std::uint8_t flags = r.byte();
  if (r.err()) return r.err();
  if (flags & kReserved) return Corrupt("summary flags");
  blockSummary& s = b.summary;
  // Omitted fields are rebuilt as appendBlock tested them: a block of Count 3 with first 2.0 and
  // sum 6.0 omits sum and reads back 3 × 2.0.
  s.last = (flags & kLastOmitted) ? first : r.scalar();
  s.min = (flags & kMinOmitted) ? first : r.scalar();
  s.max = (flags & kMaxOmitted) ? first : r.scalar();
  s.sum = (flags & kSumOmitted) ? static_cast<double>(b.head.Count) * first : r.scalar();
  s.increase = (flags & kIncreaseOmitted) ? 0 : r.scalar();
  // The resets count is bounded by the clock block's Count less one.
  s.resets = static_cast<std::uint16_t>(r.size(static_cast<std::uint64_t>(b.head.Count - 1)));
  s.valid = (flags & kValid) != 0;
  if (flags & kExact) {
    s.exactSum = std::string(readExact(r));
    s.exactIncrease = std::string(readExact(r));
  }
  const std::uint64_t body_bytes = r.size(kMaxValueBody);
  if (r.err()) return r.err();
  // A length of zero passes; lengths one to five are refused.
  if (body_bytes >= 1 && body_bytes <= 5) return Corrupt("value body length");
  b.bodyBytes = static_cast<int>(body_bytes);
  // Whether the body is inline or a payload reference comes from the group, not from the entry's
  // bytes.
  if (g.isExternal(i)) {
    if (body_bytes <= kMaxInlineBody) return Corrupt("external body length");
    const std::uint64_t id = r.uvarint();
    if (r.err()) return r.err();
    if (id < 1 || id > kMaxPayloadID) return Corrupt("external payload identifier");
    // This is a linear scan of the ids already seen in this directory.
    if (std::find(payloads.begin(), payloads.end(), static_cast<std::int64_t>(id)) != payloads.end())
      return Corrupt("repeated payload identifier");
    payloads.push_back(static_cast<std::int64_t>(id));
    b.payload = static_cast<std::int64_t>(id);
  } else {
    if (body_bytes > kMaxInlineBody) return Corrupt("inline body length");
    b.body = std::string(r.take(static_cast<std::int64_t>(body_bytes)));
  }
  return r.err();
}

}  // namespace

// The CRC starts over the row's series id, start and end as little-endian 64-bit words. A blob
// copied under another row's series or extent therefore fails readDirectory's check.
std::uint32_t blockGroup::checksum(std::string_view bytes) const {
  std::string key;
  appendLE64(key, static_cast<std::uint64_t>(seriesID));
  appendLE64(key, static_cast<std::uint64_t>(start));
  appendLE64(key, static_cast<std::uint64_t>(end));
  return Crc32(Crc32(0, key), bytes);
}

// Fields are written in the order ReadEntry reads them, and each summary field whose bits match
// its rebuilt default is left out.
void blockGroup::appendBlock(std::string& buffer, std::size_t i) const {
  const storedBlock& b = blocks[i];
  const blockSummary& s = b.summary;
  const double first = b.head.First;
  std::uint8_t flags = 0;
  if (s.valid) flags |= kValid;
  const bool exact = !s.exactSum.empty() || !s.exactIncrease.empty();
  if (exact) flags |= kExact;
  if (Same(s.last, first)) flags |= kLastOmitted;
  if (Same(s.min, first)) flags |= kMinOmitted;
  if (Same(s.max, first)) flags |= kMaxOmitted;
  if (Same(s.sum, static_cast<double>(b.head.Count) * first)) flags |= kSumOmitted;
  if (Same(s.increase, 0.0)) flags |= kIncreaseOmitted;
  appendFloat(buffer, first);
  buffer.push_back(static_cast<char>(flags));
  if (!(flags & kLastOmitted)) appendFloat(buffer, s.last);
  if (!(flags & kMinOmitted)) appendFloat(buffer, s.min);
  if (!(flags & kMaxOmitted)) appendFloat(buffer, s.max);
  if (!(flags & kSumOmitted)) appendFloat(buffer, s.sum);
  if (!(flags & kIncreaseOmitted)) appendFloat(buffer, s.increase);
  appendUvarint(buffer, s.resets);
  if (exact) {
    buffer += s.exactSum;
    buffer += s.exactIncrease;
  }
  appendUvarint(buffer, static_cast<std::uint64_t>(b.bodyBytes));
  if (isExternal(i))
    appendUvarint(buffer, static_cast<std::uint64_t>(b.payload));
  else
    buffer += b.body;
}

// The size limit is checked on the entries before metadata.encode, so an entry list past
// kMaxDirectory fails as a resource limit.
Result<std::string> directoryEntries(const blockGroup& group, metadataCodec& metadata) {
  std::string entries;
  for (std::size_t i = 0; i < group.blocks.size(); ++i) group.appendBlock(entries, i);
  if (entries.size() > kMaxDirectory) return Fail(Errorf("%w: expanded directory", errMetricsResourceLimit));
  return metadata.encode(entries);
}

Result<std::string> assembleDirectory(const blockGroup& group, std::string_view entries) {
  std::string blob;
  blob.reserve(kHeadBytes + entries.size() + 4);
  blob.push_back(static_cast<char>(kVersion));
  // The count fits one byte; readDirectory accepts 1 to kMaxGroupBlocks and requires it to match
  // the clock's block count.
  blob.push_back(static_cast<char>(group.blocks.size()));
  appendLE32(blob, group.live);
  appendLE32(blob, group.allocation);
  appendLE64(blob, static_cast<std::uint64_t>(group.clockID));
  blob += entries;
  // The four checksum bytes still to come are counted here.
  if (blob.size() + 4 > kMaxDirectory) return Fail(Errorf("%w: directory size", errMetricsResourceLimit));
  // The checksum covers the head and the entries, the same span readDirectory checks.
  appendLE32(blob, group.checksum(blob));
  return blob;
}

Result<std::string> writeDirectory(const blockGroup& group, metadataCodec& metadata) {
  auto entries = directoryEntries(group, metadata);
  if (!entries) return entries;
  return assembleDirectory(group, *entries);
}

Result<blockGroup> readDirectory(std::int64_t seriesID, std::int64_t start, std::int64_t end, std::int64_t clockID,
                                 std::string_view blob, std::vector<storedBlock> clockBlocks,
                                 metadataCodec& metadata) {
  if (blob.size() < kMinDirectory || blob.size() > kMaxDirectory || blob[0] != kVersion)
    return Fail(Corrupt("directory version or size"));
  blockGroup g;
  g.seriesID = seriesID;
  g.start = start;
  g.end = end;
  const std::string_view covered = blob.substr(0, blob.size() - 4);
  // The checksum is verified before any head field is used.
  if (g.checksum(covered) != loadLE32(blob.substr(blob.size() - 4))) return Fail(Corrupt("directory checksum"));
  const std::size_t n = static_cast<std::uint8_t>(blob[1]);
  if (n < 1 || n > kMaxGroupBlocks || n != clockBlocks.size()) return Fail(Corrupt("directory clock slots"));
  g.live = loadLE32(blob.substr(2));
  g.allocation = loadLE32(blob.substr(6));
  const auto stored_clock = static_cast<std::int64_t>(loadLE64(blob.substr(10)));
  // This is the mask of slots at or above n. For n = 3, (1<<3)-1 = 7 and outside is ~7, so a live
  // of 0b1001 fails. n = 32 is special-cased because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t outside = n == 32 ? 0 : ~((std::uint32_t{1} << n) - 1);
  if (clockID <= 0 || clockID != stored_clock || g.live == 0 || (g.live & outside) || (g.allocation & outside))
    return Fail(Corrupt("group references or masks"));
  g.clockID = clockID;
  // The buffer is reused across calls on a thread, so the expanded entries need not be allocated
  // each time.
  thread_local std::string expanded;  // a query reads thousands of directories
  auto entries = metadata.decodeInto(covered.substr(kHeadBytes), expanded);
  if (!entries) return Fail(entries.error());
  binaryReader r(*entries);
  // The vector is cleared per call, so ids from an earlier directory never count as repeats.
  thread_local std::vector<std::int64_t> payloads;  // at most 32: a scan finds a repeat
  payloads.clear();
  // Each entry fills the matching clock block in place: the clock gave its head (Start, End,
  // Count), and the entry adds the summary and body.
  for (std::size_t i = 0; i < n; ++i)
    if (Error e = ReadEntry(r, g, i, clockBlocks[i], payloads)) return Fail(e);
  if (Error e = r.finish()) return Fail(e);
  // The row's extent must equal the first clock block's Start and the last one's End.
  if (start != clockBlocks.front().head.Start || end != clockBlocks.back().head.End)
    return Fail(Corrupt("group temporal extent"));
  g.blocks = std::move(clockBlocks);
  return g;
}

}  // namespace quernhold::metrics
