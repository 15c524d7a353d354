// The paced scrub: every named content is read again, a slice at a time, and
// checked against its SHA-256, so that content files gone bad on disk are
// found before a reader needs them. Each maintenance pass runs one slice; a
// pass over all named bytes spans 43,200 slices (30 days at one a minute)
// unless the 1 MiB floor of the pace makes it shorter. Where the scrub stopped,
// with the SHA-256 state of a content read halfway, is the single row of the
// table scrub in blobs.db, so a pass goes on across slices and restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/blobs/state.h"
#include "quernhold/internal/digest/digest.h"

namespace quernhold::blobs::detail {

inline constexpr std::int64_t kScrubSlices = 43200;        // slices a pass spans
inline constexpr std::int64_t kScrubFloor = 1 << 20;       // the least pace
inline constexpr std::int64_t kScrubBuffer = 1 << 20;      // the largest read
inline constexpr std::size_t kScrubStateSize = 108;        // a saved SHA-256 state

// The bytes a slice reads in a pass over this many named bytes.
std::int64_t ScrubPace(std::int64_t named);
// The buffer of one read for a store whose memory budget has this capacity
// (0: no budget): a quarter of the budget, at most 1 MiB, at least 1 byte.
std::int64_t ScrubHold(std::int64_t capacity);

// The saved form of a SHA-256 state, 108 bytes: "sha\x03", the eight
// chaining words big-endian, the 64-byte block of bytes not yet compressed
// (those bytes, then zeros), the count of bytes hashed as 64 bits big-endian.
std::string MarshalScrubState(const internal::digest::SHA256& h);
// The hash a saved state goes on from. Refused ("%w: ..." around
// internal::digest::ErrBadState): another length or marker, a block whose
// bytes past the pending ones are not zero, a count SHA-256 cannot reach.
Result<internal::digest::SHA256> UnmarshalScrubState(std::string_view saved);
// The hash a content read up to offset goes on from: the saved state when it
// restores and has hashed exactly offset bytes of a content of size bytes;
// none otherwise, and the content is read again from its start.
std::optional<internal::digest::SHA256> ScrubResume(const std::optional<std::string>& state, std::int64_t offset,
                                                   std::int64_t size);

// What one slice did.
struct ScrubResult {
  std::int64_t read = 0;     // bytes read and hashed
  std::int64_t damaged = 0;  // contents marked damaged
  Error err;                 // the failure that ended the slice; its place was not written
  // For measurements and tests: the buffer's length (0: the slice was skipped
  // for want of memory) and the reads made.
  std::int64_t hold = 0;
  std::int64_t reads = 0;
};

// One slice, run by a maintenance pass (which holds the gate and the
// maintenance token, so slices never overlap). A slice reads its pace, in
// reads of at most the buffer and never past the pace, hashing each content
// in id order; a content whose bytes are changed, missing or short, or whose
// file cannot be read (a bad sector, a folder or a link in its place), is
// marked damaged and logged with the keys naming it, and the slice goes on.
// When the memory budget cannot give the buffer at once the slice is skipped.
ScrubResult Scrub(const Context& ctx, State& s);

}  // namespace quernhold::blobs::detail
