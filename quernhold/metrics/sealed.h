// Sealed samples in memory: block groups, their blocks and block summaries,
// and the group directory that stores them, byte for byte, with its
// checksum, writer and reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/codec/codec.h"

namespace quernhold::metrics {

class metadataCodec;

inline constexpr int kMaxGroupBlocks = 32;
inline constexpr std::size_t kMaxDirectory = 8192;
inline constexpr std::size_t kMaxInlineBody = 16;
inline constexpr std::size_t kMaxValueBody = 8200;

struct blockSummary {
  double last = 0, min = 0, max = 0, sum = 0, increase = 0;
  std::uint16_t resets = 0;
  bool valid = false;
  // The exact sums in their stored form; both empty when the block has none.
  std::string exactSum, exactIncrease;
};

struct storedBlock {
  std::int64_t payload = 0;  // id of the external body's row; 0 inline or unallocated
  std::string clock;         // the block's clock values; empty when evenly spaced
  codec::Head head;
  blockSummary summary;
  std::string body;  // the value body with its checksum; empty without body or until fetched
  int bodyBytes = 0;
  bool summarized = false;  // answered from the summary by a query; never stored
};

struct blockGroup {
  std::int64_t clockID = 0;
  std::string clockBody;
  int modelScale = -2;
  std::int64_t seriesID = 0, start = 0, end = 0;
  std::uint32_t live = 0;
  std::uint32_t allocation = 0;
  std::vector<storedBlock> blocks;

  bool isLive(std::size_t i) const { return i < 32 && ((live >> i) & 1); }
  bool isExternal(std::size_t i) const { return i < 32 && ((allocation >> i) & 1); }

  // Appends block i's directory entry.
  void appendBlock(std::string& buffer, std::size_t i) const;
  // The directory checksum of bytes for this group's series and extent.
  std::uint32_t checksum(std::string_view bytes) const;
};

struct groupRow {
  std::int64_t start = 0, end = 0, clockID = 0;
  std::string data;
};

// The float summary of one or more samples of a "gauge" or a counter.
blockSummary summarize(std::span<const codec::Sample> samples, std::string_view kind);
// The summary sealing stores: the float summary and, when every value is
// finite (and not negative in a counter), the exact sums.
blockSummary exactSummarize(std::span<const codec::Sample> samples, std::string_view kind);

// The directory blob of a group whose external blocks have their payload
// ids. Fails with "%w: expanded directory" or "%w: directory size"
// (errMetricsResourceLimit).
Result<std::string> writeDirectory(const blockGroup& group, metadataCodec& metadata);
// writeDirectory in two steps: the entries field (the costly part, which
// does not depend on the clock id), then the blob around it.
Result<std::string> directoryEntries(const blockGroup& group, metadataCodec& metadata);
Result<std::string> assembleDirectory(const blockGroup& group, std::string_view entries);
// The group of one groups row, its blocks the clock's blocks completed with
// their directory entries. Errors wrap errMetricsCorrupt.
Result<blockGroup> readDirectory(std::int64_t seriesID, std::int64_t start, std::int64_t end, std::int64_t clockID,
                                 std::string_view blob, std::vector<storedBlock> clockBlocks,
                                 metadataCodec& metadata);

}  // namespace quernhold::metrics
